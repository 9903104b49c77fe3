#pragma once
// Helpers shared by the big-number tests: owned numbers, GMP conversion and seeded random values.

#include <gmp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/bn/bignum.h"

namespace crypto::bn_test {

struct BnDeleter {
  void operator()(BigNum* bn) const { bignum_free(bn); }
};
using BnPtr = std::unique_ptr<BigNum, BnDeleter>;

struct CtxDeleter {
  void operator()(BnCtx* ctx) const { bn_ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<BnCtx, CtxDeleter>;

inline BnPtr new_bn() { return BnPtr(bignum_new()); }

// GMP integer with RAII.
class Mpz {
 public:
  Mpz() { mpz_init(v_); }
  explicit Mpz(const BigNum* bn) {
    mpz_init(v_);
    if (bn->width > 0) mpz_import(v_, static_cast<size_t>(bn->width), -1, 8, 0, 0, bn->d);
    if (bn->neg) mpz_neg(v_, v_);
  }
  ~Mpz() { mpz_clear(v_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_ptr get() { return v_; }
  mpz_srcptr get() const { return v_; }
  std::string hex() const {
    char* s = mpz_get_str(nullptr, 16, v_);
    std::string out(s);
    free(s);
    return out;
  }

 private:
  mpz_t v_;
};

inline std::string hex_of(const BigNum* bn) { return Mpz(bn).hex(); }

inline void set_from_mpz(BigNum* bn, mpz_srcptr v) {
  size_t count = 0;
  std::vector<BN_ULONG> words((mpz_sizeinbase(v, 2) + 63) / 64 + 1);
  mpz_export(words.data(), &count, -1, 8, 0, 0, v);
  bn_set_words(bn, words.data(), count);
  bn_set_minimal_width(bn);
  if (mpz_sgn(v) < 0) bn->neg = 1;
}

inline BnPtr bn_from_hex(const char* hex) {
  Mpz m;
  mpz_set_str(m.get(), hex, 16);
  BnPtr bn = new_bn();
  set_from_mpz(bn.get(), m.get());
  return bn;
}

inline BnPtr bn_from_u64(uint64_t v) {
  BnPtr bn = new_bn();
  bn_set_word(bn.get(), v);
  return bn;
}

// A random number of exactly `words` words (the top word may be forced non-zero), seeded.
inline BnPtr random_bn(std::mt19937_64& rng, int words, bool top_nonzero = true) {
  BnPtr bn = new_bn();
  std::vector<BN_ULONG> w(static_cast<size_t>(words));
  for (auto& x : w) {
    // Mix in sparse and dense patterns so carries and all-ones words occur.
    switch (rng() % 8) {
      case 0:
        x = 0;
        break;
      case 1:
        x = ~BN_ULONG{0};
        break;
      default:
        x = rng();
    }
  }
  if (top_nonzero && words > 0 && w.back() == 0) w.back() = 1 | rng();
  bn_set_words(bn.get(), w.data(), w.size());
  return bn;
}

}  // namespace crypto::bn_test

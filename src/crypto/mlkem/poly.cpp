// ML-KEM ring arithmetic: reductions, the NTT and its inverse, base multiplication with a cache.

#include <array>

#include "crypto/mlkem/internal/mlkem_poly.h"

namespace crypto::mlkem {

namespace {

constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int rev = 0;
    for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
    std::int64_t v = 1;
    for (int e = 0; e < rev; ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;  // Montgomery form
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}

constexpr std::array<std::int16_t, 128> kZetas = make_zetas();

}  // namespace

const std::array<std::int16_t, 128> mlkem_zetas = kZetas;

volatile std::uint64_t mlkem_value_barrier = 0;

void poly_ntt(MlKemPoly* p) noexcept {
  std::int16_t* a = p->c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int16_t z = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(z, a[j + len]);
        a[j + len] = static_cast<std::int16_t>(a[j] - t);
        a[j] = static_cast<std::int16_t>(a[j] + t);
      }
    }
  }
}

void poly_invntt_tomont(MlKemPoly* p) noexcept {
  std::int16_t* a = p->c;
  for (int i = 0; i < kN; ++i) a[i] = fqmul(a[i], 1441);
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int16_t z = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = a[j];
        a[j] = barrett_reduce(static_cast<std::int16_t>(t + a[j + len]));
        a[j + len] = fqmul(z, static_cast<std::int16_t>(a[j + len] - t));
      }
    }
  }
}

void poly_mulcache_compute(std::int16_t cache[128], const MlKemPoly* b) noexcept {
  for (int t = 0; t < 64; ++t) {
    const std::int16_t z = kZetas[64 + t];
    cache[2 * t] = fqmul(b->c[4 * t + 1], z);
    cache[2 * t + 1] = fqmul(b->c[4 * t + 3], static_cast<std::int16_t>(-z));
  }
}

void polyvec_basemul_acc(MlKemPoly* out, const MlKemPoly* a, const MlKemPoly* b,
                         const std::int16_t* cache, int k) noexcept {
  std::int32_t even[128] = {}, odd[128] = {};
  for (int j = 0; j < k; ++j) {
    const std::int16_t* aj = a[j].c;
    const std::int16_t* bj = b[j].c;
    const std::int16_t* cj = cache + 128 * j;
    for (int p = 0; p < 128; ++p) {
      even[p] += static_cast<std::int32_t>(aj[2 * p]) * bj[2 * p] +
                 static_cast<std::int32_t>(aj[2 * p + 1]) * cj[p];
      odd[p] += static_cast<std::int32_t>(aj[2 * p]) * bj[2 * p + 1] +
                static_cast<std::int32_t>(aj[2 * p + 1]) * bj[2 * p];
    }
  }
  for (int p = 0; p < 128; ++p) {
    out->c[2 * p] = montgomery_reduce(even[p]);
    out->c[2 * p + 1] = montgomery_reduce(odd[p]);
  }
}

void poly_tomont(MlKemPoly* p) noexcept {
  for (int i = 0; i < kN; ++i) p->c[i] = fqmul(p->c[i], 1353);
}

void poly_reduce(MlKemPoly* p) noexcept {
  for (int i = 0; i < kN; ++i) {
    const std::int16_t r = barrett_reduce(p->c[i]);
    std::uint16_t m = static_cast<std::uint16_t>(static_cast<std::uint16_t>(r) >> 15);
    m = static_cast<std::uint16_t>(-m);
    m ^= static_cast<std::uint16_t>(barrier32() >> 16);
    m ^= static_cast<std::uint16_t>(barrier32());
    p->c[i] = static_cast<std::int16_t>(r + (kQ & m));
  }
}

void poly_add(MlKemPoly* a, const MlKemPoly* b) noexcept {
  for (int i = 0; i < kN; ++i) a->c[i] = static_cast<std::int16_t>(a->c[i] + b->c[i]);
}

void poly_sub(MlKemPoly* a, const MlKemPoly* b) noexcept {
  for (int i = 0; i < kN; ++i) a->c[i] = static_cast<std::int16_t>(a->c[i] - b->c[i]);
}

}  // namespace crypto::mlkem

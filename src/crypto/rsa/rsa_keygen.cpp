// Two-prime RSA key generation with probable primes: both primes exactly half the bits, above
// 2^(half-1) * sqrt(2), more than 2^(half-100) apart, p - 1 and q - 1 coprime to e, and
// d = e^-1 mod lcm(p - 1, q - 1) above 2^half.

#include <utility>

#include "crypto/bn/internal/words.h"
#include "crypto/bn/number_theory.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/rsa/rsa.h"

// Generates a two-prime RSA key and installs it into a caller's key object. rsa_generate_key
// checks e, then calls generate_key_core on a fresh temporary key, retrying only when the first
// queued error is the too-many-iterations reason. generate_key_core draws p and then q with
// generate_prime, which rejects any candidate at or below the scaled square-root-of-two bound, too
// close to p, with p - 1 sharing a factor with e, or failing trial division or the primality test.
// Both primes are redrawn until d exceeds 2^half. The new components are then moved into the
// caller's key. sqrt2_constant builds the bound once and keeps it for the life of the process.
#define RSA_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_RSA, (reason))

namespace crypto {
namespace {

// The constant is computed once as the integer square root of 2^4095 (Newton's method on public
// values), which avoids a hand-typed table.
const BigNum* sqrt2_constant() {
  // The lambda runs only on first use. x is returned and never freed, while target and q are
  // released.
  static BigNum* value = [] {
    BnCtx* ctx = bn_ctx_new();
    BigNum* target = bignum_new();
    BigNum* x = bignum_new();
    BigNum* q = bignum_new();
    CRYPTO_CHECK(ctx && target && x && q);
    CRYPTO_CHECK(bn_set_bit(target, 4095));
    // 2^2048 squared is 2^4096, which is above 2^4095. Starting above the root makes each Newton
    // step decrease until it stalls at floor(sqrt).
    CRYPTO_CHECK(bn_set_bit(x, 2048));  // above the root
    for (;;) {
      // y = (x + target / x) / 2
      CRYPTO_CHECK(bn_div(q, nullptr, target, x, ctx));
      CRYPTO_CHECK(bn_add(q, q, x));
      CRYPTO_CHECK(bn_rshift1(q, q));
      // A step that does not decrease means x is already the integer root.
      if (BN_cmp(q, x) >= 0) break;
      CRYPTO_CHECK(bignum_copy(x, q));
    }
    bignum_free(target);
    bignum_free(q);
    bn_ctx_free(ctx);
    // sqrt(2^4095) is about 2^2047.5, so the root has exactly 2048 bits.
    CRYPTO_CHECK(BN_num_bits(x) == 2048);
    return x;
  }();
  return value;
}

int generate_prime(BigNum* out, int bits, const BigNum* e, const BigNum* p, const BigNum* sqrt2,
                   const BigNum* pow2_bits_100, BnCtx* ctx, BnGencb* cb) {
  if (bits < 128 || bits % 64 != 0) {
    RSA_PUSH(ERR_INTERNAL);
    return 0;
  }
  if (bits >= 67108863) {
    RSA_PUSH(RSA_R_MODULUS_TOO_LARGE);
    return 0;
  }
  // e = 3 gets more tries. For example, 1024-bit primes allow 8192 tries instead of 5120.
  const int limit = bn_is_word(e, 3) ? 8 * bits : 5 * bits;
  int ret = 0, tries = 0, rand_tries = 0;
  bn_ctx_start(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  BigNum* scratch = bn_ctx_get(ctx);
  if (scratch == nullptr) goto err;
  for (;;) {
    // Callback event 0 reports each random draw, counted separately from tries.
    if (!bn_rand(out, bits, 0, 1) || !bn_gencb_call(cb, 0, rand_tries++)) goto err;
    if (p != nullptr) {
      // |out - p| must exceed 2^(bits-100). Both primes are secret: the difference is taken over
      // their full (equal, public) width without a branch on their values.
      const int width = out->width;
      CRYPTO_CHECK(p->width == width);
      if (!bn_expand_words(tmp, static_cast<size_t>(width)) ||
          !bn_expand_words(scratch, static_cast<size_t>(width))) {
        goto err;
      }
      bn_abs_sub_part_words(tmp->d, out->d, p->d, width, 0, scratch->d);
      tmp->width = width;
      tmp->neg = 0;
      // Candidates rejected here or by the size bound skip the tries counter and the event-2
      // callback.
      if (BN_cmp(tmp, pow2_bits_100) <= 0) continue;
    }
    // Both primes above 2^(h-1)*sqrt(2) make their product exceed 2^(2h-1), so n gets its full
    // width.
    if (BN_cmp(out, sqrt2) <= 0) continue;
    bool ok_candidate = false;
    uint16_t small = 0;
    // A small factor proves a composite unless the candidate is that small prime itself.
    if (bn_trial_division(&small, out) && !bn_is_word(out, small)) {
      ok_candidate = false;
    } else {
      unsigned shift = 0;
      // Computes gcd(out - 1, e) in constant time. A candidate is kept only when the gcd is
      // exactly one and the returned shift is zero.
      if (!bn_usub_ct(tmp, out, bignum_value_one()) || !bn_gcd_ct(tmp, &shift, tmp, e, ctx)) {
        goto err;
      }
      if (bignum_is_one(tmp) && shift == 0) {
        int is_prime = 0;
        if (!bn_primality_test(&is_prime, out, bn_primality_checks_for_bits(bits), ctx, 0, cb)) {
          goto err;
        }
        ok_candidate = is_prime != 0;
      }
    }
    if (ok_candidate) break;
    tries++;
    if (tries >= limit) {
      RSA_PUSH(RSA_R_TOO_MANY_ITERATIONS);
      goto err;
    }
    // Callback event 2 reports each counted rejection.
    if (!bn_gencb_call(cb, 2, tries)) goto err;
  }
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

int generate_key_core(RsaKey* key, int bits, const BigNum* e_value, BnGencb* cb) {
  if (bits < 0) bits = 0;
  // Rounds down to a multiple of 128, so prime_bits is a multiple of 64 as generate_prime
  // requires. For example, 3000 becomes 2944, with 1472-bit primes.
  bits &= ~127;
  if (bits < 256) {
    RSA_PUSH(RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  if (BN_num_bits(e_value) > 32) {
    RSA_PUSH(RSA_R_BAD_E_VALUE);
    return 0;
  }
  const int prime_bits = bits / 2;
  BnCtx* ctx = bn_ctx_new();
  if (ctx == nullptr) {
    RSA_PUSH(RSA_R_BN_FAILURE);
    return 0;
  }
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* totient = bn_ctx_get(ctx);
  BigNum* pm1 = bn_ctx_get(ctx);
  BigNum* qm1 = bn_ctx_get(ctx);
  BigNum* sqrt2 = bn_ctx_get(ctx);
  BigNum* pow2_100 = bn_ctx_get(ctx);
  BigNum* pow2 = bn_ctx_get(ctx);
  BigNum* gcd = bn_ctx_get(ctx);
  BigNum** slots[] = {&key->n, &key->d, &key->e, &key->p, &key->q, &key->dmp1, &key->dmq1};
  if (gcd == nullptr) goto bn_err;
  bignum_set_zero(pow2_100);
  bignum_set_zero(pow2);
  // prime_bits is at least 128, so bit prime_bits - 100 is never negative.
  if (!bn_set_bit(pow2_100, prime_bits - 100) || !bn_set_bit(pow2, prime_bits)) goto bn_err;
  for (BigNum** slot : slots) {
    // Existing components are reused, and only null slots get fresh numbers.
    if (*slot == nullptr && (*slot = bignum_new()) == nullptr) goto bn_err;
  }
  if (!bignum_copy(key->e, e_value)) goto bn_err;
  if (!bignum_copy(sqrt2, sqrt2_constant())) goto bn_err;
  // For 1024-bit primes the 2048-bit root is shifted right by 1024. Adding one before a left shift
  // keeps the bound from falling below the true value.
  if (prime_bits < 2048) {
    if (!bn_rshift(sqrt2, sqrt2, 2048 - prime_bits)) goto bn_err;
  } else if (prime_bits > 2048) {
    if (!bn_add_word(sqrt2, 1) || !bn_lshift(sqrt2, sqrt2, prime_bits - 2048)) goto bn_err;
  }
  CRYPTO_CHECK(BN_num_bits(sqrt2) == static_cast<unsigned>(prime_bits));
  do {
    if (!generate_prime(key->p, prime_bits, key->e, nullptr, sqrt2, pow2_100, ctx, cb) ||
        !bn_gencb_call(cb, 3, 0) ||
        !generate_prime(key->q, prime_bits, key->e, key->p, sqrt2, pow2_100, ctx, cb) ||
        !bn_gencb_call(cb, 3, 1)) {
      goto done;
    }
    // After the swap, p is the larger prime.
    if (BN_cmp(key->p, key->q) < 0) std::swap(key->p, key->q);
    unsigned shift = 0;
    int no_inverse = 0;
    // The gcd comes back split into an odd part and a power-of-two shift. Dividing (p-1)(q-1) by
    // both gives lcm(p - 1, q - 1) without branching on secret values.
    if (!bn_usub_ct(pm1, key->p, bignum_value_one()) ||
        !bn_usub_ct(qm1, key->q, bignum_value_one()) || !bn_mul_ct(totient, pm1, qm1, ctx) ||
        !bn_gcd_ct(gcd, &shift, pm1, qm1, ctx) ||
        !bn_div_ct(totient, nullptr, totient, gcd, BN_num_bits(gcd), ctx) ||
        !bn_rshift_secret_shift(totient, totient, shift, ctx) ||
        !bn_mod_inverse_ct(key->d, &no_inverse, key->e, totient, ctx)) {
      goto bn_err;
    }
  } while (BN_cmp(key->d, pow2) <= 0);
  // pm1 and qm1 hold the values from the final accepted round.
  CRYPTO_CHECK(BN_num_bits(pm1) == static_cast<unsigned>(prime_bits) &&
               BN_num_bits(qm1) == static_cast<unsigned>(prime_bits));
  // dmp1 and dmq1 are the remainders of d modulo p - 1 and q - 1.
  if (!bn_mul_ct(key->n, key->p, key->q, ctx) ||
      !bn_div_ct(nullptr, key->dmp1, key->d, pm1, prime_bits, ctx) ||
      !bn_div_ct(nullptr, key->dmq1, key->d, qm1, prime_bits, ctx)) {
    goto bn_err;
  }
  bn_set_minimal_width(key->n);
  if (BN_num_bits(key->n) != static_cast<unsigned>(bits)) {
    RSA_PUSH(ERR_INTERNAL);
    goto done;
  }
  // Clears any iqmp left from a reused key so it is not kept with the new primes.
  bignum_free(key->iqmp);
  key->iqmp = nullptr;
  if (!rsa_prepare_private(key, ctx)) goto bn_err;
  if (!rsa_check_key(key)) {
    RSA_PUSH(RSA_R_INTERNAL_ERROR);
    goto done;
  }
  ret = 1;
  goto done;
bn_err:
  RSA_PUSH(RSA_R_BN_FAILURE);
done:
  bn_ctx_end(ctx);
  bn_ctx_free(ctx);
  return ret;
}

// Frees the destination, takes the source pointer and nulls it, so rsa_free on the source does not
// release the moved object.
template <typename T>
void move_member(T*& dst, T*& src, void (*release)(T*)) {
  release(dst);
  dst = src;
  src = nullptr;
}

}  // namespace

int rsa_generate_key(RsaKey* key, int bits, const BigNum* e, BnGencb* cb, int strict) {
  // e = 1 would make d = 1 on every round (the d-size loop never ends) and an even e never yields
  // a prime with gcd(p - 1, e) = 1: refuse both at once.
  if (e == nullptr || BN_is_negative(e) || !BN_is_odd(e) || BN_num_bits(e) < 2) {
    // The queue is cleared so the bad-e reason is the only entry.
    error_queue_clear();
    RSA_PUSH(RSA_R_BAD_E_VALUE);
    return 0;
  }
  RsaKey* tmp = nullptr;
  // Up to four attempts are made. Any other failure reason returns at once.
  for (int attempt = 0;; attempt++) {
    error_queue_clear();
    tmp = rsa_new();
    if (tmp == nullptr) return 0;
    if (generate_key_core(tmp, bits, e, cb)) break;
    uint32_t first = error_peek_first();
    rsa_free(tmp);
    if (attempt + 1 >= 4 || err_lib(first) != ERR_LIB_RSA ||
        err_reason(first) != RSA_R_TOO_MANY_ITERATIONS) {
      return 0;
    }
  }
  // The strict check runs before key is touched, so a failure leaves key unchanged.
  if (strict && !rsa_check_key_strict(tmp)) {
    rsa_free(tmp);
    return 0;
  }
  // Cached state is invalidated before the components are replaced.
  rsa_invalidate_cache(key);
  move_member(key->n, tmp->n, bignum_free);
  move_member(key->e, tmp->e, bignum_free);
  move_member(key->d, tmp->d, bignum_free);
  move_member(key->p, tmp->p, bignum_free);
  move_member(key->q, tmp->q, bignum_free);
  move_member(key->dmp1, tmp->dmp1, bignum_free);
  move_member(key->dmq1, tmp->dmq1, bignum_free);
  move_member(key->iqmp, tmp->iqmp, bignum_free);
  move_member(key->mont_n, tmp->mont_n, mont_ctx_free);
  move_member(key->mont_p, tmp->mont_p, mont_ctx_free);
  move_member(key->mont_q, tmp->mont_q, mont_ctx_free);
  move_member(key->d_padded, tmp->d_padded, bignum_free);
  move_member(key->dmp1_padded, tmp->dmp1_padded, bignum_free);
  move_member(key->dmq1_padded, tmp->dmq1_padded, bignum_free);
  move_member(key->iqmp_mont, tmp->iqmp_mont, bignum_free);
  key->frozen = tmp->frozen;
  rsa_free(tmp);
  return 1;
}

}  // namespace crypto

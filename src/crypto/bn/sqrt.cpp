// Square roots modulo a prime (p = 3 mod 4, p = 5 mod 8, and Tonelli-Shanks). Not constant time.
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/number_theory.h"
#include "crypto/bn/prime.h"

namespace crypto {

// Finds x with x^2 = a (mod p) and writes it into in, or into a new number when in is null. On any
// failure it returns null and frees only a number it allocated itself, never the caller's in.
BigNum* bn_mod_sqrt(BigNum* in, const BigNum* a, const BigNum* p, BnCtx* ctx) {
  // Even p and |p| = 1 leave only p = 2 as a usable modulus. There the root of a is its low bit,
  // because a and a^2 have the same parity.
  if (!BN_is_odd(p) || bn_abs_is_word(p, 1)) {
    if (bn_abs_is_word(p, 2)) {
      BigNum* ret = in != nullptr ? in : bignum_new();
      if (ret == nullptr) return nullptr;
      if (!bn_set_word(ret, static_cast<BN_ULONG>(bn_is_bit_set(a, 0)))) {
        if (ret != in) bignum_free(ret);
        return nullptr;
      }
      return ret;
    }
    BN_PUSH(BN_R_P_IS_NOT_PRIME);
    return nullptr;
  }
  // 0 and 1 are their own roots. This tests a itself, not a reduced mod p, so for example a = p +
  // 1 goes on to the general path.
  if (BN_is_zero(a) || bignum_is_one(a)) {
    BigNum* ret = in != nullptr ? in : bignum_new();
    if (ret == nullptr) return nullptr;
    if (!bn_set_word(ret, bignum_is_one(a) ? 1 : 0)) {
      if (ret != in) bignum_free(ret);
      return nullptr;
    }
    return ret;
  }

  // err starts true so every goto end frees and returns null; only the success paths clear it.
  bool err = true;
  bn_ctx_start(ctx);
  BigNum* A = bn_ctx_get(ctx);
  BigNum* b = bn_ctx_get(ctx);
  BigNum* q = bn_ctx_get(ctx);
  BigNum* t = bn_ctx_get(ctx);
  BigNum* x = bn_ctx_get(ctx);
  BigNum* y = bn_ctx_get(ctx);
  BigNum* ret = in != nullptr ? in : bignum_new();
  // p is odd, so bit 0 is set and the search starts at bit 1. For p = 13 = 1101b, bit 1 is clear
  // and bit 2 is set, so e = 2 and 12 = 4 * 3.
  int e = 1;
  if (y == nullptr || ret == nullptr) goto end;
  if (!bn_nnmod(A, a, p, ctx)) goto end;

  // p - 1 = 2^e * q with q odd.
  while (!bn_is_bit_set(p, e)) e++;

  // Example p = 7: q = 7 >> 2 = 1, plus 1 = 2. For A = 2, 2^2 = 4 and 4^2 = 16 = 2 (mod 7).
  if (e == 1) {
    // p = 3 (mod 4): A^((p + 1) / 4).
    if (!bn_rshift(q, p, 2)) goto end;
    // Clearing the sign keeps the exponent non-negative even for a negative p.
    q->neg = 0;
    if (!bn_add_word(q, 1) || !bn_mod_exp_mont(ret, A, q, p, ctx, nullptr)) goto end;
    err = false;
    // The exponentiation gives a root only if A is a residue, so the result still goes through
    // vrfy.
    goto vrfy;
  }

  // Example p = 13, A = 10: t = 7 and b = 7^1 = 7. Then t * b^2 - 1 = 4 and x = 10 * 7 * 4 = 7
  // (mod 13), and 7^2 = 49 = 10.
  if (e == 2) {
    // p = 5 (mod 8): with t = 2A and b = t^((p - 5) / 8), the root is A * b * (t * b^2 - 1).
    if (!bn_mod_add_ct(t, A, A, p, ctx)) goto end;
    bn_set_minimal_width(t);
    if (!bn_rshift(q, p, 3)) goto end;
    q->neg = 0;
    if (!bn_mod_exp_mont(b, t, q, p, ctx, nullptr) || !bn_mod_sqr(y, b, p, ctx) ||
        !bn_mod_mul(t, t, y, p, ctx) || !bn_sub_word(t, 1) || !bn_mod_mul(x, A, b, p, ctx) ||
        !bn_mod_mul(x, x, t, p, ctx) || !bignum_copy(ret, x)) {
      goto end;
    }
    err = false;
    goto vrfy;
  }

  // Tonelli-Shanks: find a non-residue y first.
  if (!bignum_copy(q, p)) goto end;
  q->neg = 0;
  {
    // Candidates are 2..21 first, then random values, 80 in all. The loop stops at the first one
    // whose Jacobi symbol is -1.
    int i = 2;
    int r;
    do {
      if (i < 22) {
        if (!bn_set_word(y, static_cast<BN_ULONG>(i))) goto end;
      } else {
        // This gives a random value of p's bit length with the top bit set; one subtraction brings
        // it below p. A zero result is replaced with i.
        if (!bn_rand(y, static_cast<int>(BN_num_bits(p)), 0, 0)) goto end;
        if (BN_ucmp(y, p) >= 0) {
          if (!(p->neg ? bn_add : bn_sub)(y, y, p)) goto end;
        }
        if (BN_is_zero(y) && !bn_set_word(y, static_cast<BN_ULONG>(i))) goto end;
      }
      r = bn_jacobi(y, q, ctx);
      // A value below -1 means bn_jacobi failed. A symbol of 0 means y shares a factor with p.
      if (r < -1) goto end;
      if (r == 0) {
        BN_PUSH(BN_R_P_IS_NOT_PRIME);
        goto end;
      }
    } while (r == 1 && ++i < 82);
    if (r != -1) {
      BN_PUSH(BN_R_TOO_MANY_ITERATIONS);
      goto end;
    }
  }
  // q holds the odd p, so the shift also drops bit 0 and leaves (p - 1) / 2^e. y^q then has order
  // 2^e when p is prime, so it cannot be 1.
  if (!bn_rshift(q, q, e)) goto end;
  if (!bn_mod_exp_mont(y, y, q, p, ctx, nullptr)) goto end;
  if (bignum_is_one(y)) {
    BN_PUSH(BN_R_P_IS_NOT_PRIME);
    goto end;
  }
  // q is odd, so t = (q - 1) / 2. When q = 1, x = A^0 = 1 after A is checked to be non-zero.
  if (!bn_rshift1(t, q)) goto end;
  if (BN_is_zero(t)) {
    if (!bn_nnmod(t, A, p, ctx)) goto end;
    if (BN_is_zero(t)) {
      bignum_set_zero(ret);
      err = false;
      goto end;
    }
    if (!bignum_one(x)) goto end;
  } else {
    if (!bn_mod_exp_mont(x, A, t, p, ctx, nullptr)) goto end;
    if (BN_is_zero(x)) {
      bignum_set_zero(ret);
      err = false;
      goto end;
    }
  }
  // b = A * x^2 = A^q and x = A * x = A^((q + 1) / 2).
  if (!bn_mod_mul(b, x, x, p, ctx) || !bn_mod_mul(b, b, A, p, ctx) ||
      !bn_mod_mul(x, x, A, p, ctx)) {
    goto end;
  }
  // Each pass keeps x^2 = A * b (mod p), with y of order 2^e. The loop ends once b = 1, and then x
  // is the root.
  for (;;) {
    if (bignum_is_one(b)) {
      if (!bignum_copy(ret, x)) goto end;
      err = false;
      goto vrfy;
    }
    // The smallest k >= 1 with b^(2^k) = 1.
    int k = 1;
    if (!bn_mod_sqr(t, b, p, ctx)) goto end;
    while (!bignum_is_one(t)) {
      k++;
      // Reaching k = e means b's order is as large as y's, which happens only when A is a
      // non-residue.
      if (k >= e) {
        BN_PUSH(BN_R_NOT_A_SQUARE);
        goto end;
      }
      if (!bn_mod_mul(t, t, t, p, ctx)) goto end;
    }
    if (e < 2) {
      BN_PUSH(BN_R_NOT_A_SQUARE);
      goto end;
    }
    // t = y^(2^(e - k - 1)).
    if (!bignum_copy(t, y)) goto end;
    for (int i = e - k - 1; i > 0; i--) {
      if (!bn_mod_mul(t, t, t, p, ctx)) goto end;
    }
    // y becomes t^2 with order 2^k, and x and b absorb t and t^2. Setting e = k strictly shrinks
    // the order on each pass.
    if (!bn_mod_mul(y, t, t, p, ctx) || !bn_mod_mul(x, x, t, p, ctx) ||
        !bn_mod_mul(b, b, y, p, ctx)) {
      goto end;
    }
    e = k;
  }

// Squaring the result and comparing it with A catches a composite p and a non-residue A on all
// three paths.
vrfy:
  if (!err) {
    // Verify the result: the algorithms above assume p is prime.
    if (!bn_mod_sqr(x, ret, p, ctx)) err = true;
    if (!err && BN_cmp(x, A) != 0) {
      BN_PUSH(BN_R_NOT_A_SQUARE);
      err = true;
    }
  }

// Both failure and success leave through here, so the context frame is always ended.
end:
  if (err) {
    if (ret != in) bignum_free(ret);
    ret = nullptr;
  }
  bn_ctx_end(ctx);
  return ret;
}

}  // namespace crypto

// GCD, modular inverses and the Jacobi symbol.
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/bn/number_theory.h"

namespace crypto {

namespace {

// Returns all ones when a is odd and zero when it is even (5 gives ~0, 4 gives 0), so the result
// can serve directly as a select mask.
BN_ULONG word_is_odd_mask(BN_ULONG a) { return BN_ULONG{0} - (a & 1); }

// The shifted copy is always computed into tmp (num words) and then picked or dropped by mask, so
// the work done is the same whether or not the shift takes effect.
void maybe_rshift1_words(BN_ULONG* a, BN_ULONG mask, BN_ULONG* tmp, size_t num) {
  bn_rshift1_words(tmp, a, num);
  bn_select_words(a, mask, tmp, a, num);
}

// Halves a num-word value together with a carry bit above it, e.g. the sum left by
// maybe_add_words; the carry enters the top bit only when mask is set.
void maybe_rshift1_words_carry(BN_ULONG* a, BN_ULONG carry, BN_ULONG mask, BN_ULONG* tmp,
                               size_t num) {
  maybe_rshift1_words(a, mask, tmp, num);
  if (num != 0) {
    carry &= mask;
    a[num - 1] |= carry << 63;
  }
}

// Adds b only where mask is set and returns the add's carry only in that case; tmp receives the
// sum either way.
BN_ULONG maybe_add_words(BN_ULONG* a, BN_ULONG mask, const BN_ULONG* b, BN_ULONG* tmp, size_t num) {
  BN_ULONG carry = bn_add_words(tmp, a, b, num);
  bn_select_words(a, mask, tmp, a, num);
  return carry & mask;
}

}  // namespace

// Binary GCD with a fixed iteration count; it leaves the odd part of gcd(x, y) in r and the count
// of common factors of two in out_shift, which the caller shifts back in. Two zero-width inputs
// give zero with shift 0.
int bn_gcd_ct(BigNum* r, unsigned* out_shift, const BigNum* x, const BigNum* y, BnCtx* ctx) {
  size_t width = static_cast<size_t>(x->width > y->width ? x->width : y->width);
  if (width == 0) {
    *out_shift = 0;
    bignum_set_zero(r);
    return 1;
  }
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* u = bn_ctx_get(ctx);
  BigNum* v = bn_ctx_get(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  if (u == nullptr || v == nullptr || tmp == nullptr || !bignum_copy(u, x) || !bignum_copy(v, y) ||
      !bn_resize_words(u, width) || !bn_resize_words(v, width) || !bn_resize_words(tmp, width)) {
    goto err;
  }
  {
    // Each pass either halves a value or subtracts and then halves, so the summed bit widths bound
    // the number of passes needed.
    unsigned x_bits = static_cast<unsigned>(x->width) * 64;
    unsigned y_bits = static_cast<unsigned>(y->width) * 64;
    unsigned num_iters = x_bits + y_bits;
    // The unsigned sum wrapped around.
    if (num_iters < x_bits) {
      BN_PUSH(BN_R_BIGNUM_TOO_LONG);
      goto err;
    }
    unsigned shift = 0;
    for (unsigned i = 0; i < num_iters; i++) {
      BN_ULONG both_odd = word_is_odd_mask(u->d[0]) & word_is_odd_mask(v->d[0]);
      // u_less_than_v is all ones when u - v borrows; u is replaced by u - v only when both are
      // odd and u >= v.
      BN_ULONG u_less_than_v = BN_ULONG{0} - bn_sub_words(tmp->d, u->d, v->d, width);
      bn_select_words(u->d, both_odd & ~u_less_than_v, tmp->d, u->d, width);
      // When u < v, u was left unchanged above, so this computes v - u from the original values.
      bn_sub_words(tmp->d, v->d, u->d, width);
      bn_select_words(v->d, both_odd & u_less_than_v, tmp->d, v->d, width);
      BN_ULONG u_is_odd = word_is_odd_mask(u->d[0]);
      BN_ULONG v_is_odd = word_is_odd_mask(v->d[0]);
      // Only counts while both are even, i.e. for a factor of two common to both.
      shift += 1 & static_cast<unsigned>(~u_is_odd & ~v_is_odd);
      maybe_rshift1_words(u->d, ~u_is_odd, tmp->d, width);
      maybe_rshift1_words(v->d, ~v_is_odd, tmp->d, width);
    }
    // One of u and v has reached zero, so the OR yields the other, the odd part of the GCD.
    for (size_t i = 0; i < width; i++) v->d[i] |= u->d[i];
    *out_shift = shift;
    ret = bn_set_words(r, v->d, width);
  }
err:
  bn_ctx_end(ctx);
  return ret;
}

// Puts back the common power of two, e.g. gcd(12, 18): the loop leaves 3 with shift 1, giving 6.
int bn_gcd(BigNum* r, const BigNum* a, const BigNum* b, BnCtx* ctx) {
  unsigned shift;
  if (!bn_gcd_ct(r, &shift, a, b, ctx) || !bn_lshift(r, r, static_cast<int>(shift))) return 0;
  bn_set_minimal_width(r);
  return 1;
}

// Variable-time binary extended Euclid for odd n with 0 <= a < n; it keeps X*a ≡ B and -Y*a ≡ A
// (mod n), halving X or Y modulo n, adding n first when odd, whenever B or A is halved.
int bn_mod_inverse_odd(BigNum* out, int* no_inverse, const BigNum* a, const BigNum* n, BnCtx* ctx) {
  *no_inverse = 0;
  if (!BN_is_odd(n)) {
    BN_PUSH(BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (BN_is_negative(a) || BN_is_negative(n) || BN_ucmp(a, n) >= 0) {
    BN_PUSH(BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* A = bn_ctx_get(ctx);
  BigNum* B = bn_ctx_get(ctx);
  BigNum* X = bn_ctx_get(ctx);
  BigNum* Y = bn_ctx_get(ctx);
  if (Y == nullptr || !bignum_copy(A, n) || !bignum_copy(B, a) || !bignum_one(X)) goto err;
  A->neg = 0;
  bignum_set_zero(Y);
  while (!BN_is_zero(B)) {
    int shift = 0;
    while (!bn_is_bit_set(B, shift)) {
      shift++;
      if (BN_is_odd(X) && !bn_uadd_ct(X, X, n)) goto err;
      if (!bn_rshift1(X, X)) goto err;
    }
    if (shift > 0 && !bn_rshift(B, B, shift)) goto err;
    shift = 0;
    while (!bn_is_bit_set(A, shift)) {
      shift++;
      if (BN_is_odd(Y) && !bn_uadd_ct(Y, Y, n)) goto err;
      if (!bn_rshift1(Y, Y)) goto err;
    }
    if (shift > 0 && !bn_rshift(A, A, shift)) goto err;
    if (BN_ucmp(B, A) >= 0) {
      if (!bn_uadd_ct(X, X, Y)) goto err;
      bn_set_minimal_width(X);
      if (!bignum_usub_minimal(B, B, A)) goto err;
    } else {
      if (!bn_uadd_ct(Y, Y, X)) goto err;
      bn_set_minimal_width(Y);
      if (!bignum_usub_minimal(A, A, B)) goto err;
    }
  }
  // A ends as gcd(a, n); e.g. a = 3, n = 9 ends at 3 and has no inverse.
  if (!bignum_is_one(A)) {
    *no_inverse = 1;
    BN_PUSH(BN_R_NO_INVERSE);
    goto err;
  }
  // The inverse is -Y mod n.
  if (!bn_sub(Y, n, Y)) goto err;
  // X and Y grow by addition and can exceed n, so n - Y may lie outside [0, n).
  if (Y->neg || BN_ucmp(Y, n) >= 0) {
    if (!bn_div(nullptr, Y, Y, n, ctx)) goto err;
    if (Y->neg && !bn_add(Y, Y, n)) goto err;
  }
  if (!bignum_copy(out, Y)) goto err;
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

// Constant-time binary extended GCD, usable for even n; keeps u = A*a - B*n and v = D*n - C*a with
// A and C in [0, n) and B and D in [0, a), so when u ends at 1, A*a ≡ 1 (mod n).
int bn_mod_inverse_ct(BigNum* r, int* no_inverse, const BigNum* a, const BigNum* n, BnCtx* ctx) {
  *no_inverse = 0;
  if (BN_is_negative(a) || internal::bn_declassify_int(BN_ucmp(a, n)) >= 0) {
    BN_PUSH(BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  // Zero has an inverse only modulo 1, where the answer is zero.
  if (internal::bn_declassify_bool(BN_is_zero(a))) {
    if (bignum_is_one(n)) {
      bignum_set_zero(r);
      return 1;
    }
    *no_inverse = 1;
    BN_PUSH(BN_R_NO_INVERSE);
    return 0;
  }
  // Both even means a common factor of two, and the loop needs one of them odd.
  if (internal::bn_declassify_bool((BN_is_odd(a) | BN_is_odd(n)) == 0)) {
    *no_inverse = 1;
    BN_PUSH(BN_R_NO_INVERSE);
    return 0;
  }
  size_t n_width = static_cast<size_t>(n->width);
  size_t a_width = static_cast<size_t>(a->width);
  // Since a < n, words of a beyond n's width are zero.
  if (a_width > n_width) a_width = n_width;

  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* u = bn_ctx_get(ctx);
  BigNum* v = bn_ctx_get(ctx);
  BigNum* A = bn_ctx_get(ctx);
  BigNum* B = bn_ctx_get(ctx);
  BigNum* C = bn_ctx_get(ctx);
  BigNum* D = bn_ctx_get(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  BigNum* tmp2 = bn_ctx_get(ctx);
  BigNum* a_words = bn_ctx_get(ctx);
  if (a_words == nullptr || !bignum_copy(u, a) || !bignum_copy(v, n) || !bignum_one(A) ||
      !bignum_one(D) || !bignum_copy(a_words, a) || !bn_resize_words(u, n_width) ||
      !bn_resize_words(v, n_width) || !bn_resize_words(A, n_width) ||
      !bn_resize_words(C, n_width) || !bn_resize_words(B, a_width) ||
      !bn_resize_words(D, a_width) || !bn_resize_words(tmp, n_width) ||
      !bn_resize_words(tmp2, n_width) || !bn_resize_words(a_words, a_width)) {
    goto err;
  }
  {
    unsigned a_bits = static_cast<unsigned>(a_width) * 64;
    unsigned n_bits = static_cast<unsigned>(n_width) * 64;
    unsigned num_iters = a_bits + n_bits;
    if (num_iters < a_bits) {
      BN_PUSH(BN_R_BIGNUM_TOO_LONG);
      goto err;
    }
    const BN_ULONG* ad = a_words->d;
    for (unsigned i = 0; i < num_iters; i++) {
      BN_ULONG both_odd = word_is_odd_mask(u->d[0]) & word_is_odd_mask(v->d[0]);
      BN_ULONG v_less_than_u = BN_ULONG{0} - bn_sub_words(tmp->d, v->d, u->d, n_width);
      bn_select_words(v->d, both_odd & ~v_less_than_u, tmp->d, v->d, n_width);
      bn_sub_words(tmp->d, u->d, v->d, n_width);
      bn_select_words(u->d, both_odd & v_less_than_u, tmp->d, u->d, n_width);

      BN_ULONG carry = bn_add_words(tmp->d, A->d, C->d, n_width);
      // The mask is all ones when A + C is below n (no carry, borrow), keeping the sum; otherwise
      // the sum minus n is taken.
      carry -= bn_sub_words(tmp2->d, tmp->d, n->d, n_width);
      bn_select_words(tmp->d, carry, tmp->d, tmp2->d, n_width);
      bn_select_words(A->d, both_odd & v_less_than_u, tmp->d, A->d, n_width);
      bn_select_words(C->d, both_odd & ~v_less_than_u, tmp->d, C->d, n_width);

      bn_add_words(tmp->d, B->d, D->d, a_width);
      bn_sub_words(tmp2->d, tmp->d, ad, a_width);
      // Reuses the A + C mask to decide whether a is subtracted from B + D.
      bn_select_words(tmp->d, carry, tmp->d, tmp2->d, a_width);
      bn_select_words(B->d, both_odd & v_less_than_u, tmp->d, B->d, a_width);
      bn_select_words(D->d, both_odd & ~v_less_than_u, tmp->d, D->d, a_width);

      BN_ULONG u_is_even = ~word_is_odd_mask(u->d[0]);
      BN_ULONG v_is_even = ~word_is_odd_mask(v->d[0]);
      // After the subtraction step exactly one of u and v is even.
      BN_CHECK_CT(u_is_even != v_is_even);

      maybe_rshift1_words(u->d, u_is_even, tmp->d, n_width);
      BN_ULONG a_or_b_odd = word_is_odd_mask(A->d[0]) | word_is_odd_mask(B->d[0]);
      // A or B odd: adding n to A and a to B keeps u = A*a - B*n and makes both even before
      // halving.
      BN_ULONG a_carry = maybe_add_words(A->d, a_or_b_odd & u_is_even, n->d, tmp->d, n_width);
      BN_ULONG b_carry = maybe_add_words(B->d, a_or_b_odd & u_is_even, ad, tmp->d, a_width);
      maybe_rshift1_words_carry(A->d, a_carry, u_is_even, tmp->d, n_width);
      maybe_rshift1_words_carry(B->d, b_carry, u_is_even, tmp->d, a_width);

      maybe_rshift1_words(v->d, v_is_even, tmp->d, n_width);
      BN_ULONG c_or_d_odd = word_is_odd_mask(C->d[0]) | word_is_odd_mask(D->d[0]);
      BN_ULONG c_carry = maybe_add_words(C->d, c_or_d_odd & v_is_even, n->d, tmp->d, n_width);
      BN_ULONG d_carry = maybe_add_words(D->d, c_or_d_odd & v_is_even, ad, tmp->d, a_width);
      maybe_rshift1_words_carry(C->d, c_carry, v_is_even, tmp->d, n_width);
      maybe_rshift1_words_carry(D->d, d_carry, v_is_even, tmp->d, a_width);
    }
    // Within the iteration bound v has reached zero and u holds gcd(a, n).
    BN_CHECK_CT(BN_is_zero(v));
    // Whether an inverse exists is treated as public.
    if (!internal::bn_declassify_bool(bn_abs_is_word(u, 1))) {
      *no_inverse = 1;
      BN_PUSH(BN_R_NO_INVERSE);
      goto err;
    }
    if (!bignum_copy(r, A)) goto err;
  }
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

// Reduces a into [0, n) first, then uses the variable-time path for odd n and the constant-time
// one otherwise; an out allocated here is freed on failure.
BigNum* bn_mod_inverse(BigNum* out, const BigNum* a, const BigNum* n, BnCtx* ctx) {
  BigNum* new_out = nullptr;
  if (out == nullptr) {
    new_out = bignum_new();
    if (new_out == nullptr) return nullptr;
    out = new_out;
  }
  int ok = 0;
  int no_inverse;
  bn_ctx_start(ctx);
  BigNum* a_reduced = nullptr;
  if (a->neg || BN_ucmp(a, n) >= 0) {
    a_reduced = bn_ctx_get(ctx);
    if (a_reduced == nullptr || !bn_nnmod(a_reduced, a, n, ctx)) goto err;
    a = a_reduced;
  }
  if (BN_is_odd(n)) {
    ok = bn_mod_inverse_odd(out, &no_inverse, a, n, ctx);
  } else {
    ok = bn_mod_inverse_ct(out, &no_inverse, a, n, ctx);
  }
err:
  bn_ctx_end(ctx);
  if (!ok) {
    bignum_free(new_out);
    return nullptr;
  }
  return out;
}

// Computes a^(p-2) mod p, which is the inverse only when p is prime and a is nonzero modulo p.
int bn_mod_inverse_prime(BigNum* out, const BigNum* a, const BigNum* p, BnCtx* ctx,
                         const MontCtx* mont_p) {
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* t = bn_ctx_get(ctx);
  if (t != nullptr && bignum_copy(t, p) && bn_sub_word(t, 2) &&
      bn_mod_exp_mont(out, a, t, p, ctx, mont_p)) {
    ret = 1;
  }
  bn_ctx_end(ctx);
  return ret;
}

// Returns the Jacobi symbol (a/b) or -2 on error; kTab[b mod 8] is (2/b). E.g. (2/7): i = 1,
// kTab[7] = 1, then A = 1, B = 7 mod 1 = 0, swap, and B = 1 gives 1.
int bn_jacobi(const BigNum* a, const BigNum* b, BnCtx* ctx) {
  static const int kTab[8] = {0, 1, 0, -1, 0, -1, 0, 1};
  if (!BN_is_odd(b)) {
    BN_PUSH(BN_R_CALLED_WITH_EVEN_MODULUS);
    return -2;
  }
  if (BN_is_negative(b)) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return -2;
  }
  int ret = -2;
  bn_ctx_start(ctx);
  BigNum* A = bn_ctx_get(ctx);
  BigNum* B = bn_ctx_get(ctx);
  if (B == nullptr || !bignum_copy(A, a) || !bignum_copy(B, b)) goto end;
  ret = 1;
  for (;;) {
    if (BN_is_zero(A)) {
      // The loop ends with B = gcd; the symbol is zero unless that is 1.
      ret = bignum_is_one(B) ? ret : 0;
      goto end;
    }
    int i = 0;
    while (!bn_is_bit_set(A, i)) i++;
    if (!bn_rshift(A, A, i)) {
      ret = -2;
      goto end;
    }
    BN_ULONG b_low = B->width == 0 ? 0 : B->d[0];
    if (i & 1) ret = ret * kTab[b_low & 7];
    BN_ULONG a_low = A->width == 0 ? 0 : A->d[0];
    // Reciprocity flips the sign when both are 3 mod 4; A is odd here, so for negative A bit 1 of
    // ~a_low matches the two's complement of A.
    if ((A->neg ? ~a_low : a_low) & b_low & 2) ret = -ret;
    if (!bn_nnmod(B, B, A, ctx)) {
      ret = -2;
      goto end;
    }
    BigNum* t = A;
    A = B;
    B = t;
    // t is now B, the old A; clearing its sign keeps the next bn_nnmod modulus positive.
    t->neg = 0;
  }
end:
  bn_ctx_end(ctx);
  return ret;
}

}  // namespace crypto

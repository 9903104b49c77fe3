// The P-384 and P-521 field-method records: field arithmetic on 32-bit limbs (P-384 in
// Montgomery form over 12 limbs, P-521 plain over 19 limbs of 28/27 bits), the shared Jacobian
// formulas for a = -3, and the generator tables. Records are filled once, on first use.
#include <cstring>
#include <mutex>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/ec/nistp.h"

namespace crypto {

namespace {

// Scratch arrays in the shared formulas are sized for P-521's 19 limbs so both records can use one
// stack layout; P-384 touches only the first 12.
constexpr int kMaxLimbs = 19;

// ---- P-384: 12 x 32-bit limbs <-> 6 words, Montgomery form x * 2^384 mod p --------------------

const MontCtx* p384_mont() {
  // A function-local static is initialized once, even with concurrent first calls, and the context
  // is kept for the life of the process; the BigNum is only needed to build it.
  static const MontCtx* mont = [] {
    static const BN_ULONG kP[6] = {0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe,
                                   0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff};
    BigNum p;
    bignum_init(&p);
    bn_set_words(&p, kP, 6);
    MontCtx* m = mont_ctx_new_for_modulus(&p, nullptr);
    bignum_free(&p);
    BN_CHECK(m != nullptr);
    return m;
  }();
  return mont;
}

// Limb 2i is the low half of word i and limb 2i+1 the high half, so a[0] = 1, a[1] = 2 gives w[0]
// = 0x0000000200000001.
void p384_to_words(BN_ULONG w[6], const NistpLimb* a) {
  for (int i = 0; i < 6; i++) w[i] = a[2 * i] | (static_cast<BN_ULONG>(a[2 * i + 1]) << 32);
}
void p384_from_words(NistpLimb* out, const BN_ULONG w[6]) {
  for (int i = 0; i < 6; i++) {
    out[2 * i] = static_cast<NistpLimb>(w[i]);
    out[2 * i + 1] = static_cast<NistpLimb>(w[i] >> 32);
  }
}

// Inputs must be below p, so the sum is below 2p and one conditional subtraction, fed the carry
// out of the top word, brings it back below p.
void p384_field_add(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  BN_ULONG x[6], y[6], tmp[6];
  p384_to_words(x, a);
  p384_to_words(y, b);
  BN_ULONG carry = bn_add_words(x, x, y, 6);
  bn_reduce_once_in_place(x, carry, p384_mont()->N.d, tmp, 6);
  p384_from_words(out, x);
}

void p384_field_sub(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  BN_ULONG x[6], y[6], tmp[6];
  p384_to_words(x, a);
  p384_to_words(y, b);
  // On a borrow x has wrapped to x - y + 2^384; adding the modulus then gives x - y + p modulo
  // 2^384, and the all-ones mask 0 - borrow selects that sum.
  BN_ULONG borrow = bn_sub_words(x, x, y, 6);
  bn_add_words(tmp, x, p384_mont()->N.d, 6);
  bn_select_words(x, 0 - borrow, tmp, x, 6);
  p384_from_words(out, x);
}

// Computed as 0 - a, so a = 0 gives 0 with no borrow.
void p384_field_neg(NistpLimb* out, const NistpLimb* a) {
  static const NistpLimb kZero[12] = {0};
  p384_field_sub(out, kZero, a);
}

void p384_field_mul(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  BN_ULONG x[6], y[6];
  p384_to_words(x, a);
  p384_to_words(y, b);
  // A Montgomery product returns a * b * 2^-384 mod p, so two operands in Montgomery form give a
  // result in Montgomery form.
  bn_mod_mul_mont_small(x, x, y, 6, p384_mont());
  p384_from_words(out, x);
}

void p384_field_sqr(NistpLimb* out, const NistpLimb* a) { p384_field_mul(out, a, a); }

// Any set bit gives a nonzero result, but not a full mask; nonzero_mask widens it.
NistpLimb p384_field_is_nonzero(const NistpLimb* a) {
  NistpLimb acc = 0;
  for (int i = 0; i < 12; i++) acc |= a[i];
  return acc;
}

// ---- P-521: 19 limbs of 28/27 bits <-> 9 words, plain form modulo 2^521 - 1 -------------------

constexpr int kP521LimbBits[19] = {28, 27, 28, 27, 28, 27, 27, 28, 27, 28,
                                   27, 28, 27, 27, 28, 27, 28, 27, 27};
// Eight all-ones words and nine low bits: 2^521 - 1 as nine words.
constexpr BN_ULONG kP521[9] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x1ff};

// Limb i starts at the sum of the earlier widths, which total 521. A limb that crosses a word
// boundary spills its high bits: limb 2 starts at bit 55 with 28 bits, so w[0] gets its low 9 bits
// and w[1] its high 19. The condition is never true when shift % 64 is 0, so the shift by 64 - 0
// is never reached. Each limb must fit its width or it corrupts its neighbour.
void p521_to_words(BN_ULONG w[9], const NistpLimb* a) {
  std::memset(w, 0, 9 * sizeof(BN_ULONG));
  int shift = 0;
  for (int i = 0; i < 19; i++) {
    BN_ULONG v = a[i];
    w[shift / 64] |= v << (shift % 64);
    if (shift % 64 + kP521LimbBits[i] > 64) w[shift / 64 + 1] |= v >> (64 - shift % 64);
    shift += kP521LimbBits[i];
  }
}

void p521_from_words(NistpLimb* out, const BN_ULONG w[9]) {
  int shift = 0;
  for (int i = 0; i < 19; i++) {
    BN_ULONG v = w[shift / 64] >> (shift % 64);
    if (shift % 64 + kP521LimbBits[i] > 64) v |= w[shift / 64 + 1] << (64 - shift % 64);
    // The mask drops every bit above the limb's width, including any bit at 521 or above in w[8].
    out[i] = static_cast<NistpLimb>(v & ((BN_ULONG{1} << kP521LimbBits[i]) - 1));
    shift += kP521LimbBits[i];
  }
}

// Reduces a value of up to 18 words modulo 2^521 - 1 into 9 words below p.
void p521_reduce(BN_ULONG r[9], const BN_ULONG* x, size_t len) {
  BN_ULONG lo[9] = {0}, hi[9] = {0}, wide[18] = {0};
  std::memcpy(wide, x, len * sizeof(BN_ULONG));
  std::memcpy(lo, wide, sizeof(lo));
  lo[8] &= 0x1ff;
  bn_rshift_words(wide, wide, 521, 18);
  std::memcpy(hi, wide, sizeof(hi));
  // lo + hi < 2^522; fold the bit at 2^521 once more, then subtract p once under a mask.
  bn_add_words(lo, lo, hi, 9);
  // lo + hi is at most 2^522 - 2, so top is 0 or 1; when it is 1 the low part is at most 2^521 -
  // 2, and adding top keeps the value at or below p.
  BN_ULONG top = lo[8] >> 9;
  lo[8] &= 0x1ff;
  BN_ULONG one[9] = {top};
  bn_add_words(lo, lo, one, 9);
  BN_ULONG tmp[9];
  BN_ULONG borrow = bn_sub_words(tmp, lo, kP521, 9);
  // A borrow means lo < p and lo is kept; otherwise lo - p. For x = p this gives 0, so the output
  // is always in [0, p).
  bn_select_words(r, 0 - borrow, lo, tmp, 9);
}

void p521_field_add(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  BN_ULONG x[9], y[9];
  p521_to_words(x, a);
  p521_to_words(y, b);
  // Two values below 2^521 sum below 2^522, which still fits in nine words without a carry out.
  bn_add_words(x, x, y, 9);
  p521_reduce(x, x, 9);
  p521_from_words(out, x);
}

void p521_field_sub(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  // a + (p - b), then reduced.
  BN_ULONG x[9], y[9];
  p521_to_words(x, a);
  p521_to_words(y, b);
  // For b at most p, p - b is nonnegative, so a + (p - b) stays below 2^522.
  bn_sub_words(y, kP521, y, 9);
  bn_add_words(x, x, y, 9);
  p521_reduce(x, x, 9);
  p521_from_words(out, x);
}

// 0 + (p - a), reduced; a = 0 gives p, which p521_reduce maps to 0.
void p521_field_neg(NistpLimb* out, const NistpLimb* a) {
  static const NistpLimb kZero[19] = {0};
  p521_field_sub(out, kZero, a);
}

void p521_field_mul(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  BN_ULONG x[9], y[9], prod[18];
  p521_to_words(x, a);
  p521_to_words(y, b);
  // The 9 by 9 word product fills all 18 words, and is wiped from the stack after reduction.
  bn_mul_normal(prod, x, 9, y, 9);
  p521_reduce(x, prod, 18);
  p521_from_words(out, x);
  internal::bn_cleanse(prod, sizeof(prod));
}

void p521_field_sqr(NistpLimb* out, const NistpLimb* a) { p521_field_mul(out, a, a); }

// Both 0 and p encode zero, so both comparisons run over every word without branching.
NistpLimb p521_field_is_nonzero(const NistpLimb* a) {
  // All ones unless the limbs are those of 0 or of p.
  BN_ULONG w[9];
  p521_to_words(w, a);
  BN_ULONG is_zero = ~BN_ULONG{0}, is_p = ~BN_ULONG{0};
  for (int i = 0; i < 9; i++) {
    is_zero &= ct_is_zero_w(w[i]);
    is_p &= ct_eq_w(w[i], kP521[i]);
  }
  return static_cast<NistpLimb>(~(is_zero | is_p));
}

// P-521 is in plain form, so one is just 1 in limb 0.
constexpr NistpLimb kP521One[19] = {1};

// ---- Shared Jacobian formulas (a = -3)
// -----------------------------------------------------------

NistpLimb nonzero_mask(const NistpFieldMethod* f, const NistpLimb* a) {
  NistpLimb nz = f->felem_nonzero(a);
  // nz | -nz has its top bit set exactly when nz is nonzero, and the arithmetic shift spreads it
  // to every bit: nz = 4 gives 0xFFFFFFFC, then 0xFFFFFFFF; nz = 0 gives 0.
  return static_cast<NistpLimb>(static_cast<int32_t>(nz | (0u - nz)) >> 31);
}

void select_limbs(size_t n, NistpLimb* out, NistpLimb mask, const NistpLimb* a,
                  const NistpLimb* b) {
  // An all-ones mask picks a and a zero mask picks b; each index is read before it is written, so
  // out may alias a or b.
  for (size_t i = 0; i < n; i++) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

}  // namespace

// With a = -3, alpha becomes 3(X - delta)(X + delta). Results go to locals and are copied out
// last, so outputs may alias inputs. For Z1 = 0, delta is 0 and z_out = Y1^2 - gamma = 0, so
// infinity stays infinity.
void nistp_jacobian_double(const NistpFieldMethod* f, NistpLimb* x3, NistpLimb* y3, NistpLimb* z3,
                           const NistpLimb* x1, const NistpLimb* y1, const NistpLimb* z1) {
  // dbl-2001-b.
  NistpLimb delta[kMaxLimbs], gamma[kMaxLimbs], beta[kMaxLimbs], ftmp[kMaxLimbs], ftmp2[kMaxLimbs],
      tmptmp[kMaxLimbs], alpha[kMaxLimbs], fourbeta[kMaxLimbs];
  f->felem_sqr(delta, z1);
  f->felem_sqr(gamma, y1);
  f->felem_mul(beta, x1, gamma);
  f->felem_sub(ftmp, x1, delta);
  f->felem_add(ftmp2, x1, delta);
  f->felem_add(tmptmp, ftmp2, ftmp2);
  // tmptmp is 2 ftmp2, so this gives 3(X + delta).
  f->felem_add(ftmp2, ftmp2, tmptmp);
  f->felem_mul(alpha, ftmp, ftmp2);
  NistpLimb x_out[kMaxLimbs], y_out[kMaxLimbs], z_out[kMaxLimbs];
  f->felem_sqr(x_out, alpha);
  f->felem_add(fourbeta, beta, beta);
  f->felem_add(fourbeta, fourbeta, fourbeta);
  // tmptmp = 8 beta, giving X3 = alpha^2 - 8 beta.
  f->felem_add(tmptmp, fourbeta, fourbeta);
  f->felem_sub(x_out, x_out, tmptmp);
  f->felem_add(delta, gamma, delta);
  f->felem_add(ftmp, y1, z1);
  f->felem_sqr(z_out, ftmp);
  // (Y + Z)^2 - gamma - delta = 2YZ.
  f->felem_sub(z_out, z_out, delta);
  f->felem_sub(y_out, fourbeta, x_out);
  f->felem_add(gamma, gamma, gamma);
  f->felem_sqr(gamma, gamma);
  f->felem_mul(y_out, alpha, y_out);
  // (2 gamma)^2 doubled is 8 gamma^2, so Y3 = alpha(4 beta - X3) - 8 Y^4.
  f->felem_add(gamma, gamma, gamma);
  f->felem_sub(y_out, y_out, gamma);
  size_t n = f->felem_num_limbs;
  std::memcpy(x3, x_out, n * sizeof(NistpLimb));
  std::memcpy(y3, y_out, n * sizeof(NistpLimb));
  std::memcpy(z3, z_out, n * sizeof(NistpLimb));
}

void nistp_jacobian_add(const NistpFieldMethod* f, NistpLimb* x3, NistpLimb* y3, NistpLimb* z3,
                        const NistpLimb* x1, const NistpLimb* y1, const NistpLimb* z1, int mixed,
                        const NistpLimb* x2, const NistpLimb* y2, const NistpLimb* z2) {
  // add-2007-bl; infinity inputs are handled by masks.
  size_t n = f->felem_num_limbs;
  // In mixed mode the z2 argument is ignored and P2 is treated as affine, so z2nz is all ones and
  // P2 is never infinity.
  if (mixed) z2 = f->felem_one;
  NistpLimb z1nz = nonzero_mask(f, z1);
  NistpLimb z2nz = nonzero_mask(f, z2);
  NistpLimb z1z1[kMaxLimbs], z2z2[kMaxLimbs], u1[kMaxLimbs], two_z1z2[kMaxLimbs], s1[kMaxLimbs],
      u2[kMaxLimbs], h[kMaxLimbs], z1z1z1[kMaxLimbs], s2[kMaxLimbs], r[kMaxLimbs], i[kMaxLimbs],
      j[kMaxLimbs], v[kMaxLimbs], s1j[kMaxLimbs], x_out[kMaxLimbs], y_out[kMaxLimbs],
      z_out[kMaxLimbs];
  f->felem_sqr(z1z1, z1);
  f->felem_sqr(z2z2, z2);
  f->felem_mul(u1, x1, z2z2);
  f->felem_add(two_z1z2, z1, z2);
  f->felem_sqr(two_z1z2, two_z1z2);
  f->felem_sub(two_z1z2, two_z1z2, z1z1);
  // (Z1 + Z2)^2 - Z1Z1 - Z2Z2 = 2 Z1 Z2.
  f->felem_sub(two_z1z2, two_z1z2, z2z2);
  f->felem_mul(s1, z2, z2z2);
  f->felem_mul(s1, s1, y1);
  f->felem_mul(u2, x2, z1z1);
  f->felem_sub(h, u2, u1);
  NistpLimb xneq = nonzero_mask(f, h);
  f->felem_mul(z_out, h, two_z1z2);
  f->felem_mul(z1z1z1, z1, z1z1);
  f->felem_mul(s2, y2, z1z1z1);
  f->felem_sub(r, s2, s1);
  NistpLimb yneq = nonzero_mask(f, r);
  // Equal finite points give h = r = 0, where the formula collapses to Z = 0, so doubling is used
  // instead. For P1 = -P2, h = 0 but r is nonzero, z_out = 0, and the result is infinity.
  NistpLimb is_double = ~xneq & ~yneq & z1nz & z2nz;
  // The flag is marked public before it steers the branch; only this bit escapes through timing.
  BN_DECLASSIFY(&is_double, sizeof(is_double));
  if (is_double) {
    nistp_jacobian_double(f, x3, y3, z3, x1, y1, z1);
    return;
  }
  f->felem_add(r, r, r);
  f->felem_add(i, h, h);
  f->felem_sqr(i, i);
  f->felem_mul(j, h, i);
  f->felem_mul(v, u1, i);
  f->felem_sqr(x_out, r);
  f->felem_sub(x_out, x_out, j);
  f->felem_sub(x_out, x_out, v);
  f->felem_sub(x_out, x_out, v);
  f->felem_sub(y_out, v, x_out);
  f->felem_mul(y_out, y_out, r);
  f->felem_mul(s1j, s1, j);
  f->felem_sub(y_out, y_out, s1j);
  f->felem_sub(y_out, y_out, s1j);
  // If Z1 = 0 take P2, then if Z2 = 0 take P1. When both are infinity this ends with P1's zero Z.
  select_limbs(n, x_out, z1nz, x_out, x2);
  select_limbs(n, x3, z2nz, x_out, x1);
  select_limbs(n, y_out, z1nz, y_out, y2);
  select_limbs(n, y3, z2nz, y_out, y1);
  select_limbs(n, z_out, z1nz, z_out, z2);
  select_limbs(n, z3, z2nz, z_out, z1);
}

// ---- The records --------------------------------------------------------------------------------

NistpFieldMethod p384_field_method;
// Zero-filled until the matching init runs.
NistpFieldMethod p521_field_method;

namespace {
std::once_flag p384_once;
std::once_flag p521_once;
}  // namespace

// Each init writes every field; a second call rewrites the same values.
void p384_field_method_init() {
  p384_field_method.felem_num_limbs = 12;
  p384_field_method.felem_num_bits = 384;
  p384_field_method.felem_add = p384_field_add;
  p384_field_method.felem_sub = p384_field_sub;
  p384_field_method.felem_mul = p384_field_mul;
  p384_field_method.felem_sqr = p384_field_sqr;
  p384_field_method.felem_neg = p384_field_neg;
  p384_field_method.felem_nonzero = p384_field_is_nonzero;
  p384_field_method.felem_one = p384_field_one;
  p384_field_method.point_double = p384_jacobian_double;
  p384_field_method.point_add = p384_jacobian_add;
  p384_field_method.base_point_table = &p384_generator_table[0][0][0][0];
}

void p521_field_method_init() {
  p521_field_method.felem_num_limbs = 19;
  p521_field_method.felem_num_bits = 521;
  p521_field_method.felem_add = p521_field_add;
  p521_field_method.felem_sub = p521_field_sub;
  p521_field_method.felem_mul = p521_field_mul;
  p521_field_method.felem_sqr = p521_field_sqr;
  p521_field_method.felem_neg = p521_field_neg;
  p521_field_method.felem_nonzero = p521_field_is_nonzero;
  p521_field_method.felem_one = kP521One;
  p521_field_method.point_double = p521_jacobian_double;
  p521_field_method.point_add = p521_jacobian_add;
  p521_field_method.base_point_table = &p521_generator_table[0][0][0][0];
}

const NistpFieldMethod* p384_field_method_get() {
  // Concurrent first callers wait until the init finishes; later calls return at once.
  std::call_once(p384_once, p384_field_method_init);
  return &p384_field_method;
}

const NistpFieldMethod* p521_field_method_get() {
  std::call_once(p521_once, p521_field_method_init);
  return &p521_field_method;
}

// These wrappers match the record's point-function shape, which has no record parameter, and fetch
// the record on each call.
void p384_jacobian_double(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                          const NistpLimb* y1, const NistpLimb* z1) {
  nistp_jacobian_double(p384_field_method_get(), x3, y3, z3, x1, y1, z1);
}
void p521_jacobian_double(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                          const NistpLimb* y1, const NistpLimb* z1) {
  nistp_jacobian_double(p521_field_method_get(), x3, y3, z3, x1, y1, z1);
}
void p384_jacobian_add(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                       const NistpLimb* y1, const NistpLimb* z1, int mixed, const NistpLimb* x2,
                       const NistpLimb* y2, const NistpLimb* z2) {
  nistp_jacobian_add(p384_field_method_get(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}
void p521_jacobian_add(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                       const NistpLimb* y1, const NistpLimb* z1, int mixed, const NistpLimb* x2,
                       const NistpLimb* y2, const NistpLimb* z2) {
  nistp_jacobian_add(p521_field_method_get(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

}  // namespace crypto

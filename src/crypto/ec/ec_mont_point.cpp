// Jacobian point addition and doubling, constant-time scalar multiplication and the comb
// precomputation of the generic Montgomery-field curve method.
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/err.h"
#include "crypto/ec/ec_mont.h"

namespace crypto {

namespace {

// Thin wrappers, so the formulas below read as equations over the group's Montgomery field.
void mul(const EcMontGroup* g, EcFelem* r, const EcFelem* a, const EcFelem* b) {
  ec_mont_felem_mul(g, r, a, b);
}
void sqr(const EcMontGroup* g, EcFelem* r, const EcFelem* a) { ec_mont_felem_sqr(g, r, a); }
void add(const EcMontGroup* g, EcFelem* r, const EcFelem* a, const EcFelem* b) {
  ec_felem_add(g, r, a, b);
}
void sub(const EcMontGroup* g, EcFelem* r, const EcFelem* a, const EcFelem* b) {
  ec_felem_sub(g, r, a, b);
}
void select(const EcMontGroup* g, EcFelem* r, BN_ULONG mask, const EcFelem* a, const EcFelem* b) {
  bn_select_words(r->words, mask, a->words, b->words, static_cast<size_t>(g->field->N.width));
}

}  // namespace

// Doubles a Jacobian point. Each output coordinate is written only after the inputs it overwrites
// were last read, so r may be a; ec_mont_point_mul relies on this. Z3 equals 2 Y1 Z1, so a point
// with Z = 0 stays at infinity.
void ec_point_double_jacobian(const EcMontGroup* g, EcJacobian* r, const EcJacobian* a) {
  // With a = -3, 3 X^2 + a Z^4 factors as 3 (X - Z^2)(X + Z^2), which avoids a separate
  // multiplication by a.
  if (g->a_is_minus3) {
    // dbl-2001-b.
    EcFelem delta, gamma, beta, ftmp, ftmp2, tmptmp, alpha, fourbeta;
    sqr(g, &delta, &a->Z);
    sqr(g, &gamma, &a->Y);
    mul(g, &beta, &a->X, &gamma);
    // alpha = 3 * (X1 - delta) * (X1 + delta)
    sub(g, &ftmp, &a->X, &delta);
    add(g, &ftmp2, &a->X, &delta);
    // ftmp2 + 2 ftmp2 triples X1 + delta using only additions.
    add(g, &tmptmp, &ftmp2, &ftmp2);
    add(g, &ftmp2, &ftmp2, &tmptmp);
    mul(g, &alpha, &ftmp, &ftmp2);
    // X3 = alpha^2 - 8 beta
    sqr(g, &r->X, &alpha);
    // Two doublings make fourbeta = 4 beta, and tmptmp then holds 8 beta.
    add(g, &fourbeta, &beta, &beta);
    add(g, &fourbeta, &fourbeta, &fourbeta);
    add(g, &tmptmp, &fourbeta, &fourbeta);
    sub(g, &r->X, &r->X, &tmptmp);
    // Z3 = (Y1 + Z1)^2 - gamma - delta
    add(g, &delta, &gamma, &delta);
    add(g, &ftmp, &a->Y, &a->Z);
    sqr(g, &r->Z, &ftmp);
    sub(g, &r->Z, &r->Z, &delta);
    // Y3 = alpha * (4 beta - X3) - 8 gamma^2
    sub(g, &r->Y, &fourbeta, &r->X);
    // Doubling gamma before squaring gives 4 gamma^2, and doubling again afterwards gives 8
    // gamma^2.
    add(g, &gamma, &gamma, &gamma);
    sqr(g, &gamma, &gamma);
    mul(g, &r->Y, &alpha, &r->Y);
    add(g, &gamma, &gamma, &gamma);
    sub(g, &r->Y, &r->Y, &gamma);
  } else {
    // dbl-2007-bl.
    EcFelem xx, yy, yyyy, zz, s, m;
    sqr(g, &xx, &a->X);
    sqr(g, &yy, &a->Y);
    sqr(g, &yyyy, &yy);
    sqr(g, &zz, &a->Z);
    // S = 2 ((X1 + YY)^2 - XX - YYYY)
    add(g, &s, &a->X, &yy);
    sqr(g, &s, &s);
    sub(g, &s, &s, &xx);
    sub(g, &s, &s, &yyyy);
    add(g, &s, &s, &s);
    // M = 3 XX + a ZZ^2
    sqr(g, &m, &zz);
    // Multiplies by the curve coefficient held as a field element in g->a.
    mul(g, &m, &g->a, &m);
    add(g, &m, &m, &xx);
    add(g, &m, &m, &xx);
    add(g, &m, &m, &xx);
    // X3 = M^2 - 2 S
    sqr(g, &r->X, &m);
    sub(g, &r->X, &r->X, &s);
    sub(g, &r->X, &r->X, &s);
    // Z3 = (Y1 + Z1)^2 - YY - ZZ
    add(g, &r->Z, &a->Y, &a->Z);
    sqr(g, &r->Z, &r->Z);
    sub(g, &r->Z, &r->Z, &yy);
    sub(g, &r->Z, &r->Z, &zz);
    // Y3 = M (S - X3) - 8 YYYY
    add(g, &yyyy, &yyyy, &yyyy);
    add(g, &yyyy, &yyyy, &yyyy);
    add(g, &yyyy, &yyyy, &yyyy);
    sub(g, &r->Y, &s, &r->X);
    mul(g, &r->Y, &r->Y, &m);
    sub(g, &r->Y, &r->Y, &yyyy);
  }
}

// Adds two Jacobian points. out may alias a or b: out is written only by the final selects, and
// each select reads its fallback coordinate before that coordinate of out is overwritten.
void ec_point_add_jacobian(const EcMontGroup* g, EcJacobian* out, const EcJacobian* a,
                           const EcJacobian* b) {
  // For equal inputs the general formula below yields H = r = 0 and cannot double, so identical
  // pointers go straight to doubling.
  if (a == b) {
    ec_point_double_jacobian(g, out, a);
    return;
  }
  // add-2007-bl, with the special cases chosen by masks.
  EcFelem x_out, y_out, z_out;
  BN_ULONG z1nz = ec_felem_non_zero_mask(g, &a->Z);
  BN_ULONG z2nz = ec_felem_non_zero_mask(g, &b->Z);
  EcFelem z1z1, z2z2, u1, two_z1z2, s1, u2, h, z1z1z1, s2, r, i, j, v, s1j;
  sqr(g, &z1z1, &a->Z);
  sqr(g, &z2z2, &b->Z);
  mul(g, &u1, &a->X, &z2z2);
  // (Z1 + Z2)^2 - Z1Z1 - Z2Z2 equals 2 Z1 Z2, computed with a squaring instead of a
  // multiplication.
  add(g, &two_z1z2, &a->Z, &b->Z);
  sqr(g, &two_z1z2, &two_z1z2);
  sub(g, &two_z1z2, &two_z1z2, &z1z1);
  sub(g, &two_z1z2, &two_z1z2, &z2z2);
  mul(g, &s1, &b->Z, &z2z2);
  mul(g, &s1, &s1, &a->Y);
  mul(g, &u2, &b->X, &z1z1);
  sub(g, &h, &u2, &u1);
  // xneq is all-ones when U1 and U2 differ, that is, when the affine x-coordinates differ.
  BN_ULONG xneq = ec_felem_non_zero_mask(g, &h);
  mul(g, &z_out, &h, &two_z1z2);
  mul(g, &z1z1z1, &a->Z, &z1z1);
  mul(g, &s2, &b->Y, &z1z1z1);
  sub(g, &r, &s2, &s1);
  BN_ULONG yneq = ec_felem_non_zero_mask(g, &r);
  // Both finite and equal: only this fact is revealed.
  BN_ULONG is_nontrivial_double = ~xneq & ~yneq & z1nz & z2nz;
  BN_DECLASSIFY(&is_nontrivial_double, sizeof(is_nontrivial_double));
  // For P and -P, H is zero but r is not. This branch is then skipped, and z_out = H * 2 Z1 Z2
  // comes out zero, which is the point at infinity.
  if (is_nontrivial_double) {
    ec_point_double_jacobian(g, out, a);
    return;
  }
  // add-2007-bl works with r = 2 (S2 - S1) and I = (2 H)^2.
  add(g, &r, &r, &r);
  add(g, &i, &h, &h);
  sqr(g, &i, &i);
  mul(g, &j, &h, &i);
  mul(g, &v, &u1, &i);
  sqr(g, &x_out, &r);
  sub(g, &x_out, &x_out, &j);
  sub(g, &x_out, &x_out, &v);
  sub(g, &x_out, &x_out, &v);
  sub(g, &y_out, &v, &x_out);
  mul(g, &y_out, &y_out, &r);
  mul(g, &s1j, &s1, &j);
  sub(g, &y_out, &y_out, &s1j);
  sub(g, &y_out, &y_out, &s1j);
  // a at infinity: b; b at infinity: a.
  select(g, &x_out, z1nz, &x_out, &b->X);
  select(g, &out->X, z2nz, &x_out, &a->X);
  select(g, &y_out, z1nz, &y_out, &b->Y);
  select(g, &out->Y, z2nz, &y_out, &a->Y);
  select(g, &z_out, z1nz, &z_out, &b->Z);
  select(g, &out->Z, z2nz, &z_out, &a->Z);
}

void ec_mont_point_mul(const EcMontGroup* g, EcJacobian* r, const EcJacobian* p,
                       const EcScalar* scalar) {
  // T[j] = j * p for j = 0 .. 31.
  EcJacobian table[32];
  // table[0] is all zeros, so its Z is zero and it is the point at infinity; a zero window
  // therefore adds nothing.
  std::memset(&table[0], 0, sizeof(table[0]));
  table[1] = *p;
  for (int j = 2; j < 32; j++) {
    // Odd multiples come from adding p to the previous entry and even ones from doubling the entry
    // at half the index. For example, T[6] = 2 T[3] and T[7] = T[1] + T[6].
    if (j & 1) {
      ec_point_add_jacobian(g, &table[j], &table[1], &table[j - 1]);
    } else {
      ec_point_double_jacobian(g, &table[j], &table[j / 2]);
    }
  }
  // r starts as the all-zero point, so if the loop never runs r stays at infinity.
  std::memset(r, 0, sizeof(*r));
  size_t w = static_cast<size_t>(g->field->N.width);
  size_t scalar_words = static_cast<size_t>(g->order->N.width);
  int bits = static_cast<int>(BN_num_bits(&g->order->N));
  auto scalar_bit = [&](int i) -> BN_ULONG {
    if (i < 0 || static_cast<size_t>(i / 64) >= scalar_words) return 0;
    return (scalar->words[i / 64] >> (i % 64)) & 1;
  };
  bool r_is_at_infinity = true;
  // One doubling per bit, plus one table addition at each bit index divisible by 5 that covers
  // bits i to i + 4. With a 256-bit, four-word order, the first window is read at i = 255, and the
  // 255 doublings that follow give bit 255 its weight 2^255.
  for (int i = bits - 1; i >= 0; i--) {
    if (!r_is_at_infinity) ec_point_double_jacobian(g, r, r);
    if (i % 5 == 0) {
      BN_ULONG window = (scalar_bit(i + 4) << 4) | (scalar_bit(i + 3) << 3) |
                        (scalar_bit(i + 2) << 2) | (scalar_bit(i + 1) << 1) | scalar_bit(i);
      EcJacobian tmp;
      std::memset(&tmp, 0, sizeof(tmp));
      // Every entry is read and the match is chosen by mask, so which memory is accessed does not
      // depend on the window value.
      for (BN_ULONG j = 0; j < 32; j++) {
        BN_ULONG mask = ct_eq_w(j, window);
        bn_select_words(tmp.X.words, mask, table[j].X.words, tmp.X.words, w);
        bn_select_words(tmp.Y.words, mask, table[j].Y.words, tmp.Y.words, w);
        bn_select_words(tmp.Z.words, mask, table[j].Z.words, tmp.Z.words, w);
      }
      // r_is_at_infinity turns false at the first window whatever its value, so this branch
      // depends only on the order's bit length.
      if (r_is_at_infinity) {
        *r = tmp;
        r_is_at_infinity = false;
      } else {
        ec_point_add_jacobian(g, r, r, &tmp);
      }
      internal::bn_cleanse(&tmp, sizeof(tmp));
    }
  }
  internal::bn_cleanse(table, sizeof(table));
}

// Fills out with 31 affine comb points. Entry k-1 is the sum of 2^(t * stride) p over the set bits
// t of k, for k from 1 to 31. For example, entry 4 (k = 5, binary 101) is 2^(2 stride) p + p.
int ec_mont_init_precomp(const EcMontGroup* g, EcAffine out[31], const EcJacobian* p) {
  if (g->meth == nullptr || g->meth->jacobian_to_affine_batch == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_NOT_CALLABLE);
    return 0;
  }
  int stride = ec_mont_comb_stride(g);
  EcJacobian comb[31];
  comb[0] = *p;
  for (int i = 1; i < 5; i++) {
    int bit = 1 << i;
    // comb[bit - 1] becomes 2^(i stride) p: one doubling of the previous tooth, followed by stride
    // - 1 more doublings.
    ec_point_double_jacobian(g, &comb[bit - 1], &comb[bit / 2 - 1]);
    for (int k = 1; k < stride; k++) ec_point_double_jacobian(g, &comb[bit - 1], &comb[bit - 1]);
    // Each entry below the new tooth is added to it, filling index k = bit + j.
    for (int j = 1; j < bit; j++) {
      ec_point_add_jacobian(g, &comb[bit + j - 1], &comb[bit - 1], &comb[j - 1]);
    }
  }
  // Converting all 31 points at once needs the method's batch conversion, which was checked on
  // entry.
  return g->meth->jacobian_to_affine_batch(g, out, comb, 31);
}

}  // namespace crypto

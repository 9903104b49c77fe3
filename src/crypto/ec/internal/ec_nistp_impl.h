#pragma once
// The shared Jacobian point arithmetic (a = -3) and scalar multiplications, written once over a
// field policy F: F::n() limbs per element, F::bits(), add/sub/mul/sqr/neg (outputs may alias
// inputs), nz (all ones for a non-zero value), one() and base_table(). The record-driven entry
// points of ec_nistp.h instantiate it with a policy that calls through the curve's record; a
// curve may instantiate it with its field operations inline, so that they need no call.
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/core/fatal.h"
#include "crypto/ec/internal/ec_internal.h"
#include "crypto/ec/internal/ec_nistp.h"

namespace crypto::nistp_impl {

constexpr size_t kWindow = 5;
constexpr size_t kMaxDigits = 112;  // ceil(521 / 5) = 105, rounded up
constexpr size_t kMaxWnaf = NISTP_MAX_LIMBS * 64 + 1;
constexpr size_t kTableLimbs = NISTP_TABLE_POINTS * 3 * NISTP_MAX_LIMBS;

// All ones when v == 0 (v zero-extended), else 0.
inline NistpLimb is_zero_mask(NistpLimb v) {
  return static_cast<NistpLimb>(0) - ((((v >> 1) | (v & 1)) - 1) >> 63);
}

inline NistpLimb eq_mask(NistpLimb a, NistpLimb b) { return is_zero_mask(a ^ b); }

template <class F>
inline void copy(const F& c, NistpLimb* out, const NistpLimb* in) {
  std::memmove(out, in, c.n() * sizeof(NistpLimb));
}

// Merges `n` limbs of `src` into `dst` where mask is all ones.
inline void select_limbs(NistpLimb* dst, const NistpLimb* src, NistpLimb mask, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = (src[i] & mask) | (dst[i] & ~mask);
}

// The table scans' form of select_limbs, two limbs per step in 128-bit vectors (the tables are
// written long before they are read, so the wide loads do not wait on fresh narrow stores).
inline void select_limbs_wide(NistpLimb* dst, const NistpLimb* src, NistpLimb mask, size_t n) {
  using V2 = NistpLimb __attribute__((vector_size(16)));
  const V2 m = {mask, mask};
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    V2 a, b;
    std::memcpy(&a, src + i, sizeof(a));
    std::memcpy(&b, dst + i, sizeof(b));
    b = (a & m) | (b & ~m);
    std::memcpy(dst + i, &b, sizeof(b));
  }
  for (; i < n; i++) dst[i] = (src[i] & mask) | (dst[i] & ~mask);
}

// dst = entry idx of `count` entries of W limbs (every entry read, masks from compares), the
// entry accumulated in vector registers when the width is known at compile time.
template <size_t W>
inline void scan_fixed(NistpLimb* dst, const NistpLimb* table, size_t count, NistpLimb idx) {
  using V2 = NistpLimb __attribute__((vector_size(16)));
  constexpr size_t kV = W / 2;
  V2 acc[kV] = {};
  NistpLimb tail = 0;
  for (size_t k = 0; k < count; k++) {
    const NistpLimb m = eq_mask(k, idx);
    const V2 mv = {m, m};
    const NistpLimb* e = table + W * k;
#pragma GCC unroll 16
    for (size_t v = 0; v < kV; v++) {
      V2 x;
      std::memcpy(&x, e + 2 * v, sizeof(x));
      acc[v] |= x & mv;
    }
    if constexpr (W % 2 != 0) tail |= e[W - 1] & m;
  }
#pragma GCC unroll 16
  for (size_t v = 0; v < kV; v++) std::memcpy(dst + 2 * v, &acc[v], sizeof(acc[v]));
  if constexpr (W % 2 != 0) dst[W - 1] = tail;
}

// The table scans: points of `points` coordinates (3 Jacobian, 2 affine).
template <class F>
inline void scan(const F& c, NistpLimb* dst, const NistpLimb* table, size_t count, NistpLimb idx,
                 size_t points) {
  if constexpr (requires { F::kLimbs; }) {
    if (points == 3) {
      scan_fixed<3 * F::kLimbs>(dst, table, count, idx);
    } else {
      scan_fixed<2 * F::kLimbs>(dst, table, count, idx);
    }
  } else {
    const size_t w = points * c.n();
    std::memset(dst, 0, w * sizeof(NistpLimb));
    for (size_t k = 0; k < count; k++) select_limbs_wide(dst, table + w * k, eq_mask(k, idx), w);
  }
}

// Sign and table index of an odd signed digit: |d| = 2 idx + 1.
inline void digit_parts(int16_t d, NistpLimb* is_neg, NistpLimb* idx) {
  const uint16_t ud = static_cast<uint16_t>(d);
  const uint16_t neg = ud >> 15;
  const uint16_t abs = static_cast<uint16_t>((ud ^ static_cast<uint16_t>(0u - neg)) + neg);
  *is_neg = neg;
  *idx = abs >> 1;
}

// y = is_neg ? -y : y, constant time.
template <class F>
inline void cond_negate(const F& c, NistpLimb* y, NistpLimb is_neg) {
  NistpLimb t[NISTP_MAX_LIMBS];
  c.neg(t, y);
  select_limbs(y, t, static_cast<NistpLimb>(0) - is_neg, c.n());
}

inline NistpLimb scalar_bit(const EcScalar* s, size_t i) {
  return (s->words[i / 64] >> (i % 64)) & 1;
}

inline void cmovznz(NistpLimb* out, size_t num_limbs, NistpLimb cond, const NistpLimb* z,
                    const NistpLimb* nz) {
  const NistpLimb mask = is_zero_mask(cond);
  for (size_t i = 0; i < num_limbs; i++) out[i] = (nz[i] & ~mask) | (z[i] & mask);
}

// Sums and differences that only feed a product use the policy's add_nc/sub_nc, which may leave
// the carry out (a field whose limbs have the headroom) or carry as usual. A policy with fused
// products (mul_sub, sqr_sub, sqr_sub2: a product less small multiples of other results, in the
// product's own carry) takes the differences of products into the product instead.
template <class F>
concept FusedProducts = requires(NistpLimb* o, const NistpLimb* a) {
  F::template mul_sub<1>(o, a, a, a);
  F::template sqr_sub<1>(o, a, a);
  F::template sqr_sub2<1, 1>(o, a, a, a);
};

template <class F>
void point_double(const F& c, NistpLimb* x_out, NistpLimb* y_out, NistpLimb* z_out,
                  const NistpLimb* x_in, const NistpLimb* y_in, const NistpLimb* z_in) {
  NistpLimb delta[NISTP_MAX_LIMBS], gamma[NISTP_MAX_LIMBS], beta[NISTP_MAX_LIMBS];
  NistpLimb alpha[NISTP_MAX_LIMBS], f[NISTP_MAX_LIMBS], yz[NISTP_MAX_LIMBS];
  NistpLimb t1[NISTP_MAX_LIMBS], t2[NISTP_MAX_LIMBS], t3[NISTP_MAX_LIMBS];
  c.sqr(delta, z_in);
  c.sqr(gamma, y_in);
  c.mul(beta, x_in, gamma);
  c.add_nc(yz, y_in, z_in);  // for Z' below
  // alpha = 3 (X - delta)(X + delta)
  c.sub_nc(t1, x_in, delta);
  c.add_nc(t2, x_in, delta);
  c.add_nc(t3, t2, t2);
  c.add_nc(t2, t2, t3);
  c.mul(alpha, t1, t2);
  // Every input is read by now: the results go straight to the outputs.
  if constexpr (FusedProducts<F>) {
    // X' = alpha^2 - 8 beta; Z' = (Y + Z)^2 - gamma - delta
    c.template sqr_sub<8>(x_out, alpha, beta);
    c.template sqr_sub2<1, 1>(z_out, yz, gamma, delta);
    // Y' = alpha (4 beta - X') - 2 (2 gamma)^2
    c.add_nc(f, beta, beta);
    c.add_nc(f, f, f);
    c.sub_nc(t1, f, x_out);
    c.add_nc(gamma, gamma, gamma);
    c.sqr(gamma, gamma);
    c.template mul_sub<2>(y_out, alpha, t1, gamma);
    return;
  }
  // X' = alpha^2 - 8 beta
  c.sqr(t1, alpha);
  c.add(f, beta, beta);
  c.add(f, f, f);
  c.add(t3, f, f);
  c.sub(x_out, t1, t3);
  // Z' = (Y + Z)^2 - gamma - delta
  c.sqr(t1, yz);
  c.sub(t1, t1, gamma);
  c.sub(z_out, t1, delta);
  // Y' = alpha (4 beta - X') - 8 gamma^2
  c.sub_nc(t1, f, x_out);
  c.add_nc(gamma, gamma, gamma);
  c.sqr(gamma, gamma);
  c.mul(t1, alpha, t1);
  c.add(gamma, gamma, gamma);
  c.sub(y_out, t1, gamma);
}

template <class F>
void point_add(const F& c, NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
               const NistpLimb* y1, const NistpLimb* z1, int mixed, const NistpLimb* x2,
               const NistpLimb* y2, const NistpLimb* z2) {
  const size_t n = c.n();
  NistpLimb x_out[NISTP_MAX_LIMBS], y_out[NISTP_MAX_LIMBS], z_out[NISTP_MAX_LIMBS];
  NistpLimb z1z1[NISTP_MAX_LIMBS], z2z2[NISTP_MAX_LIMBS], u1[NISTP_MAX_LIMBS], u2[NISTP_MAX_LIMBS];
  NistpLimb s1[NISTP_MAX_LIMBS], s2[NISTP_MAX_LIMBS], two_z1z2[NISTP_MAX_LIMBS];
  NistpLimb h[NISTP_MAX_LIMBS], r[NISTP_MAX_LIMBS], i[NISTP_MAX_LIMBS], j[NISTP_MAX_LIMBS],
      v[NISTP_MAX_LIMBS];
  const NistpLimb z1nz = c.nz(z1);
  const NistpLimb z2nz = c.nz(z2);
  c.sqr(z1z1, z1);
  if (!mixed) {
    c.sqr(z2z2, z2);
    c.mul(u1, x1, z2z2);
    c.add_nc(two_z1z2, z1, z2);
    if constexpr (FusedProducts<F>) {
      c.template sqr_sub2<1, 1>(two_z1z2, two_z1z2, z1z1, z2z2);
    } else {
      c.sqr(two_z1z2, two_z1z2);
      c.sub(two_z1z2, two_z1z2, z1z1);
      c.sub(two_z1z2, two_z1z2, z2z2);
    }
    c.mul(s1, z2, z2z2);
    c.mul(s1, s1, y1);
  } else {
    copy(c, u1, x1);
    c.add_nc(two_z1z2, z1, z1);
    copy(c, s1, y1);
  }
  NistpLimb z1z1z1[NISTP_MAX_LIMBS];
  if constexpr (FusedProducts<F>) {
    c.template mul_sub<1>(h, x2, z1z1, u1);  // u2 - u1
  } else {
    c.mul(u2, x2, z1z1);
    c.sub(h, u2, u1);
  }
  const NistpLimb xneq = c.nz(h);
  c.mul(z_out, h, two_z1z2);
  c.mul(z1z1z1, z1, z1z1);
  if constexpr (FusedProducts<F>) {
    c.template mul_sub<1>(r, y2, z1z1z1, s1);  // s2 - s1
  } else {
    c.mul(s2, y2, z1z1z1);
    c.sub(r, s2, s1);
  }
  c.add(r, r, r);
  const NistpLimb yneq = c.nz(r);
  // Same finite point on both sides: the formulas degenerate, so double instead. The verdict is
  // a branch; with secret scalars it only happens with negligible probability.
  const NistpLimb same = ~xneq & ~yneq & z1nz & z2nz;
  if (internal::bn_declassify_bool(same != 0)) {
    point_double(c, x3, y3, z3, x1, y1, z1);
    return;
  }
  c.add_nc(i, h, h);
  c.sqr(i, i);
  c.mul(j, h, i);
  c.mul(v, u1, i);
  NistpLimb s1j[NISTP_MAX_LIMBS];
  if constexpr (FusedProducts<F>) {
    c.template sqr_sub2<1, 2>(x_out, r, j, v);  // r^2 - j - 2 v
    c.sub_nc(y_out, v, x_out);
    c.mul(s1j, s1, j);
    c.template mul_sub<2>(y_out, y_out, r, s1j);  // (v - X) r - 2 s1 j
  } else {
    c.sqr(x_out, r);
    c.sub(x_out, x_out, j);
    c.sub(x_out, x_out, v);
    c.sub(x_out, x_out, v);
    c.sub_nc(y_out, v, x_out);
    c.mul(y_out, y_out, r);
    c.mul(s1j, s1, j);
    c.sub(y_out, y_out, s1j);
    c.sub(y_out, y_out, s1j);
  }
  // Point 1 at infinity: the result is point 2; point 2 at infinity: point 1.
  cmovznz(x_out, n, z1nz, x2, x_out);
  cmovznz(y_out, n, z1nz, y2, y_out);
  cmovznz(z_out, n, z1nz, z2, z_out);
  cmovznz(x3, n, z2nz, x1, x_out);
  cmovznz(y3, n, z2nz, y1, y_out);
  cmovznz(z3, n, z2nz, z1, z_out);
}

template <class F>
void generate_table(const F& c, NistpLimb* table, const NistpLimb* x, const NistpLimb* y,
                    const NistpLimb* z) {
  const size_t n = c.n();
  copy(c, table, x);
  copy(c, table + n, y);
  copy(c, table + 2 * n, z);
  NistpLimb x2[NISTP_MAX_LIMBS], y2[NISTP_MAX_LIMBS], z2[NISTP_MAX_LIMBS];
  point_double(c, x2, y2, z2, x, y, z);
  for (size_t k = 1; k < NISTP_TABLE_POINTS; k++) {
    NistpLimb* prev = table + 3 * n * (k - 1);
    NistpLimb* cur = table + 3 * n * k;
    point_add(c, cur, cur + n, cur + 2 * n, prev, prev + n, prev + 2 * n, 0, x2, y2, z2);
  }
}

template <class F>
void scalar_mul(const F& c, NistpLimb* x_out, NistpLimb* y_out, NistpLimb* z_out,
                const NistpLimb* x_p, const NistpLimb* y_p, const NistpLimb* z_p,
                const EcScalar* scalar) {
  const size_t n = c.n();
  CRYPTO_CHECK(kTableLimbs >= NISTP_TABLE_POINTS * n * 3);
  NistpLimb table[kTableLimbs];
  generate_table(c, table, x_p, y_p, z_p);
  int16_t digits[kMaxDigits];
  ec_nistp_scalar_rwnaf(digits, kWindow, scalar, c.bits());
  const size_t nd = (c.bits() + kWindow - 1) / kWindow;

  NistpLimb acc[3 * NISTP_MAX_LIMBS] = {0}, tmp[3 * NISTP_MAX_LIMBS] = {0};
  NistpLimb *ax = acc, *ay = acc + n, *az = acc + 2 * n;
  NistpLimb *tx = tmp, *ty = tmp + n, *tz = tmp + 2 * n;
  // The top digit is positive.
  const NistpLimb top = static_cast<NistpLimb>(digits[nd - 1]) >> 1;
  scan(c, acc, table, NISTP_TABLE_POINTS, top, 3);
  for (size_t i = nd - 1; i-- > 0;) {
    for (size_t d = 0; d < kWindow; d++) point_double(c, ax, ay, az, ax, ay, az);
    NistpLimb is_neg, idx;
    digit_parts(digits[i], &is_neg, &idx);
    scan(c, tmp, table, NISTP_TABLE_POINTS, idx, 3);
    cond_negate(c, ty, is_neg);
    point_add(c, ax, ay, az, ax, ay, az, 0, tx, ty, tz);
  }
  // The recoding made the scalar odd; an even scalar takes acc - P.
  c.neg(table + n, table + n);
  point_add(c, tx, ty, tz, ax, ay, az, 0, table, table + n, table + 2 * n);
  const NistpLimb odd = scalar_bit(scalar, 0);
  cmovznz(x_out, n, odd, tx, ax);
  cmovznz(y_out, n, odd, ty, ay);
  cmovznz(z_out, n, odd, tz, az);
  internal::bn_cleanse(table, sizeof(table));
  internal::bn_cleanse(digits, sizeof(digits));
  internal::bn_cleanse(acc, sizeof(acc));
  internal::bn_cleanse(tmp, sizeof(tmp));
}

template <class F>
void scalar_mul_base(const F& c, NistpLimb* x_out, NistpLimb* y_out, NistpLimb* z_out,
                     const EcScalar* scalar) {
  const size_t n = c.n();
  int16_t digits[kMaxDigits];
  ec_nistp_scalar_rwnaf(digits, kWindow, scalar, c.bits());
  const size_t nd = (c.bits() + kWindow - 1) / kWindow;
  NistpLimb acc[3 * NISTP_MAX_LIMBS] = {0}, tmp[2 * NISTP_MAX_LIMBS] = {0};
  NistpLimb *ax = acc, *ay = acc + n, *az = acc + 2 * n;
  NistpLimb *tx = tmp, *ty = tmp + n;
  // Four phases of five doublings; window i lands in row i / 4 and gets 2^(5 (i mod 4)) from
  // the doublings of the later phases.
  for (int phase = 3; phase >= 0; phase--) {
    if (phase != 3) {
      for (size_t d = 0; d < kWindow; d++) point_double(c, ax, ay, az, ax, ay, az);
    }
    const int top = (static_cast<int>(nd) - 1 - phase) / 4 * 4 + phase;
    for (int i = top; i >= 0; i -= 4) {
      NistpLimb is_neg, idx;
      digit_parts(digits[i], &is_neg, &idx);
      const NistpLimb* row = c.base_table() + (i / 4) * NISTP_TABLE_POINTS * 2 * n;
      scan(c, tmp, row, NISTP_TABLE_POINTS, idx, 2);
      cond_negate(c, ty, is_neg);
      point_add(c, ax, ay, az, ax, ay, az, 1, tx, ty, c.one());
    }
  }
  // Even scalar: acc - G.
  NistpLimb neg_gy[NISTP_MAX_LIMBS], rz[NISTP_MAX_LIMBS], rx[NISTP_MAX_LIMBS], ry[NISTP_MAX_LIMBS];
  c.neg(neg_gy, c.base_table() + n);
  point_add(c, rx, ry, rz, ax, ay, az, 1, c.base_table(), neg_gy, c.one());
  const NistpLimb odd = scalar_bit(scalar, 0);
  cmovznz(x_out, n, odd, rx, ax);
  cmovznz(y_out, n, odd, ry, ay);
  cmovznz(z_out, n, odd, rz, az);
  internal::bn_cleanse(digits, sizeof(digits));
  internal::bn_cleanse(acc, sizeof(acc));
  internal::bn_cleanse(tmp, sizeof(tmp));
}

template <class F>
void scalar_mul_public(const F& c, NistpLimb* x_out, NistpLimb* y_out, NistpLimb* z_out,
                       const EcScalar* g_scalar, const NistpLimb* x_p, const NistpLimb* y_p,
                       const NistpLimb* z_p, const EcScalar* p_scalar) {
  const size_t n = c.n();
  const size_t bits = c.bits();
  NistpLimb table[kTableLimbs];
  generate_table(c, table, x_p, y_p, z_p);
  int8_t p_wnaf[kMaxWnaf] = {0}, g_wnaf[kMaxWnaf] = {0};
  ec_internal::wnaf(p_wnaf, p_scalar, (bits + 63) / 64, bits, 6);
  ec_internal::wnaf(g_wnaf, g_scalar, (bits + 63) / 64, bits, 6);
  const NistpLimb* g_row = c.base_table();
  NistpLimb ty[NISTP_MAX_LIMBS];
  bool inf = true;
  for (size_t i = bits + 1; i-- > 0;) {
    if (!inf) point_double(c, x_out, y_out, z_out, x_out, y_out, z_out);
    const int dp = p_wnaf[i];
    if (dp != 0) {
      const size_t idx = static_cast<size_t>((dp < 0 ? -dp : dp) - 1) >> 1;
      const NistpLimb* e = table + 3 * n * idx;
      if (inf) {
        copy(c, x_out, e);
        if (dp < 0) {
          c.neg(y_out, e + n);
        } else {
          copy(c, y_out, e + n);
        }
        copy(c, z_out, e + 2 * n);
        inf = false;
      } else {
        const NistpLimb* y = e + n;
        if (dp < 0) {
          c.neg(ty, y);
          y = ty;
        }
        point_add(c, x_out, y_out, z_out, x_out, y_out, z_out, 0, e, y, e + 2 * n);
      }
    }
    const int dg = g_wnaf[i];
    if (dg != 0) {
      const size_t idx = static_cast<size_t>((dg < 0 ? -dg : dg) - 1) >> 1;
      const NistpLimb* e = g_row + 2 * n * idx;
      if (inf) {
        copy(c, x_out, e);
        if (dg < 0) {
          c.neg(y_out, e + n);
        } else {
          copy(c, y_out, e + n);
        }
        copy(c, z_out, c.one());
        inf = false;
      } else {
        const NistpLimb* y = e + n;
        if (dg < 0) {
          c.neg(ty, y);
          y = ty;
        }
        point_add(c, x_out, y_out, z_out, x_out, y_out, z_out, 1, e, y, c.one());
      }
    }
  }
}

}  // namespace crypto::nistp_impl

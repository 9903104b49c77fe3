// P-256 kernels: 4 x 64 Montgomery arithmetic modulo p (one 64 x 64 multiply per reduction step,
// since -p^-1 = 1 mod 2^64) and modulo n, Jacobian point formulas (a = -3), constant-time table
// selection and the scalar multiplications. Included once per processor variant: each including
// file sets P256_NS and a target pragma, so the same source is compiled for the base ISA and for
// BMI2/ADX and AVX2; the variants give bit-identical results.
//
// Field elements are in Montgomery form with R = 2^256, the same representation as the generic
// Montgomery method's EcFelem words, so points pass between the two unchanged.

#ifndef P256_NS
#error "define P256_NS before including p256_impl.h"
#endif

namespace crypto::P256_NS {

using u64 = uint64_t;
using u128 = unsigned __int128;

struct Fe {
  u64 v[4];
};

constexpr u64 kP[4] = {0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001};
constexpr u64 kN[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                       0xffffffff00000000};
constexpr u64 kN0 = 0xccd1c8aaee00bc4f;  // -n^-1 mod 2^64
// R mod p: one in Montgomery form.
constexpr u64 kOne[4] = {0x0000000000000001, 0xffffffff00000000, 0xffffffffffffffff,
                         0x00000000fffffffe};

inline u64 value_barrier(u64 x) {
  __asm__("" : "+r"(x));
  return x;
}

// r = t - m when t (with carry word hi) >= m, else t; constant time.
__attribute__((always_inline)) inline void reduce_once(u64 r[4], const u64 t[4], u64 hi,
                                                       const u64 m[4]) {
  u64 s[4];
  u128 b = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    u128 d = (u128)t[i] - m[i] - (u64)(b >> 127);
    s[i] = (u64)d;
    b = d;
  }
  // borrow out of the 256-bit subtraction, less the carry word
  u64 borrow = (u64)(b >> 127);
  u64 keep_t = value_barrier(0 - (u64)(borrow > hi));  // t < m: keep t
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) r[i] = (t[i] & keep_t) | (s[i] & ~keep_t);
}

// Montgomery multiplication modulo a 4-word modulus m with -m^-1 = n0 (mod 2^64).
template <bool kFieldShape>
__attribute__((always_inline)) inline void mont_mul(u64 r[4], const u64 a[4], const u64 b[4],
                                                    const u64 m[4], u64 n0) {
  u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    u128 c = (u128)a[0] * b[i] + t0;
    t0 = (u64)c;
    c = (u128)a[1] * b[i] + t1 + (u64)(c >> 64);
    t1 = (u64)c;
    c = (u128)a[2] * b[i] + t2 + (u64)(c >> 64);
    t2 = (u64)c;
    c = (u128)a[3] * b[i] + t3 + (u64)(c >> 64);
    t3 = (u64)c;
    c = (u128)t4 + (u64)(c >> 64);
    t4 = (u64)c;
    u64 t5 = (u64)(c >> 64);
    const u64 q = kFieldShape ? t0 : t0 * n0;
    c = (u128)q * m[0] + t0;
    c = (u128)q * m[1] + t1 + (u64)(c >> 64);
    t0 = (u64)c;
    c = (kFieldShape ? (u128)0 : (u128)q * m[2]) + t2 + (u64)(c >> 64);
    t1 = (u64)c;
    c = (u128)q * m[3] + t3 + (u64)(c >> 64);
    t2 = (u64)c;
    c = (u128)t4 + (u64)(c >> 64);
    t3 = (u64)c;
    t4 = t5 + (u64)(c >> 64);
  }
  const u64 t[4] = {t0, t1, t2, t3};
  reduce_once(r, t, t4, m);
}

__attribute__((noinline)) void fe_mul(Fe* r, const Fe* a, const Fe* b) {
  mont_mul<true>(r->v, a->v, b->v, kP, 1);
}
inline void fe_sqr(Fe* r, const Fe* a) { fe_mul(r, a, a); }
inline void fe_sqr_n(Fe* r, const Fe* a, int n) {
  fe_sqr(r, a);
  for (int i = 1; i < n; i++) fe_sqr(r, r);
}

inline void fe_add(Fe* r, const Fe* a, const Fe* b) {
  u64 t[4];
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c = (u128)a->v[i] + b->v[i] + (u64)(c >> 64);
    t[i] = (u64)c;
  }
  reduce_once(r->v, t, (u64)(c >> 64), kP);
}

inline void fe_sub(Fe* r, const Fe* a, const Fe* b) {
  u64 t[4];
  u128 d = 0;
  for (int i = 0; i < 4; i++) {
    d = (u128)a->v[i] - b->v[i] - (u64)(d >> 127);
    t[i] = (u64)d;
  }
  const u64 mask = value_barrier(0 - (u64)(d >> 127));
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c = (u128)t[i] + (kP[i] & mask) + (u64)(c >> 64);
    r->v[i] = (u64)c;
  }
}

inline void fe_neg(Fe* r, const Fe* a) {
  Fe z = {{0, 0, 0, 0}};
  fe_sub(r, &z, a);
}

inline u64 fe_nonzero_mask(const Fe* a) {
  u64 acc = a->v[0] | a->v[1] | a->v[2] | a->v[3];
  // p itself also stands for zero (values are kept below p, but be safe).
  u64 accp = (a->v[0] ^ kP[0]) | (a->v[1] ^ kP[1]) | (a->v[2] ^ kP[2]) | (a->v[3] ^ kP[3]);
  u64 z = ~acc & (acc - 1);
  u64 zp = ~accp & (accp - 1);
  return value_barrier(~(0 - ((z | zp) >> 63)));
}

inline void fe_select(Fe* r, u64 mask, const Fe* a, const Fe* b) {
  for (int i = 0; i < 4; i++) r->v[i] = (a->v[i] & mask) | (b->v[i] & ~mask);
}

// z^(p - 2): 255 squarings and 12 multiplications.
inline void fe_inv(Fe* r, const Fe* z) {
  Fe x2, x3, x6, x12, x15, x30, x32, t;
  fe_sqr(&t, z);
  fe_mul(&x2, &t, z);
  fe_sqr(&t, &x2);
  fe_mul(&x3, &t, z);
  fe_sqr_n(&t, &x3, 3);
  fe_mul(&x6, &t, &x3);
  fe_sqr_n(&t, &x6, 6);
  fe_mul(&x12, &t, &x6);
  fe_sqr_n(&t, &x12, 3);
  fe_mul(&x15, &t, &x3);
  fe_sqr_n(&t, &x15, 15);
  fe_mul(&x30, &t, &x15);
  fe_sqr_n(&t, &x30, 2);
  fe_mul(&x32, &t, &x2);
  fe_sqr_n(&t, &x32, 32);
  fe_mul(&t, &t, z);
  fe_sqr_n(&t, &t, 128);
  fe_mul(&t, &t, &x32);
  fe_sqr_n(&t, &t, 32);
  fe_mul(&t, &t, &x32);
  fe_sqr_n(&t, &t, 30);
  fe_mul(&t, &t, &x30);
  fe_sqr_n(&t, &t, 2);
  fe_mul(r, &t, z);
}

// ---- Order arithmetic ------------------------------------------------------------------------

inline void ord_mul(u64 r[4], const u64 a[4], const u64 b[4]) { mont_mul<false>(r, a, b, kN, kN0); }

// a^(n - 2) for a in Montgomery form (result in Montgomery form); fixed 4-bit windows over the
// public exponent, every table entry read with masks.
inline void ord_inv_mont(u64 r[4], const u64 a[4], const u64 one_mont[4]) {
  u64 table[16][4];
  for (int i = 0; i < 4; i++) table[0][i] = one_mont[i];
  for (int i = 0; i < 4; i++) table[1][i] = a[i];
  for (int k = 2; k < 16; k++) ord_mul(table[k], table[k - 1], a);
  // n - 2
  u64 e[4] = {kN[0] - 2, kN[1], kN[2], kN[3]};
  u64 acc[4];
  bool first = true;
  for (int w = 63; w >= 0; w--) {
    const unsigned idx = (e[w / 16] >> (4 * (w % 16))) & 15;  // public exponent
    if (!first) {
      for (int s = 0; s < 4; s++) ord_mul(acc, acc, acc);
      ord_mul(acc, acc, table[idx]);
    } else {
      for (int i = 0; i < 4; i++) acc[i] = table[idx][i];
      first = false;
    }
  }
  for (int i = 0; i < 4; i++) r[i] = acc[i];
}

// ---- Points ----------------------------------------------------------------------------------

struct Point {
  Fe X, Y, Z;
};
// Affine point of the base table; all-zero stands for infinity.
struct Affine {
  Fe x, y;
};

// dbl-2001-b for a = -3 (4M + 4S). Infinity (Z = 0) stays infinity.
inline void point_double(Point* r, const Point* a) {
  Fe delta, gamma, beta, alpha, t, t2, fourbeta;
  fe_sqr(&delta, &a->Z);
  fe_sqr(&gamma, &a->Y);
  fe_mul(&beta, &a->X, &gamma);
  fe_sub(&t, &a->X, &delta);
  fe_add(&t2, &a->X, &delta);
  fe_add(&alpha, &t2, &t2);
  fe_add(&t2, &t2, &alpha);
  fe_mul(&alpha, &t, &t2);
  fe_add(&t, &a->Y, &a->Z);
  fe_sqr(&r->Z, &t);
  fe_sub(&r->Z, &r->Z, &gamma);
  fe_sub(&r->Z, &r->Z, &delta);
  fe_sqr(&r->X, &alpha);
  fe_add(&fourbeta, &beta, &beta);
  fe_add(&fourbeta, &fourbeta, &fourbeta);
  fe_add(&t, &fourbeta, &fourbeta);
  fe_sub(&r->X, &r->X, &t);
  fe_sub(&t, &fourbeta, &r->X);
  fe_sqr(&gamma, &gamma);
  fe_add(&gamma, &gamma, &gamma);
  fe_add(&gamma, &gamma, &gamma);
  fe_add(&gamma, &gamma, &gamma);
  fe_mul(&r->Y, &alpha, &t);
  fe_sub(&r->Y, &r->Y, &gamma);
}

// Publishes only the fact that two finite inputs are equal (then the sum is a doubling).
inline bool declassify(u64 v) {
  ct::unpoison(&v, sizeof(v));
  return v != 0;
}

// All ones when a == b (constant time).
inline u64 eq_mask(u64 a, u64 b) {
  const u64 x = a ^ b;
  return value_barrier(0 - ((~x & (x - 1)) >> 63));
}

// add-2007-bl with infinity handled by masks; its only branch is on equal finite inputs.
inline void point_add(Point* out, const Point* a, const Point* b) {
  const u64 z1nz = fe_nonzero_mask(&a->Z), z2nz = fe_nonzero_mask(&b->Z);
  Fe z1z1, z2z2, u1, u2, s1, s2, h, r, i, j, v, t, x3, y3, z3;
  fe_sqr(&z1z1, &a->Z);
  fe_sqr(&z2z2, &b->Z);
  fe_mul(&u1, &a->X, &z2z2);
  fe_mul(&u2, &b->X, &z1z1);
  fe_mul(&t, &b->Z, &z2z2);
  fe_mul(&s1, &a->Y, &t);
  fe_mul(&t, &a->Z, &z1z1);
  fe_mul(&s2, &b->Y, &t);
  fe_sub(&h, &u2, &u1);
  fe_sub(&r, &s2, &s1);
  const u64 xneq = fe_nonzero_mask(&h), yneq = fe_nonzero_mask(&r);
  if (declassify(~xneq & ~yneq & z1nz & z2nz)) {
    point_double(out, a);
    return;
  }
  fe_add(&r, &r, &r);
  fe_add(&i, &h, &h);
  fe_sqr(&i, &i);
  fe_mul(&j, &h, &i);
  fe_mul(&v, &u1, &i);
  fe_sqr(&x3, &r);
  fe_sub(&x3, &x3, &j);
  fe_sub(&x3, &x3, &v);
  fe_sub(&x3, &x3, &v);
  fe_sub(&t, &v, &x3);
  fe_mul(&y3, &r, &t);
  fe_mul(&t, &s1, &j);
  fe_add(&t, &t, &t);
  fe_sub(&y3, &y3, &t);
  fe_add(&t, &a->Z, &b->Z);
  fe_sqr(&t, &t);
  fe_sub(&t, &t, &z1z1);
  fe_sub(&t, &t, &z2z2);
  fe_mul(&z3, &t, &h);
  fe_select(&x3, z1nz, &x3, &b->X);
  fe_select(&out->X, z2nz, &x3, &a->X);
  fe_select(&y3, z1nz, &y3, &b->Y);
  fe_select(&out->Y, z2nz, &y3, &a->Y);
  fe_select(&z3, z1nz, &z3, &b->Z);
  fe_select(&out->Z, z2nz, &z3, &a->Z);
}

// madd-2007-bl: a + (x2, y2, 1); the all-zero affine point is infinity.
inline void point_add_affine(Point* out, const Point* a, const Affine* b) {
  const u64 z1nz = fe_nonzero_mask(&a->Z);
  const u64 b_nz = fe_nonzero_mask(&b->x) | fe_nonzero_mask(&b->y);
  Fe z1z1, u2, s2, h, hh, i, j, r, v, t, x3, y3, z3;
  fe_sqr(&z1z1, &a->Z);
  fe_mul(&u2, &b->x, &z1z1);
  fe_mul(&t, &a->Z, &z1z1);
  fe_mul(&s2, &b->y, &t);
  fe_sub(&h, &u2, &a->X);
  fe_sub(&r, &s2, &a->Y);
  const u64 xneq = fe_nonzero_mask(&h), yneq = fe_nonzero_mask(&r);
  if (declassify(~xneq & ~yneq & z1nz & b_nz)) {
    point_double(out, a);
    return;
  }
  fe_sqr(&hh, &h);
  fe_add(&i, &hh, &hh);
  fe_add(&i, &i, &i);
  fe_mul(&j, &h, &i);
  fe_add(&r, &r, &r);
  fe_mul(&v, &a->X, &i);
  fe_sqr(&x3, &r);
  fe_sub(&x3, &x3, &j);
  fe_sub(&x3, &x3, &v);
  fe_sub(&x3, &x3, &v);
  fe_sub(&t, &v, &x3);
  fe_mul(&y3, &r, &t);
  fe_mul(&t, &a->Y, &j);
  fe_add(&t, &t, &t);
  fe_sub(&y3, &y3, &t);
  fe_add(&t, &a->Z, &h);
  fe_sqr(&t, &t);
  fe_sub(&t, &t, &z1z1);
  fe_sub(&z3, &t, &hh);
  const Fe one = {{kOne[0], kOne[1], kOne[2], kOne[3]}};
  fe_select(&x3, z1nz, &x3, &b->x);
  fe_select(&out->X, b_nz, &x3, &a->X);
  fe_select(&y3, z1nz, &y3, &b->y);
  fe_select(&out->Y, b_nz, &y3, &a->Y);
  fe_select(&z3, z1nz, &z3, &one);
  fe_select(&out->Z, b_nz, &z3, &a->Z);
}

// ---- Constant-time table selection (every entry is read) ---------------------------------------

// Entry idx (1 .. 16) of a table of 16 points; idx 0 gives the all-zero point (infinity).
inline void select_w5(Point* out, const Point table[16], u64 idx) {
  u64 acc[12] = {0};
  for (u64 k = 0; k < 16; k++) {
    const u64 mask = eq_mask(k + 1, idx);
    const u64* e = &table[k].X.v[0];
    for (int w = 0; w < 12; w++) acc[w] |= e[w] & mask;
  }
  __builtin_memcpy(out, acc, sizeof(acc));
}

// Entry idx (1 .. 64) of a row of 64 affine points; idx 0 gives all zeros (infinity).
inline void select_w7(Affine* out, const u64 (*row)[8], u64 idx) {
  u64 acc[8] = {0};
  for (u64 k = 0; k < 64; k++) {
    const u64 mask = eq_mask(k + 1, idx);
    for (int w = 0; w < 8; w++) acc[w] |= row[k][w] & mask;
  }
  __builtin_memcpy(out, acc, sizeof(acc));
}

// ---- Scalar multiplication ---------------------------------------------------------------------

// Booth recoding of a (w + 1)-bit window: digit in 0 .. 2^(w-1) and its sign (1 = negative).
inline void booth(u64 in, int w, u64* digit, u64* sign) {
  u64 s = ~((in >> w) - 1);
  u64 d = (u64{1} << (w + 1)) - in - 1;
  d = (d & s) | (in & ~s);
  d = (d >> 1) + (d & 1);
  *sign = s & 1;
  *digit = d;
}

// Bits [pos, pos + count) of the scalar (bit -1 and bits >= 256 read as zero).
inline u64 scalar_window(const u64 k[4], int pos, int count) {
  u64 out = 0;
  for (int b = 0; b < count; b++) {
    int i = pos + b;
    if (i < 0 || i >= 256) continue;  // public positions
    out |= ((k[i / 64] >> (i % 64)) & 1) << b;
  }
  return out;
}

inline void cond_negate_y(Fe* y, u64 sign) {
  Fe ny;
  fe_neg(&ny, y);
  fe_select(y, value_barrier(0 - sign), &ny, y);
}

// r = k * p: Booth windows of 5 bits over a 16-entry table, 255 doublings.
inline void mul(Point* r, const Point* p, const u64 k[4]) {
  Point table[16];
  table[0] = *p;
  for (int i = 1; i < 16; i++) {
    if (i & 1) {
      point_double(&table[i], &table[i / 2]);
    } else {
      point_add(&table[i], &table[i - 1], p);
    }
  }
  Point acc, t;
  __builtin_memset(&acc, 0, sizeof(acc));
  for (int win = 51; win >= 0; win--) {
    if (win != 51) {
      for (int d = 0; d < 5; d++) point_double(&acc, &acc);
    }
    u64 digit, sign;
    booth(scalar_window(k, 5 * win - 1, 6), 5, &digit, &sign);
    select_w5(&t, table, digit);
    cond_negate_y(&t.Y, sign);
    point_add(&acc, &acc, &t);
  }
  *r = acc;
  __builtin_memset(table, 0, sizeof(table));
  __builtin_memset(&t, 0, sizeof(t));
}

// r = k * G over the 37 x 64 affine table: Booth windows of 7 bits, no doublings.
inline void mul_base(Point* r, const u64 k[4], const u64 (*table)[64][8]) {
  Point acc;
  __builtin_memset(&acc, 0, sizeof(acc));
  Affine t;
  for (int win = 0; win < 37; win++) {
    u64 digit, sign;
    booth(scalar_window(k, 7 * win - 1, 8), 7, &digit, &sign);
    select_w7(&t, table[win], digit);
    cond_negate_y(&t.y, sign);
    point_add_affine(&acc, &acc, &t);
  }
  *r = acc;
  __builtin_memset(&t, 0, sizeof(t));
}

// ---- Entry points of this variant (declared in p256.h)
// --------------------------------------------

void point_mul_base(u64 out[12], const u64 k[4]) {
  Point r;
  mul_base(&r, k, p256_base_table);
  __builtin_memcpy(out, &r, sizeof(r));
}

void point_mul(u64 out[12], const u64 p[12], const u64 k[4]) {
  Point in, r;
  __builtin_memcpy(&in, p, sizeof(in));
  mul(&r, &in, k);
  __builtin_memcpy(out, &r, sizeof(r));
}

void felem_mul(u64 r[4], const u64 a[4], const u64 b[4]) { mont_mul<true>(r, a, b, kP, 1); }

void felem_inv(u64 r[4], const u64 a[4]) {
  Fe in, out;
  __builtin_memcpy(&in, a, sizeof(in));
  fe_inv(&out, &in);
  __builtin_memcpy(r, &out, sizeof(out));
}

void scalar_inv_mont(u64 r[4], const u64 a[4]) {
  // R mod n: one in Montgomery form.
  static constexpr u64 kOrderOne[4] = {0x0c46353d039cdaaf, 0x4319055258e8617b, 0, 0xffffffff};
  ord_inv_mont(r, a, kOrderOne);
}

}  // namespace crypto::P256_NS

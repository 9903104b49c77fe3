#pragma once
// GF(2^255 - 19) in five 51-bit limbs (limb i of weight 2^(51 i)), on 64 x 64 -> 128-bit products.
// Every routine is straight-line and constant time. Bounds: results of mul, sqr, carry and sub are
// "tight" (limbs below 2^52); add leaves "loose" limbs (below 2^53), which mul and sqr accept.

#include <cstdint>
#include <cstring>

#include "crypto/curve25519/curve25519.h"

namespace crypto::fe25519 {

using u128 = unsigned __int128;
inline constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

// r >> 51 for r below 2^115, from the two 64-bit halves by plain shifts and an add: the compiler's
// usual double shift for this takes several times longer on some processors, and the products'
// carries are on every step's critical work.
inline uint64_t shr51(u128 r) {
  return (static_cast<uint64_t>(r) >> 51) + (static_cast<uint64_t>(r >> 64) << 13);
}

using Fe = Curve25519FieldElement;

// Keeps the compiler from interleaving the field operations on either side: each product needs
// about a dozen live registers around the one-operand multiply, and two or more interleaved ones
// run out and spill. Emits no instruction; the results go through memory as written.
inline void op_boundary() { asm volatile("" ::: "memory"); }

inline void zero(Fe* h) { std::memset(h, 0, sizeof(*h)); }
inline void one(Fe* h) {
  zero(h);
  h->v[0] = 1;
}

// Ignores bit 255; values in [p, 2^255) are kept unreduced.
inline void from_bytes(Fe* h, const uint8_t s[32]) {
  uint64_t w[4];
  for (int i = 0; i < 4; i++) {
    w[i] = 0;
    for (int k = 7; k >= 0; k--) w[i] = (w[i] << 8) | s[8 * i + k];
  }
  w[3] &= (uint64_t{1} << 63) - 1;
  h->v[0] = w[0] & kMask51;
  h->v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  h->v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  h->v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  h->v[4] = (w[3] >> 12) & kMask51;
}

inline void carry(Fe* h) {
  for (int i = 0; i < 4; i++) {
    h->v[i + 1] += h->v[i] >> 51;
    h->v[i] &= kMask51;
  }
  h->v[0] += 19 * (h->v[4] >> 51);
  h->v[4] &= kMask51;
  h->v[1] += h->v[0] >> 51;
  h->v[0] &= kMask51;
}

// Canonical little-endian bytes.
inline void to_bytes(uint8_t s[32], const Fe* f) {
  Fe h = *f;
  carry(&h);
  carry(&h);
  // Subtract p when h >= p: q = 1 exactly when h + 19 >= 2^255.
  uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38),
                   (h.v[2] >> 26) | (h.v[3] << 25), (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 4; i++) {
    for (int k = 0; k < 8; k++) s[8 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
  }
}

inline void add(Fe* h, const Fe* f, const Fe* g) {
  for (int i = 0; i < 5; i++) h->v[i] = f->v[i] + g->v[i];
}

inline void sub(Fe* h, const Fe* f, const Fe* g) {
  // f + 4p - g keeps every limb positive for loose g.
  static constexpr uint64_t kFourP[5] = {0x1fffffffffffb4, 0x1ffffffffffffc, 0x1ffffffffffffc,
                                         0x1ffffffffffffc, 0x1ffffffffffffc};
  for (int i = 0; i < 5; i++) h->v[i] = f->v[i] + kFourP[i] - g->v[i];
  carry(h);
}

// f - g without the final carry: limbs below 2^54 for tight f and g. Only for results that go
// straight into mul, sqr or mul_small (which accept them); never as the subtrahend of sub.
inline void sub_loose(Fe* h, const Fe* f, const Fe* g) {
  static constexpr uint64_t kFourP[5] = {0x1fffffffffffb4, 0x1ffffffffffffc, 0x1ffffffffffffc,
                                         0x1ffffffffffffc, 0x1ffffffffffffc};
  for (int i = 0; i < 5; i++) h->v[i] = f->v[i] + kFourP[i] - g->v[i];
}

inline void neg(Fe* h, const Fe* f) {
  Fe z;
  zero(&z);
  sub(h, &z, f);
}

// r + c for a 64-bit c, kept as two 64-bit halves: with the sum written on the 128-bit type the
// compiler parks c in a stack slot beside a stored zero high word and adds from there.
inline void add_carry(uint64_t* lo, uint64_t* hi, u128 r, uint64_t c) {
  *lo = static_cast<uint64_t>(r) + c;
  *hi = static_cast<uint64_t>(r >> 64) + (*lo < c);
}

// shr51 on the halves of a value below 2^115.
inline uint64_t shr51(uint64_t lo, uint64_t hi) { return (lo >> 51) + (hi << 13); }

inline void reduce_wide(Fe* h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  uint64_t l1, h1, l2, h2, l3, h3, l4, h4;
  add_carry(&l1, &h1, r1, shr51(r0));
  add_carry(&l2, &h2, r2, shr51(l1, h1));
  add_carry(&l3, &h3, r3, shr51(l2, h2));
  add_carry(&l4, &h4, r4, shr51(l3, h3));
  const uint64_t c = shr51(l4, h4);
  h->v[0] = (static_cast<uint64_t>(r0) & kMask51) + 19 * c;
  h->v[1] = l1 & kMask51;
  h->v[2] = l2 & kMask51;
  h->v[3] = l3 & kMask51;
  h->v[4] = l4 & kMask51;
  h->v[1] += h->v[0] >> 51;
  h->v[0] &= kMask51;
}

// The same reduction with a short dependency chain, for runs of squarings where each waits for the
// last: every column's carry is taken at once, then a second pass carries the 64-bit limbs. With
// input limbs below 2^54 a column stays below 77 * 2^108 < 2^114.3, so each first carry fits in 64
// bits (19 * (r4 >> 51) < 95 * 2^57 < 2^63.6 too), every limb after the first pass is below 2^64,
// and after the second pass every limb is below 2^51 + 19 * 2^13: tight.
inline void reduce_wide_short(Fe* h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  const uint64_t h0 = (static_cast<uint64_t>(r0) & kMask51) + 19 * shr51(r4);
  const uint64_t h1 = (static_cast<uint64_t>(r1) & kMask51) + shr51(r0);
  const uint64_t h2 = (static_cast<uint64_t>(r2) & kMask51) + shr51(r1);
  const uint64_t h3 = (static_cast<uint64_t>(r3) & kMask51) + shr51(r2);
  const uint64_t h4 = (static_cast<uint64_t>(r4) & kMask51) + shr51(r3);
  h->v[0] = (h0 & kMask51) + 19 * (h4 >> 51);
  h->v[1] = (h1 & kMask51) + (h0 >> 51);
  h->v[2] = (h2 & kMask51) + (h1 >> 51);
  h->v[3] = (h3 & kMask51) + (h2 >> 51);
  h->v[4] = (h4 & kMask51) + (h3 >> 51);
}

// f * g with g's limbs times 19 given (g19[i] = 19 g[i]; g19[0] is not read), for a factor that
// several products share.
__attribute__((always_inline)) inline void mul_19(Fe* h, const Fe* f, const Fe* g,
                                                  const uint64_t g19[5]) {
  const uint64_t *a = f->v, *b = g->v;
  const uint64_t b1_19 = g19[1], b2_19 = g19[2], b3_19 = g19[3], b4_19 = g19[4];
  u128 r0 = (u128)a[0] * b[0] + (u128)a[1] * b4_19 + (u128)a[2] * b3_19 + (u128)a[3] * b2_19 +
            (u128)a[4] * b1_19;
  u128 r1 = (u128)a[0] * b[1] + (u128)a[1] * b[0] + (u128)a[2] * b4_19 + (u128)a[3] * b3_19 +
            (u128)a[4] * b2_19;
  u128 r2 = (u128)a[0] * b[2] + (u128)a[1] * b[1] + (u128)a[2] * b[0] + (u128)a[3] * b4_19 +
            (u128)a[4] * b3_19;
  u128 r3 = (u128)a[0] * b[3] + (u128)a[1] * b[2] + (u128)a[2] * b[1] + (u128)a[3] * b[0] +
            (u128)a[4] * b4_19;
  u128 r4 = (u128)a[0] * b[4] + (u128)a[1] * b[3] + (u128)a[2] * b[2] + (u128)a[3] * b[1] +
            (u128)a[4] * b[0];
  reduce_wide(h, r0, r1, r2, r3, r4);
}

__attribute__((always_inline)) inline void mul(Fe* h, const Fe* f, const Fe* g) {
  const uint64_t g19[5] = {0, 19 * g->v[1], 19 * g->v[2], 19 * g->v[3], 19 * g->v[4]};
  mul_19(h, f, g, g19);
}

// kShortCarry picks the reduction with the shorter dependency chain (more instructions, less wait),
// which pays off only where each squaring waits for the one before.
template <bool kShortCarry = false>
__attribute__((always_inline)) inline void sqr(Fe* h, const Fe* f) {
  const uint64_t* a = f->v;
  const uint64_t d0 = 2 * a[0], d1 = 2 * a[1], d2 = 2 * a[2] * 19, d4 = 19 * a[4], d3 = 19 * a[3];
  u128 r0 = (u128)a[0] * a[0] + (u128)d4 * d1 + (u128)d2 * a[3];
  u128 r1 = (u128)d0 * a[1] + (u128)d4 * (2 * a[2]) + (u128)d3 * a[3];
  u128 r2 = (u128)d0 * a[2] + (u128)a[1] * a[1] + (u128)d4 * (2 * a[3]);
  u128 r3 = (u128)d0 * a[3] + (u128)d1 * a[2] + (u128)d4 * a[4];
  u128 r4 = (u128)d0 * a[4] + (u128)d1 * a[3] + (u128)a[2] * a[2];
  if constexpr (kShortCarry) {
    reduce_wide_short(h, r0, r1, r2, r3, r4);
  } else {
    reduce_wide(h, r0, r1, r2, r3, r4);
  }
}

// n squarings in a row: each waits for the last, so they take the short carry chain.
inline void sqr_n(Fe* h, const Fe* f, int n) {
  sqr<true>(h, f);
  for (int i = 1; i < n; i++) sqr<true>(h, h);
}

inline void mul_small(Fe* h, const Fe* f, uint64_t k) {
  u128 c = 0;
  for (int i = 0; i < 5; i++) {
    u128 t = (u128)f->v[i] * k + c;
    h->v[i] = static_cast<uint64_t>(t) & kMask51;
    c = shr51(t);
  }
  h->v[0] += 19 * static_cast<uint64_t>(c);
  h->v[1] += h->v[0] >> 51;
  h->v[0] &= kMask51;
}

// f + k g for k below 2^17, without a carry chain: limb i takes the low 51 bits of k g[i] and the
// high part of k g[i - 1]. For a tight f and g's limbs below 2^54 every limb stays below
// 2^52 + 2^25, which mul and sqr accept.
inline void mul_small_add(Fe* h, const Fe* f, const Fe* g, uint64_t k) {
  u128 t[5];
  for (int i = 0; i < 5; i++) t[i] = (u128)g->v[i] * k;
  const uint64_t h0 = f->v[0] + (static_cast<uint64_t>(t[0]) & kMask51) + 19 * shr51(t[4]);
  for (int i = 4; i >= 1; i--) {
    h->v[i] = f->v[i] + (static_cast<uint64_t>(t[i]) & kMask51) + shr51(t[i - 1]);
  }
  h->v[0] = h0;
}

inline void cswap(Fe* f, Fe* g, uint64_t swap) {
  uint64_t mask = 0 - swap;
  for (int i = 0; i < 5; i++) {
    uint64_t x = mask & (f->v[i] ^ g->v[i]);
    f->v[i] ^= x;
    g->v[i] ^= x;
  }
}

// out = g when flag is 1, f when 0.
inline void select(Fe* out, const Fe* f, const Fe* g, uint64_t flag) {
  uint64_t mask = 0 - flag;
  for (int i = 0; i < 5; i++) out->v[i] = f->v[i] ^ (mask & (f->v[i] ^ g->v[i]));
}

// f = g when flag is 1; unchanged when 0.
inline void cmov(Fe* f, const Fe* g, uint64_t flag) {
  uint64_t mask = 0 - flag;
  for (int i = 0; i < 5; i++) f->v[i] ^= mask & (f->v[i] ^ g->v[i]);
}

// z^(2^250 - 1) and z^11, the common head of both exponent chains.
inline void chain_head(Fe* t_250, Fe* z11, const Fe* z) {
  Fe t0, t1, t2;
  sqr(&t0, z);         // 2
  sqr_n(&t1, &t0, 2);  // 8
  mul(&t1, z, &t1);    // 9
  mul(z11, &t0, &t1);  // 11
  sqr(&t2, z11);       // 22
  mul(&t1, &t1, &t2);  // 2^5 - 1
  sqr_n(&t2, &t1, 5);
  mul(&t1, &t2, &t1);  // 2^10 - 1
  sqr_n(&t2, &t1, 10);
  mul(&t2, &t2, &t1);  // 2^20 - 1
  Fe t3;
  sqr_n(&t3, &t2, 20);
  mul(&t2, &t3, &t2);  // 2^40 - 1
  sqr_n(&t2, &t2, 10);
  mul(&t1, &t2, &t1);  // 2^50 - 1
  sqr_n(&t2, &t1, 50);
  mul(&t2, &t2, &t1);  // 2^100 - 1
  sqr_n(&t3, &t2, 100);
  mul(&t2, &t3, &t2);  // 2^200 - 1
  sqr_n(&t2, &t2, 50);
  mul(t_250, &t2, &t1);  // 2^250 - 1
}

// z^(p - 2); zero maps to zero.
inline void invert(Fe* out, const Fe* z) {
  Fe t, z11;
  chain_head(&t, &z11, z);
  sqr_n(&t, &t, 5);    // 2^255 - 2^5
  mul(out, &t, &z11);  // 2^255 - 21
}

// z^((p - 5) / 8) = z^(2^252 - 3).
inline void pow22523(Fe* out, const Fe* z) {
  Fe t, z11;
  chain_head(&t, &z11, z);
  sqr_n(&t, &t, 2);  // 2^252 - 4
  mul(out, &t, z);   // 2^252 - 3
}

inline int is_negative(const Fe* f) {
  uint8_t s[32];
  to_bytes(s, f);
  return s[0] & 1;
}

// 1 when f = 0 mod p (constant time).
inline uint64_t is_zero(const Fe* f) {
  uint8_t s[32];
  to_bytes(s, f);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return (static_cast<uint64_t>(acc) - 1) >> 63;
}

}  // namespace crypto::fe25519

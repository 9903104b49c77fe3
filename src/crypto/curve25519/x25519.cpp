// Curve25519 helpers: width-5 recoding, constant-time base-table selection and the X25519 entry
// points. The few curve25519 field routines they need (conditional move, carry, negation on the
// ten-limb form, and a radix-2^51 Montgomery ladder for X25519) are private to this file.
#include <cstdlib>
#include <cstring>

#include "crypto/curve25519/curve25519.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/mem.h"
#include "crypto/rand/rand.h"

namespace crypto {

namespace {

// ---- Ten-limb field elements (limb i of weight 2^ceil(25.5 i)) -------------------------------

constexpr uint32_t kTightEven = 0x4666666, kTightOdd = 0x2333333;
constexpr uint32_t kLooseEven = 0xd333332, kLooseOdd = 0x6999999;

// An invariant check over secret limbs: only its verdict is made public.
void check_bounds(const Curve25519FieldElement& f, uint32_t even, uint32_t odd) {
  BN_ULONG bad = 0;
  for (int i = 0; i < 10; i++) bad |= ct_lt_w((i & 1) ? odd : even, f.v[i]);
  BN_CHECK_CT(bad == 0);
}

void fe_cmov(Curve25519FieldElement* f, const Curve25519FieldElement* g, uint32_t flag) {
  uint32_t mask = 0u - flag;
  for (int i = 0; i < 10; i++) f->v[i] ^= mask & (f->v[i] ^ g->v[i]);
}

void fe_carry(Curve25519FieldElement* out, const Curve25519FieldElement* in) {
  check_bounds(*in, kLooseEven, kLooseOdd);
  uint32_t h[10];
  std::memcpy(h, in->v, sizeof(h));
  uint32_t carry = 0;
  for (int i = 0; i < 10; i++) {
    int bits = (i & 1) ? 25 : 26;
    h[i] += carry;
    carry = h[i] >> bits;
    h[i] &= (1u << bits) - 1;
  }
  h[0] += 19 * carry;
  carry = h[0] >> 26;
  h[0] &= (1u << 26) - 1;
  h[1] += carry;
  carry = h[1] >> 25;
  h[1] &= (1u << 25) - 1;
  h[2] += carry;
  std::memcpy(out->v, h, sizeof(h));
  check_bounds(*out, kTightEven, kTightOdd);
}

void fe_neg(Curve25519FieldElement* out, const Curve25519FieldElement* in) {
  check_bounds(*in, kTightEven, kTightOdd);
  static constexpr uint32_t kTwoP[10] = {0x7ffffda, 0x3fffffe, 0x7fffffe, 0x3fffffe, 0x7fffffe,
                                         0x3fffffe, 0x7fffffe, 0x3fffffe, 0x7fffffe, 0x3fffffe};
  for (int i = 0; i < 10; i++) out->v[i] = kTwoP[i] - in->v[i];
  check_bounds(*out, kLooseEven, kLooseOdd);
}

// ---- Radix-2^51 arithmetic for the X25519 ladder -----------------------------------------------

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe51 {
  uint64_t v[5];
};

void fe51_from_bytes(Fe51* h, const uint8_t s[32]) {
  uint64_t w[4];
  for (int i = 0; i < 4; i++) {
    w[i] = 0;
    for (int k = 7; k >= 0; k--) w[i] = (w[i] << 8) | s[8 * i + k];
  }
  w[3] &= (uint64_t{1} << 63) - 1;  // bit 255 is ignored
  h->v[0] = w[0] & kMask51;
  h->v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  h->v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  h->v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  h->v[4] = (w[3] >> 12) & kMask51;
}

void fe51_carry(Fe51* h) {
  for (int i = 0; i < 4; i++) {
    h->v[i + 1] += h->v[i] >> 51;
    h->v[i] &= kMask51;
  }
  h->v[0] += 19 * (h->v[4] >> 51);
  h->v[4] &= kMask51;
  h->v[1] += h->v[0] >> 51;
  h->v[0] &= kMask51;
}

void fe51_to_bytes(uint8_t s[32], const Fe51* f) {
  Fe51 h = *f;
  fe51_carry(&h);
  fe51_carry(&h);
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

void fe51_add(Fe51* h, const Fe51* f, const Fe51* g) {
  for (int i = 0; i < 5; i++) h->v[i] = f->v[i] + g->v[i];
}

void fe51_sub(Fe51* h, const Fe51* f, const Fe51* g) {
  // f + 4p - g keeps every limb positive.
  static constexpr uint64_t kFourP[5] = {0x1fffffffffffb4, 0x1ffffffffffffc, 0x1ffffffffffffc,
                                         0x1ffffffffffffc, 0x1ffffffffffffc};
  for (int i = 0; i < 5; i++) h->v[i] = f->v[i] + kFourP[i] - g->v[i];
  fe51_carry(h);
}

void fe51_mul(Fe51* h, const Fe51* f, const Fe51* g) {
  const uint64_t *a = f->v, *b = g->v;
  uint64_t b19[5];
  for (int i = 0; i < 5; i++) b19[i] = 19 * b[i];
  u128 r0 = (u128)a[0] * b[0] + (u128)a[1] * b19[4] + (u128)a[2] * b19[3] + (u128)a[3] * b19[2] +
            (u128)a[4] * b19[1];
  u128 r1 = (u128)a[0] * b[1] + (u128)a[1] * b[0] + (u128)a[2] * b19[4] + (u128)a[3] * b19[3] +
            (u128)a[4] * b19[2];
  u128 r2 = (u128)a[0] * b[2] + (u128)a[1] * b[1] + (u128)a[2] * b[0] + (u128)a[3] * b19[4] +
            (u128)a[4] * b19[3];
  u128 r3 = (u128)a[0] * b[3] + (u128)a[1] * b[2] + (u128)a[2] * b[1] + (u128)a[3] * b[0] +
            (u128)a[4] * b19[4];
  u128 r4 = (u128)a[0] * b[4] + (u128)a[1] * b[3] + (u128)a[2] * b[2] + (u128)a[3] * b[1] +
            (u128)a[4] * b[0];
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t c = static_cast<uint64_t>(r4 >> 51);
  h->v[0] = (static_cast<uint64_t>(r0) & kMask51) + 19 * c;
  h->v[1] = static_cast<uint64_t>(r1) & kMask51;
  h->v[2] = static_cast<uint64_t>(r2) & kMask51;
  h->v[3] = static_cast<uint64_t>(r3) & kMask51;
  h->v[4] = static_cast<uint64_t>(r4) & kMask51;
  h->v[1] += h->v[0] >> 51;
  h->v[0] &= kMask51;
}

void fe51_mul_small(Fe51* h, const Fe51* f, uint64_t k) {
  u128 c = 0;
  for (int i = 0; i < 5; i++) {
    u128 t = (u128)f->v[i] * k + c;
    h->v[i] = static_cast<uint64_t>(t) & kMask51;
    c = t >> 51;
  }
  h->v[0] += 19 * static_cast<uint64_t>(c);
  h->v[1] += h->v[0] >> 51;
  h->v[0] &= kMask51;
}

void fe51_cswap(Fe51* f, Fe51* g, uint64_t swap) {
  uint64_t mask = 0 - swap;
  for (int i = 0; i < 5; i++) {
    uint64_t x = mask & (f->v[i] ^ g->v[i]);
    f->v[i] ^= x;
    g->v[i] ^= x;
  }
}

void fe51_invert(Fe51* out, const Fe51* z) {
  // z^(p - 2) with p - 2 = 2^255 - 21: square-and-multiply over the fixed (public) exponent.
  Fe51 r, base = *z;
  std::memset(&r, 0, sizeof(r));
  r.v[0] = 1;
  for (int bit = 254; bit >= 0; bit--) {
    fe51_mul(&r, &r, &r);
    // 2^255 - 21 has every bit set except bits 2 and 4.
    if (bit != 2 && bit != 4) fe51_mul(&r, &r, &base);
  }
  *out = r;
}

// X25519(scalar, u) of RFC 7748 with the scalar clamped and bit 255 of u ignored.
void x25519_scalar_mult(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  uint8_t e[32];
  std::memcpy(e, scalar, 32);
  e[0] &= 248;
  e[31] &= 127;
  e[31] |= 64;
  Fe51 x1, x2, z2, x3, z3, a, aa, b, bb, ee, c, d, da, cb, t;
  fe51_from_bytes(&x1, point);
  std::memset(&x2, 0, sizeof(x2));
  x2.v[0] = 1;
  std::memset(&z2, 0, sizeof(z2));
  x3 = x1;
  std::memset(&z3, 0, sizeof(z3));
  z3.v[0] = 1;
  uint64_t swap = 0;
  for (int pos = 254; pos >= 0; pos--) {
    uint64_t bit = (e[pos / 8] >> (pos & 7)) & 1;
    swap ^= bit;
    fe51_cswap(&x2, &x3, swap);
    fe51_cswap(&z2, &z3, swap);
    swap = bit;
    fe51_add(&a, &x2, &z2);
    fe51_mul(&aa, &a, &a);
    fe51_sub(&b, &x2, &z2);
    fe51_mul(&bb, &b, &b);
    fe51_sub(&ee, &aa, &bb);
    fe51_add(&c, &x3, &z3);
    fe51_sub(&d, &x3, &z3);
    fe51_mul(&da, &d, &a);
    fe51_mul(&cb, &c, &b);
    fe51_add(&t, &da, &cb);
    fe51_mul(&x3, &t, &t);
    fe51_sub(&t, &da, &cb);
    fe51_mul(&t, &t, &t);
    fe51_mul(&z3, &x1, &t);
    fe51_mul(&x2, &aa, &bb);
    fe51_mul_small(&t, &ee, 121665);
    fe51_add(&t, &aa, &t);
    fe51_mul(&z2, &ee, &t);
  }
  fe51_cswap(&x2, &x3, swap);
  fe51_cswap(&z2, &z3, swap);
  fe51_invert(&z2, &z2);
  fe51_mul(&x2, &x2, &z2);
  fe51_to_bytes(out, &x2);
  cleanse(e, sizeof(e));
  for (Fe51* f : {&x1, &x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &ee, &c, &d, &da, &cb, &t}) {
    cleanse(f, sizeof(*f));
  }
}

void x25519_base_mult(uint8_t out[32], const uint8_t private_key[32]) {
  static const uint8_t kBasePoint[32] = {9};
  x25519_scalar_mult(out, private_key, kBasePoint);
}

}  // namespace

void curve25519_slide_recode(int8_t r[256], const uint8_t a[32]) {
  for (int i = 0; i < 256; i++) r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; i++) {
    if (r[i] == 0) continue;
    for (int b = 1; b <= 4 && i + b < 256; b++) {
      if (r[i + b] == 0) continue;
      if (r[i] + (1 << b) <= 15) {
        r[i] = static_cast<int8_t>(r[i] + (1 << b));
        r[i + b] = 0;
      } else {
        r[i] = static_cast<int8_t>(r[i] - (1 << b));
        for (int k = i + b; k < 256; k++) {
          if (r[k] == 0) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      }
    }
  }
}

void curve25519_base_table_select(Curve25519PrecompPoint* t, int row, int8_t b) {
  std::memset(t, 0, sizeof(*t));
  t->y_plus_x.v[0] = 1;
  t->y_minus_x.v[0] = 1;
  uint32_t negative = static_cast<uint32_t>(static_cast<int32_t>(b)) >> 31;
  uint8_t babs =
      static_cast<uint8_t>(b - static_cast<int8_t>(2 * (b & -static_cast<int8_t>(negative))));
  for (uint32_t j = 1; j <= 8; j++) {
    uint32_t eq = ((static_cast<uint32_t>(babs) ^ j) - 1) >> 31;
    const Curve25519PrecompPoint& e = curve25519_base_table[row][j - 1];
    fe_cmov(&t->y_plus_x, &e.y_plus_x, eq);
    fe_cmov(&t->y_minus_x, &e.y_minus_x, eq);
    fe_cmov(&t->two_d_xy, &e.two_d_xy, eq);
  }
  Curve25519PrecompPoint minus;
  minus.y_plus_x = t->y_minus_x;
  minus.y_minus_x = t->y_plus_x;
  Curve25519FieldElement carried;
  fe_carry(&carried, &t->two_d_xy);
  fe_neg(&minus.two_d_xy, &carried);
  fe_cmov(&t->y_plus_x, &minus.y_plus_x, negative);
  fe_cmov(&t->y_minus_x, &minus.y_minus_x, negative);
  fe_cmov(&t->two_d_xy, &minus.two_d_xy, negative);
}

int x25519_shared(uint8_t out[32], const uint8_t private_key[32], const uint8_t peer[32]) {
  static const uint8_t kZeros[32] = {0};
  x25519_scalar_mult(out, private_key, peer);
  return mem_ct_compare(out, kZeros, 32) != 0;
}

void x25519_keypair(uint8_t public_value[32], uint8_t private_key[32]) {
  static const uint8_t kZeroInput[32] = {0};
  rand_bytes_with_additional(private_key, 32, kZeroInput, 0);
  // The stored key carries the bits clamping forces the other way; every use clamps a copy.
  private_key[31] = static_cast<uint8_t>((private_key[31] & 0x3f) | 0x80);
  private_key[0] |= 7;
  x25519_base_mult(public_value, private_key);
}

void x25519_public_from_private(uint8_t public_value[32], const uint8_t private_key[32]) {
  x25519_base_mult(public_value, private_key);
}

}  // namespace crypto

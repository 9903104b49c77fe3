// X25519 (RFC 7748): the Montgomery ladder for peer values and the fixed-base route through the
// Edwards table for public values.
#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/curve25519/internal/edwards25519.h"
#include "crypto/rand/rand.h"

namespace crypto {

namespace {

using namespace fe25519;

void clamp(uint8_t e[32]) {
  e[0] &= 248;
  e[31] &= 127;
  e[31] |= 64;
}

}  // namespace

void x25519_ladder(uint8_t out[32], const uint8_t scalar[32], const uint8_t peer_u[32]) {
  uint8_t e[32];
  std::memcpy(e, scalar, 32);
  clamp(e);
  Fe x1, x2, z2, x3, z3, t0, t1, d2, d3, s2, s3;
  from_bytes(&x1, peer_u);
  // x1 is a factor of one product in every step: its limbs times 19 are formed once.
  uint64_t x1_19[5];
  for (int i = 0; i < 5; i++) x1_19[i] = 19 * x1.v[i];
  one(&x2);
  zero(&z2);
  x3 = x1;
  one(&z3);
  uint64_t swap = 0;
  for (int pos = 254; pos >= 0; pos--) {
    const uint64_t b = (e[pos / 8] >> (pos & 7)) & 1;
    // The step after swapping (x2, z2) with (x3, z3) when swap ^ b is 1. Its sums and differences
    // are formed on the unswapped pairs: the differential addition (da + cb and da - cb, squared)
    // comes out the same either way round, so only the pair to be doubled is chosen, by mask.
    // Differences feed multiplications only, so they skip the carry (sub_loose).
    // Each product and square runs whole between op_boundary marks: fewer spills than when the
    // compiler interleaves them.
    sub_loose(&d3, &x3, &z3);
    sub_loose(&d2, &x2, &z2);
    add(&s2, &x2, &z2);
    add(&s3, &x3, &z3);
    select(&t1, &d2, &d3, swap ^ b);
    select(&x2, &s2, &s3, swap ^ b);
    swap = b;
    op_boundary();
    mul(&z3, &d3, &s2);
    op_boundary();
    mul(&z2, &s3, &d2);
    op_boundary();
    sqr(&t0, &t1);
    op_boundary();
    sqr(&t1, &x2);
    op_boundary();
    add(&x3, &z3, &z2);
    op_boundary();
    sub_loose(&z2, &z3, &z2);
    op_boundary();
    mul(&x2, &t1, &t0);
    op_boundary();
    sub_loose(&t1, &t1, &t0);
    op_boundary();
    sqr(&z2, &z2);
    op_boundary();
    mul_small_add(&t0, &t0, &t1, 121666);  // t0 + 121666 t1 in one pass
    op_boundary();
    sqr(&x3, &x3);
    op_boundary();
    mul_19(&z3, &z2, &x1, x1_19);
    op_boundary();
    mul(&z2, &t1, &t0);
  }
  cswap(&x2, &x3, swap);
  cswap(&z2, &z3, swap);
  invert(&z2, &z2);
  mul(&x2, &x2, &z2);
  to_bytes(out, &x2);
  mem_cleanse(e, sizeof(e));
  for (Fe* f : {&x1, &x2, &z2, &x3, &z3, &t0, &t1, &d2, &d3, &s2, &s3}) mem_cleanse(f, sizeof(*f));
  mem_cleanse(x1_19, sizeof(x1_19));
}

void x25519_public_from_edwards(uint8_t out_public[32], const uint8_t private_key[32]) {
  uint8_t e[32];
  std::memcpy(e, private_key, 32);
  clamp(e);
  ed25519_internal::P3 A;
  ed25519_internal::base_mult(&A, e);
  // u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y).
  Fe zplusy, zminusy, zminusy_inv;
  add(&zplusy, &A.Z, &A.Y);
  sub(&zminusy, &A.Z, &A.Y);
  invert(&zminusy_inv, &zminusy);
  mul(&zplusy, &zplusy, &zminusy_inv);
  to_bytes(out_public, &zplusy);
  mem_cleanse(e, sizeof(e));
  mem_cleanse(&A, sizeof(A));
  mem_cleanse(&zplusy, sizeof(zplusy));
  mem_cleanse(&zminusy, sizeof(zminusy));
  mem_cleanse(&zminusy_inv, sizeof(zminusy_inv));
}

int x25519_compute_shared(uint8_t out[32], const uint8_t private_key[32], const uint8_t peer[32]) {
  static const uint8_t kZeros[32] = {0};
  x25519_ladder(out, private_key, peer);
  return mem_ct_compare(out, kZeros, 32) != 0;
}

void x25519_generate_key_pair(uint8_t out_public[32], uint8_t out_private[32]) {
  // The plain request of rand_bytes: the zero caller input is not mixed in.
  static const uint8_t kZeros[32] = {0};
  rand_bytes_with_additional(out_private, 32, kZeros, 0);
  // The stored key carries the bits clamping forces the other way; every use clamps a copy.
  out_private[0] |= 7;
  out_private[31] = static_cast<uint8_t>((out_private[31] & 0x3f) | 0x80);
  x25519_public_from_edwards(out_public, out_private);
}

void x25519_derive_public(uint8_t out_public[32], const uint8_t private_key[32]) {
  x25519_public_from_edwards(out_public, private_key);
}

// Width-5 non-adjacent form (odd digits in -15 .. 15) of a public 256-bit scalar.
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

}  // namespace crypto

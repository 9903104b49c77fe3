// Scalars modulo the Edwards25519 order L in signed radix-2^21 limbs: 2^252 = -delta (mod L) with
// delta = L - 2^252, and -delta in this radix is the six limbs 666643, 470296, 654183, -997805,
// 136657, -683901, so a limb of weight 2^(21 (k + 12)) folds into limbs k .. k + 5. Constant
// time: no branch or memory index depends on a value.
#include <cstdint>

#include "crypto/curve25519/internal/edwards25519.h"

namespace crypto::ed25519_internal {

namespace {

int64_t load3(const uint8_t* in) {
  return static_cast<int64_t>(in[0]) | (static_cast<int64_t>(in[1]) << 8) |
         (static_cast<int64_t>(in[2]) << 16);
}
int64_t load4(const uint8_t* in) { return load3(in) | (static_cast<int64_t>(in[3]) << 24); }

constexpr int64_t kMask21 = (int64_t{1} << 21) - 1;

// Adds limb k's value times -delta into limbs k - 12 .. k - 7, then clears limb k.
inline void fold(int64_t* s, int k) {
  const int64_t v = s[k];
  s[k - 12] += v * 666643;
  s[k - 11] += v * 470296;
  s[k - 10] += v * 654183;
  s[k - 9] -= v * 997805;
  s[k - 8] += v * 136657;
  s[k - 7] -= v * 683901;
  s[k] = 0;
}

// Rounded carry from limb i into limb i + 1 (limb i ends in [-2^20, 2^20)).
inline void carry_round(int64_t* s, int i) {
  const int64_t c = (s[i] + (int64_t{1} << 20)) >> 21;
  s[i + 1] += c;
  s[i] -= c * (int64_t{1} << 21);
}
// Floor carry (limb i ends in [0, 2^21)).
inline void carry_floor(int64_t* s, int i) {
  const int64_t c = s[i] >> 21;
  s[i + 1] += c;
  s[i] -= c * (int64_t{1} << 21);
}

// Reduces limbs 0 .. 23 (limb 23 possibly set) and packs the canonical result.
void reduce_limbs(int64_t* s, uint8_t out[32]) {
  for (int k = 23; k >= 18; k--) fold(s, k);
  for (int i = 6; i <= 16; i += 2) carry_round(s, i);
  for (int i = 7; i <= 15; i += 2) carry_round(s, i);
  for (int k = 17; k >= 12; k--) fold(s, k);
  for (int i = 0; i <= 10; i += 2) carry_round(s, i);
  for (int i = 1; i <= 11; i += 2) carry_round(s, i);
  fold(s, 12);
  for (int i = 0; i <= 11; i++) carry_floor(s, i);
  fold(s, 12);
  for (int i = 0; i <= 10; i++) carry_floor(s, i);
  // Pack limbs 0 .. 11 (limb k at bit 21 k; limbs do not overlap, so OR is exact).
  uint8_t bytes[36] = {0};
  for (int k = 0; k < 12; k++) {
    const int bit = 21 * k;
    const uint64_t w = static_cast<uint64_t>(s[k]) << (bit % 8);
    for (int j = 0; j < 4; j++) bytes[bit / 8 + j] |= static_cast<uint8_t>(w >> (8 * j));
  }
  for (int i = 0; i < 32; i++) out[i] = bytes[i];
}

void split32(int64_t* l, const uint8_t* a) {
  for (int k = 0; k < 11; k++) {
    const int bit = 21 * k;
    l[k] = (load4(a + bit / 8) >> (bit % 8)) & kMask21;
  }
  l[11] = load4(a + 28) >> 7;  // bits 231 .. 255
}

}  // namespace

void scalar_reduce(uint8_t s[64]) {
  int64_t l[24];
  for (int k = 0; k < 23; k++) {
    const int bit = 21 * k;
    l[k] = (load4(s + bit / 8) >> (bit % 8)) & kMask21;
  }
  l[23] = load4(s + 60) >> 3;  // bits 483 .. 511
  reduce_limbs(l, s);
}

void scalar_mul_add(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
                    const uint8_t c[32]) {
  int64_t x[12], y[12], z[12], s[24];
  split32(x, a);
  split32(y, b);
  split32(z, c);
  for (int k = 0; k < 24; k++) s[k] = k < 12 ? z[k] : 0;
  for (int i = 0; i < 12; i++) {
    for (int j = 0; j < 12; j++) s[i + j] += x[i] * y[j];
  }
  for (int i = 0; i <= 22; i += 2) carry_round(s, i);
  for (int i = 1; i <= 21; i += 2) carry_round(s, i);
  reduce_limbs(s, out);
}

}  // namespace crypto::ed25519_internal

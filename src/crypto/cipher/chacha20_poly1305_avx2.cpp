// Stitched ChaCha20-Poly1305, AVX2 form (AVX2 and BMI2: word 2 bits 5 and 8): eight ChaCha20
// blocks per pass with the Poly1305 blocks of the ciphertext hashed between the double rounds.
// With AVX-512F and AVX-512VL (word 2 bits 16, 31) the same form is built with EVEX encodings.

#include <immintrin.h>

#include <cstring>

#include "crypto/chacha/chacha.h"
#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/chacha/internal/chacha_zmm_inl.h"
#include "crypto/cipher/internal/c20p1305_impl.h"
#include "crypto/core/cpu.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/poly1305/internal/poly1305_64_inl.h"

namespace crypto {

namespace c20p1305_ymm_avx2 {
using namespace chacha_simd;
#define FORM_TARGET CRYPTO_TARGET("avx2,bmi2")
#define CHACHA_YMM_TARGET CRYPTO_TARGET("avx2,bmi2")
#define CHACHA_YMM_ROTL(x, n) _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n))
#include "crypto/cipher/internal/c20p1305_avx2_form.inc"
#undef FORM_TARGET
#undef CHACHA_YMM_TARGET
#undef CHACHA_YMM_ROTL
}  // namespace c20p1305_ymm_avx2

namespace c20p1305_ymm_avx512 {
using namespace chacha_simd;
#define FORM_TARGET CRYPTO_TARGET("avx2,bmi2,avx512f,avx512vl")
#define CHACHA_YMM_TARGET CRYPTO_TARGET("avx2,bmi2,avx512f,avx512vl")
#define CHACHA_YMM_ROTL(x, n) _mm256_rol_epi32(x, n)
#include "crypto/cipher/internal/c20p1305_avx2_form.inc"
#undef FORM_TARGET
#undef CHACHA_YMM_TARGET
#undef CHACHA_YMM_ROTL
}  // namespace c20p1305_ymm_avx512

// Sixteen blocks a pass on 512-bit vectors, for messages long enough to fill them.
namespace c20p1305_zmm {
using Vec = __m512i;
constexpr std::size_t kBlocks = 16;
#define FORM_TARGET CHACHA_ZMM_TARGET

FORM_TARGET inline void setup(Vec input[16], const std::uint8_t key[32],
                              const std::uint8_t cb[16]) {
  chacha_zmm::setup16(input, key, cb);
}
FORM_TARGET inline void advance(Vec input[16]) { chacha_zmm::advance16(input); }

FORM_TARGET void keystream_hash(const Vec input[16], std::uint8_t* ks, poly64::State* p,
                                const std::uint8_t* pending, std::size_t n) {
  if (!p) {
    chacha_zmm::keystream16(input, ks, [] {});
    return;
  }
  // One Poly1305 block after each quarter round (64 blocks fit in the 80 slots); the state stays
  // in registers.
  poly64::State st = *p;
  std::size_t done = 0;
  chacha_zmm::keystream16(input, ks, [&] {
    if (done < n) {
      poly64::blocks(&st, pending + 16 * done, 1);
      ++done;
    }
  });
  poly64::blocks(&st, pending + 16 * done, n - done);
  *p = st;
}

#include "crypto/cipher/internal/c20p1305_stitched_body.inc"
#undef FORM_TARGET
}  // namespace c20p1305_zmm

// Sixteen key-stream blocks a pass and Poly1305 on eight lanes, one after the other: long
// messages are hashed eight blocks per step with the accumulator split across the lanes of
// radix-2^26 vectors, which is several times faster than the one-block-at-a-time hash the
// stitched forms interleave with the rounds.
namespace c20p1305_zmm_split {
#define FORM_TARGET CHACHA_ZMM_TARGET

constexpr std::uint64_t kMask26 = 0x3ffffff;

// a * b modulo 2^130 - 5 in radix 2^26, limbs carried below 2^26 (the second limb may exceed it
// by a few bits).
inline void mul26(std::uint64_t out[5], const std::uint64_t a[5], const std::uint64_t b[5]) {
  const std::uint64_t s1 = 5 * b[1], s2 = 5 * b[2], s3 = 5 * b[3], s4 = 5 * b[4];
  std::uint64_t d0 = a[0] * b[0] + a[1] * s4 + a[2] * s3 + a[3] * s2 + a[4] * s1;
  std::uint64_t d1 = a[0] * b[1] + a[1] * b[0] + a[2] * s4 + a[3] * s3 + a[4] * s2;
  std::uint64_t d2 = a[0] * b[2] + a[1] * b[1] + a[2] * b[0] + a[3] * s4 + a[4] * s3;
  std::uint64_t d3 = a[0] * b[3] + a[1] * b[2] + a[2] * b[1] + a[3] * b[0] + a[4] * s4;
  std::uint64_t d4 = a[0] * b[4] + a[1] * b[3] + a[2] * b[2] + a[3] * b[1] + a[4] * b[0];
  d1 += d0 >> 26;
  d2 += d1 >> 26;
  d3 += d2 >> 26;
  d4 += d3 >> 26;
  std::uint64_t h0 = (d0 & kMask26) + 5 * (d4 >> 26);
  out[1] = (d1 & kMask26) + (h0 >> 26);
  out[0] = h0 & kMask26;
  out[2] = d2 & kMask26;
  out[3] = d3 & kMask26;
  out[4] = d4 & kMask26;
}

// r^8 in every lane for the running steps, and per lane the power that lines its blocks up for
// the last step (lane p holds blocks 0,4,1,5,2,6,3,7 of each group of eight, in that order).
struct Powers {
  __m512i r[5], s[5];    // r^8; s = 5 r
  __m512i fr[5], fs[5];  // r^8, r^4, r^7, r^3, r^6, r^2, r^5, r^1
};

FORM_TARGET void make_powers(Powers* pw, const poly64::State& p) {
  std::uint64_t pow[9][5];
  pow[1][0] = p.r0 & kMask26;
  pow[1][1] = (p.r0 >> 26) & kMask26;
  pow[1][2] = ((p.r0 >> 52) | (p.r1 << 12)) & kMask26;
  pow[1][3] = (p.r1 >> 14) & kMask26;
  pow[1][4] = p.r1 >> 40;
  for (int e = 2; e <= 8; e++) mul26(pow[e], pow[e - 1], pow[1]);
  static const int kLanePower[8] = {8, 4, 7, 3, 6, 2, 5, 1};
  for (int i = 0; i < 5; i++) {
    pw->r[i] = _mm512_set1_epi64(std::int64_t(pow[8][i]));
    pw->s[i] = _mm512_set1_epi64(std::int64_t(5 * pow[8][i]));
    alignas(64) std::uint64_t lanes[8], lanes5[8];
    for (int l = 0; l < 8; l++) {
      lanes[l] = pow[kLanePower[l]][i];
      lanes5[l] = 5 * lanes[l];
    }
    pw->fr[i] = _mm512_load_si512(lanes);
    pw->fs[i] = _mm512_load_si512(lanes5);
    mem_cleanse(lanes, sizeof lanes);
    mem_cleanse(lanes5, sizeof lanes5);
  }
  mem_cleanse(pow, sizeof pow);
}

// h = h * (r, s) lane by lane, carried back below 2^26 per limb (the second limb a little more).
FORM_TARGET __attribute__((always_inline)) inline void mul_lanes(__m512i h[5], const __m512i r[5],
                                                                 const __m512i s[5]) {
#define MUL(a, b) _mm512_mul_epu32(a, b)
#define ADD(a, b) _mm512_add_epi64(a, b)
  __m512i d0 =
      ADD(ADD(ADD(MUL(h[0], r[0]), MUL(h[1], s[4])), ADD(MUL(h[2], s[3]), MUL(h[3], s[2]))),
          MUL(h[4], s[1]));
  __m512i d1 =
      ADD(ADD(ADD(MUL(h[0], r[1]), MUL(h[1], r[0])), ADD(MUL(h[2], s[4]), MUL(h[3], s[3]))),
          MUL(h[4], s[2]));
  __m512i d2 =
      ADD(ADD(ADD(MUL(h[0], r[2]), MUL(h[1], r[1])), ADD(MUL(h[2], r[0]), MUL(h[3], s[4]))),
          MUL(h[4], s[3]));
  __m512i d3 =
      ADD(ADD(ADD(MUL(h[0], r[3]), MUL(h[1], r[2])), ADD(MUL(h[2], r[1]), MUL(h[3], r[0]))),
          MUL(h[4], s[4]));
  __m512i d4 =
      ADD(ADD(ADD(MUL(h[0], r[4]), MUL(h[1], r[3])), ADD(MUL(h[2], r[2]), MUL(h[3], r[1]))),
          MUL(h[4], r[0]));
  // Two carry chains side by side (d0 -> d1 -> d2 -> d3 and d3 -> d4 -> d0 -> d1) keep the
  // dependency path short; every limb ends below 2^26 plus a few bits.
  const __m512i mask = _mm512_set1_epi64(kMask26);
  __m512i c0 = _mm512_srli_epi64(d0, 26), c3 = _mm512_srli_epi64(d3, 26);
  d0 = _mm512_and_si512(d0, mask);
  d3 = _mm512_and_si512(d3, mask);
  d1 = ADD(d1, c0);
  d4 = ADD(d4, c3);
  __m512i c1 = _mm512_srli_epi64(d1, 26), c4 = _mm512_srli_epi64(d4, 26);
  d1 = _mm512_and_si512(d1, mask);
  d4 = _mm512_and_si512(d4, mask);
  d2 = ADD(d2, c1);
  d0 = ADD(d0, ADD(c4, _mm512_slli_epi64(c4, 2)));
  __m512i c2 = _mm512_srli_epi64(d2, 26);
  c0 = _mm512_srli_epi64(d0, 26);
  h[2] = _mm512_and_si512(d2, mask);
  h[0] = _mm512_and_si512(d0, mask);
  d3 = ADD(d3, c2);
  h[1] = ADD(d1, c0);
  c3 = _mm512_srli_epi64(d3, 26);
  h[3] = _mm512_and_si512(d3, mask);
  h[4] = ADD(d4, c3);
#undef MUL
#undef ADD
}

// Absorbs `groups` groups of eight whole blocks into `p` (whose partial block is empty).
FORM_TARGET void blocks8(poly64::State* p, const Powers& pw, const std::uint8_t* in,
                         std::size_t groups) {
  const __m512i mask = _mm512_set1_epi64(kMask26);
  const __m512i hibit = _mm512_set1_epi64(1 << 24);
  // The accumulator starts in lane 0, which holds block 0 of the first group.
  const std::uint64_t h0 = p->h0, h1 = p->h1, h2 = p->h2;
  __m512i h[5];
  h[0] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t(h0 & kMask26));
  h[1] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t((h0 >> 26) & kMask26));
  h[2] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t(((h0 >> 52) | (h1 << 12)) & kMask26));
  h[3] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t((h1 >> 14) & kMask26));
  h[4] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t((h1 >> 40) | (h2 << 24)));
  for (std::size_t g = 0; g < groups; g++, in += 128) {
    const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 64);
    const __m512i lo = _mm512_unpacklo_epi64(a, b), hi = _mm512_unpackhi_epi64(a, b);
    h[0] = _mm512_add_epi64(h[0], _mm512_and_si512(lo, mask));
    h[1] = _mm512_add_epi64(h[1], _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask));
    h[2] = _mm512_add_epi64(
        h[2], _mm512_and_si512(
                  _mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask));
    h[3] = _mm512_add_epi64(h[3], _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask));
    h[4] = _mm512_add_epi64(h[4], _mm512_or_si512(_mm512_srli_epi64(hi, 40), hibit));
    if (g + 1 < groups) {
      mul_lanes(h, pw.r, pw.s);
    } else {
      mul_lanes(h, pw.fr, pw.fs);
    }
  }
  // Sum the lanes, carry, and return to radix 2^64.
  std::uint64_t l[5];
  for (int i = 0; i < 5; i++) l[i] = std::uint64_t(_mm512_reduce_add_epi64(h[i]));
  l[1] += l[0] >> 26;
  l[0] &= kMask26;
  l[2] += l[1] >> 26;
  l[1] &= kMask26;
  l[3] += l[2] >> 26;
  l[2] &= kMask26;
  l[4] += l[3] >> 26;
  l[3] &= kMask26;
  l[0] += 5 * (l[4] >> 26);
  l[4] &= kMask26;
  l[1] += l[0] >> 26;
  l[0] &= kMask26;
  const poly64::u128 low = poly64::u128(l[0]) + (poly64::u128(l[1]) << 26) +
                           (poly64::u128(l[2]) << 52) + (poly64::u128(l[3]) << 78);
  const poly64::u128 sum = low + (poly64::u128(l[4] & 0xffffff) << 104);
  p->h0 = std::uint64_t(sum);
  p->h1 = std::uint64_t(sum >> 64);
  p->h2 = (l[4] >> 24) + (sum < low ? 1 : 0);
  mem_cleanse(l, sizeof l);
  for (auto& v : h) v = _mm512_setzero_si512();
}

// The same hash with AVX-512 IFMA (word 2 bit 21): radix 2^44 (limbs of 44, 44 and 42 bits), so a
// product of two accumulators takes nine 52-bit multiply-adds for each half of the 104-bit
// products instead of twenty-five 32-bit multiplies. Two sets of eight lanes take sixteen blocks a
// step, so one set's multiplies overlap the other's carries.
#define IFMA_TARGET CRYPTO_TARGET("avx512f,avx512vl,avx2,bmi2,avx512ifma")

constexpr std::uint64_t kMask44 = (std::uint64_t{1} << 44) - 1;
constexpr std::uint64_t kMask42 = (std::uint64_t{1} << 42) - 1;

// a * b modulo 2^130 - 5 in radix 2^44; limbs end below 2^44, 2^44 + 2^13 and 2^42.
inline void mul44(std::uint64_t out[3], const std::uint64_t a[3], const std::uint64_t b[3]) {
  using poly64::u128;
  // 2^132 = 4 * 2^130 is 20 modulo p.
  const std::uint64_t s1 = 20 * b[1], s2 = 20 * b[2];
  const u128 d0 = u128(a[0]) * b[0] + u128(a[1]) * s2 + u128(a[2]) * s1;
  u128 d1 = u128(a[0]) * b[1] + u128(a[1]) * b[0] + u128(a[2]) * s2;
  u128 d2 = u128(a[0]) * b[2] + u128(a[1]) * b[1] + u128(a[2]) * b[0];
  d1 += std::uint64_t(d0 >> 44);
  d2 += std::uint64_t(d1 >> 44);
  const std::uint64_t h0 = (std::uint64_t(d0) & kMask44) + 5 * std::uint64_t(d2 >> 42);
  out[0] = h0 & kMask44;
  out[1] = (std::uint64_t(d1) & kMask44) + (h0 >> 44);
  out[2] = std::uint64_t(d2) & kMask42;
}

// r^16 in every lane for the running steps; for the last step set A (blocks 0-7 of a group of
// sixteen, lanes in the order 0,4,1,5,2,6,3,7) takes r^16 ... r^9 and set B (blocks 8-15) r^8 ...
// r^1. s = 20 r for limbs 1 and 2 (limb 0 of s is unused).
struct Powers44 {
  __m512i r[3], s[3];
  __m512i fa_r[3], fa_s[3], fb_r[3], fb_s[3];
};

IFMA_TARGET void make_powers44(Powers44* pw, const poly64::State& p) {
  std::uint64_t pow[17][3];
  pow[1][0] = p.r0 & kMask44;
  pow[1][1] = ((p.r0 >> 44) | (p.r1 << 20)) & kMask44;
  pow[1][2] = p.r1 >> 24;
  // r^2 and r^4 by squaring, then r^5..r^8 and r^9..r^16 from independent products, so the
  // fifteen products do not form one chain.
  mul44(pow[2], pow[1], pow[1]);
  mul44(pow[3], pow[2], pow[1]);
  mul44(pow[4], pow[2], pow[2]);
  for (int e = 5; e <= 8; e++) mul44(pow[e], pow[4], pow[e - 4]);
  for (int e = 9; e <= 16; e++) mul44(pow[e], pow[8], pow[e - 8]);
  static const int kLanePower[8] = {8, 4, 7, 3, 6, 2, 5, 1};
  for (int i = 0; i < 3; i++) {
    pw->r[i] = _mm512_set1_epi64(std::int64_t(pow[16][i]));
    pw->s[i] = _mm512_set1_epi64(std::int64_t(20 * pow[16][i]));
    alignas(64) std::uint64_t a[8], a20[8], b[8], b20[8];
    for (int l = 0; l < 8; l++) {
      a[l] = pow[kLanePower[l] + 8][i];
      a20[l] = 20 * a[l];
      b[l] = pow[kLanePower[l]][i];
      b20[l] = 20 * b[l];
    }
    pw->fa_r[i] = _mm512_load_si512(a);
    pw->fa_s[i] = _mm512_load_si512(a20);
    pw->fb_r[i] = _mm512_load_si512(b);
    pw->fb_s[i] = _mm512_load_si512(b20);
    mem_cleanse(a, sizeof a);
    mem_cleanse(a20, sizeof a20);
    mem_cleanse(b, sizeof b);
    mem_cleanse(b20, sizeof b20);
  }
  mem_cleanse(pow, sizeof pow);
}

// h = h * (r, s) lane by lane, carried back to limbs below 2^44, 2^44 + 2^13 and 2^42. Each
// limb's products are summed as low halves (at the limb) and high halves (52 bits up, that is 8
// bits into the next limb; from the top limb 2^140 = 2^10 * 2^130, which is 5 * 2^10).
IFMA_TARGET __attribute__((always_inline)) inline void mul_lanes44(__m512i h[3], const __m512i r[3],
                                                                   const __m512i s[3]) {
  const __m512i z = _mm512_setzero_si512();
  __m512i l0 = _mm512_madd52lo_epu64(z, h[0], r[0]);
  __m512i l1 = _mm512_madd52lo_epu64(z, h[0], r[1]);
  __m512i l2 = _mm512_madd52lo_epu64(z, h[0], r[2]);
  __m512i u0 = _mm512_madd52hi_epu64(z, h[0], r[0]);
  __m512i u1 = _mm512_madd52hi_epu64(z, h[0], r[1]);
  __m512i u2 = _mm512_madd52hi_epu64(z, h[0], r[2]);
  l0 = _mm512_madd52lo_epu64(l0, h[1], s[2]);
  l1 = _mm512_madd52lo_epu64(l1, h[1], r[0]);
  l2 = _mm512_madd52lo_epu64(l2, h[1], r[1]);
  u0 = _mm512_madd52hi_epu64(u0, h[1], s[2]);
  u1 = _mm512_madd52hi_epu64(u1, h[1], r[0]);
  u2 = _mm512_madd52hi_epu64(u2, h[1], r[1]);
  l0 = _mm512_madd52lo_epu64(l0, h[2], s[1]);
  l1 = _mm512_madd52lo_epu64(l1, h[2], s[2]);
  l2 = _mm512_madd52lo_epu64(l2, h[2], r[0]);
  u0 = _mm512_madd52hi_epu64(u0, h[2], s[1]);
  u1 = _mm512_madd52hi_epu64(u1, h[2], s[2]);
  u2 = _mm512_madd52hi_epu64(u2, h[2], r[0]);
  __m512i d0 =
      _mm512_add_epi64(l0, _mm512_add_epi64(_mm512_slli_epi64(u2, 10), _mm512_slli_epi64(u2, 12)));
  __m512i d1 = _mm512_add_epi64(l1, _mm512_slli_epi64(u0, 8));
  __m512i d2 = _mm512_add_epi64(l2, _mm512_slli_epi64(u1, 8));
  const __m512i m44 = _mm512_set1_epi64(kMask44), m42 = _mm512_set1_epi64(kMask42);
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
  d0 = _mm512_and_si512(d0, m44);
  d2 = _mm512_add_epi64(d2, _mm512_srli_epi64(d1, 44));
  d1 = _mm512_and_si512(d1, m44);
  const __m512i c2 = _mm512_srli_epi64(d2, 42);
  h[2] = _mm512_and_si512(d2, m42);
  d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c2, _mm512_slli_epi64(c2, 2)));
  h[1] = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
  h[0] = _mm512_and_si512(d0, m44);
}

// Adds eight blocks (128 bytes, lanes in the order 0,4,1,5,2,6,3,7) with their 2^128 bits.
IFMA_TARGET __attribute__((always_inline)) inline void add_blocks44(__m512i h[3],
                                                                    const std::uint8_t* in) {
  const __m512i m44 = _mm512_set1_epi64(kMask44);
  const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 64);
  const __m512i lo = _mm512_unpacklo_epi64(a, b), hi = _mm512_unpackhi_epi64(a, b);
  h[0] = _mm512_add_epi64(h[0], _mm512_and_si512(lo, m44));
  h[1] = _mm512_add_epi64(
      h[1],
      _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44));
  h[2] = _mm512_add_epi64(
      h[2], _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(std::int64_t{1} << 40)));
}

// Absorbs `steps` groups of sixteen whole blocks into `p` (whose partial block is empty).
IFMA_TARGET void blocks16_ifma(poly64::State* p, const Powers44& pw, const std::uint8_t* in,
                               std::size_t steps) {
  // The accumulator starts in lane 0 of set A, which holds block 0 of the first group.
  __m512i a[3], b[3];
  a[0] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t(p->h0 & kMask44));
  a[1] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0,
                          std::int64_t(((p->h0 >> 44) | (p->h1 << 20)) & kMask44));
  a[2] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t((p->h1 >> 24) | (p->h2 << 40)));
  for (auto& v : b) v = _mm512_setzero_si512();
  for (std::size_t g = 0; g < steps; g++, in += 256) {
    add_blocks44(a, in);
    add_blocks44(b, in + 128);
    if (g + 1 < steps) {
      mul_lanes44(a, pw.r, pw.s);
      mul_lanes44(b, pw.r, pw.s);
    } else {
      mul_lanes44(a, pw.fa_r, pw.fa_s);
      mul_lanes44(b, pw.fb_r, pw.fb_s);
    }
  }
  // Sum the lanes (each limb below 2^45), carry, and return to radix 2^64.
  std::uint64_t l[3];
  for (int i = 0; i < 3; i++)
    l[i] = std::uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(a[i], b[i])));
  l[1] += l[0] >> 44;
  l[0] &= kMask44;
  l[2] += l[1] >> 44;
  l[1] &= kMask44;
  l[0] += 5 * (l[2] >> 42);
  l[2] &= kMask42;
  l[1] += l[0] >> 44;
  l[0] &= kMask44;
  const poly64::u128 low = poly64::u128(l[0]) + (poly64::u128(l[1]) << 44);
  const poly64::u128 sum = low + (poly64::u128(l[2] & ((std::uint64_t{1} << 40) - 1)) << 88);
  p->h0 = std::uint64_t(sum);
  p->h1 = std::uint64_t(sum >> 64);
  p->h2 = (l[2] >> 40) + (sum < low ? 1 : 0);
  mem_cleanse(l, sizeof l);
  for (auto& v : a) v = _mm512_setzero_si512();
  for (auto& v : b) v = _mm512_setzero_si512();
}

bool has_ifma() { return cpu_caps().words[2] & cpu_bit::kAvx512ifma; }

// With IFMA, hashes the whole groups of sixteen blocks of `len` bytes and returns how many
// bytes it took (0 without IFMA or when there is no whole group).
std::size_t hash_ifma(poly64::State* p, const std::uint8_t* in, std::size_t len) {
  const std::size_t steps = len / 256;
  if (steps == 0 || !has_ifma()) return 0;
  Powers44 pw;
  make_powers44(&pw, *p);
  blocks16_ifma(p, pw, in, steps);
  mem_cleanse(&pw, sizeof pw);
  return 256 * steps;
}

// Hashes `len` bytes: groups of sixteen blocks on the IFMA lanes where the processor has them,
// else groups of eight on the radix-2^26 lanes, the rest one block at a time.
FORM_TARGET void hash_long(poly64::State* p, const std::uint8_t* in, std::size_t len) {
  const std::size_t done = hash_ifma(p, in, len);
  in += done;
  len -= done;
  const std::size_t groups = len / 128;
  if (groups >= 2) {
    Powers pw;
    make_powers(&pw, *p);
    blocks8(p, pw, in, groups);
    mem_cleanse(&pw, sizeof pw);
    in += 128 * groups;
    len -= 128 * groups;
  }
  poly64::update(p, in, len);
}

FORM_TARGET void xor_bytes(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks,
                           std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    _mm512_storeu_si512(out + i,
                        _mm512_xor_si512(_mm512_loadu_si512(in + i), _mm512_loadu_si512(ks + i)));
  }
  for (; i < n; i++) out[i] = in[i] ^ ks[i];
}

// 1024 bytes of `in` XORed with sixteen key-stream blocks straight into `out`: the key stream
// never goes through memory. Same block order as chacha_zmm::keystream16.
FORM_TARGET void crypt16(const __m512i input[16], std::uint8_t* out, const std::uint8_t* in) {
  __m512i x[16];
  for (int i = 0; i < 16; i++) x[i] = input[i];
  // Two double rounds a pass: with one, the loop ends every double round with sixteen register
  // copies.
  for (int r = 0; r < 5; r++) {
    CHACHA_ZDOUBLE_ROUND(x, [] {})
    CHACHA_ZDOUBLE_ROUND(x, [] {})
  }
  for (int i = 0; i < 16; i++) x[i] = _mm512_add_epi32(x[i], input[i]);
  for (int g = 0; g < 16; g += 4) chacha_zmm::transpose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
  for (int j = 0; j < 4; j++) {
    const __m512i a = x[j], b = x[4 + j], c = x[8 + j], d = x[12 + j];
    const __m512i ab_lo = _mm512_shuffle_i32x4(a, b, 0x44);
    const __m512i ab_hi = _mm512_shuffle_i32x4(a, b, 0xEE);
    const __m512i cd_lo = _mm512_shuffle_i32x4(c, d, 0x44);
    const __m512i cd_hi = _mm512_shuffle_i32x4(c, d, 0xEE);
    const __m512i blk[4] = {
        _mm512_shuffle_i32x4(ab_lo, cd_lo, 0x88), _mm512_shuffle_i32x4(ab_lo, cd_lo, 0xDD),
        _mm512_shuffle_i32x4(ab_hi, cd_hi, 0x88), _mm512_shuffle_i32x4(ab_hi, cd_hi, 0xDD)};
    for (int l = 0; l < 4; l++) {
      const std::size_t off = 64 * (j + 4 * l);
      _mm512_storeu_si512(out + off, _mm512_xor_si512(_mm512_loadu_si512(in + off), blk[l]));
    }
  }
  for (auto& v : x) v = _mm512_setzero_si512();
}

// The first sixteen key-stream blocks into `ks` (block 0 is the Poly1305 key, blocks 1-15 cover
// the first 960 bytes of the message); `input` is left at block 16.
FORM_TARGET void first_pass(__m512i input[16], std::uint8_t ks[1024],
                            const ChaChaPolyStitchedData* data) {
  std::uint8_t cb[16];
  std::memcpy(cb, &data->counter, 4);
  std::memcpy(cb + 4, data->nonce, 12);
  chacha_zmm::setup16(input, data->key, cb);
  chacha_zmm::keystream16(input, ks, [] {});
  chacha_zmm::advance16(input);
}

// ChaCha20 from block 1 over the message, after first_pass.
FORM_TARGET void crypt(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                       const ChaChaPolyStitchedData* data, __m512i input[16],
                       const std::uint8_t ks[1024]) {
  std::size_t pos = len < 960 ? len : 960;
  xor_bytes(out, in, ks + 64, pos);
  while (len - pos >= 1024) {
    crypt16(input, out + pos, in + pos);
    chacha_zmm::advance16(input);
    pos += 1024;
  }
  // A short tail goes to the ChaCha20 routine sized for it rather than a whole sixteen-block
  // pass; `pos` is a whole number of blocks past block 1.
  if (pos < len)
    chacha20_ctr32(out + pos, in + pos, len - pos, data->key, data->nonce,
                   std::uint32_t(data->counter + 1 + pos / 64));
}

FORM_TARGET void finish(poly64::State* p, std::uint64_t ad_len, std::uint64_t ct_len,
                        std::uint8_t tag[16]) {
  poly64::pad(p);
  std::uint8_t block[16];
  std::memcpy(block, &ad_len, 8);
  std::memcpy(block + 8, &ct_len, 8);
  poly64::blocks(p, block, 1);
  poly64::finish(p, tag);
}

FORM_TARGET void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                      const std::uint8_t* ad, std::size_t ad_len, ChaChaPolyStitchedData* data) {
  __m512i input[16];
  alignas(64) std::uint8_t ks[1024];
  first_pass(input, ks, data);
  poly64::State p;
  poly64::init(&p, ks);
  crypt(out, in, len, data, input, ks);
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(input, sizeof input);
  poly64::update(&p, ad, ad_len);
  poly64::pad(&p);
  hash_long(&p, out, len);
  poly64::update(&p, data->extra_ciphertext, data->extra_ciphertext_len);
  finish(&p, ad_len, len + data->extra_ciphertext_len, data->key);
  mem_cleanse(&p, sizeof p);
}

FORM_TARGET void open(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                      const std::uint8_t* ad, std::size_t ad_len, ChaChaPolyStitchedData* data) {
  // The Poly1305 key comes from block 0 of the first pass, whose other blocks are kept for the
  // start of the message: the ciphertext is hashed before it is decrypted (the buffers may be
  // the same).
  __m512i input[16];
  alignas(64) std::uint8_t ks[1024];
  first_pass(input, ks, data);
  poly64::State p;
  poly64::init(&p, ks);
  poly64::update(&p, ad, ad_len);
  poly64::pad(&p);
  hash_long(&p, in, len);
  std::uint8_t tag[16];
  finish(&p, ad_len, len, tag);
  crypt(out, in, len, data, input, ks);
  std::memcpy(data->key, tag, 16);
  mem_cleanse(tag, sizeof tag);
  mem_cleanse(&p, sizeof p);
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(input, sizeof input);
}

#undef FORM_TARGET
}  // namespace c20p1305_zmm_split

namespace c20p1305_avx2 {

namespace {
bool evex() { return cpu_has_avx512f() && (cpu_caps().words[2] & cpu_bit::kAvx512vl); }
// From this length on, encrypting and hashing one after the other with the eight-lane hash beats
// the stitched pass.
constexpr std::size_t kSplitMin = 2048;
}  // namespace

void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
          std::size_t ad_len, ChaChaPolyStitchedData* data) {
  if (evex() && in_len >= kSplitMin)
    c20p1305_zmm_split::seal(out, in, in_len, ad, ad_len, data);
  else if (evex() && in_len >= 960)
    c20p1305_zmm::seal(out, in, in_len, ad, ad_len, data);
  else if (evex())
    c20p1305_ymm_avx512::seal(out, in, in_len, ad, ad_len, data);
  else
    c20p1305_ymm_avx2::seal(out, in, in_len, ad, ad_len, data);
}

void open(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
          std::size_t ad_len, ChaChaPolyStitchedData* data) {
  if (evex() && in_len >= kSplitMin)
    c20p1305_zmm_split::open(out, in, in_len, ad, ad_len, data);
  else if (evex() && in_len >= 960)
    c20p1305_zmm::open(out, in, in_len, ad, ad_len, data);
  else if (evex())
    c20p1305_ymm_avx512::open(out, in, in_len, ad, ad_len, data);
  else
    c20p1305_ymm_avx2::open(out, in, in_len, ad, ad_len, data);
}

}  // namespace c20p1305_avx2
}  // namespace crypto

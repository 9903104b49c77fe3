#pragma once

// Sixteen ChaCha20 blocks at once on 512-bit vectors (AVX-512F), one vector per state word. Used
// inside the eight-block routine and the stitched AVX2 form where AVX-512F and AVX-512VL are
// present: twice the independent work per instruction hides the rounds' latency chains. The key
// stream is the same as the other routines'.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/isa.h"

#define CHACHA_ZMM_TARGET CRYPTO_TARGET("avx512f,avx512vl,avx2,bmi2")

namespace crypto::chacha_zmm {

#define CHACHA_ZQR(a, b, c, d)                                    \
  a = _mm512_add_epi32(a, b);                                     \
  d = _mm512_maskz_rol_epi32(0xFFFF, _mm512_xor_si512(d, a), 16); \
  c = _mm512_add_epi32(c, d);                                     \
  b = _mm512_maskz_rol_epi32(0xFFFF, _mm512_xor_si512(b, c), 12); \
  a = _mm512_add_epi32(a, b);                                     \
  d = _mm512_maskz_rol_epi32(0xFFFF, _mm512_xor_si512(d, a), 8);  \
  c = _mm512_add_epi32(c, d);                                     \
  b = _mm512_maskz_rol_epi32(0xFFFF, _mm512_xor_si512(b, c), 7);

// `hook()` runs after every quarter round, so short pieces of other work (one Poly1305 block)
// can sit between them without filling the scheduler.
#define CHACHA_ZDOUBLE_ROUND(x, hook)          \
  CHACHA_ZQR(x[0], x[4], x[8], x[12]) hook();  \
  CHACHA_ZQR(x[1], x[5], x[9], x[13]) hook();  \
  CHACHA_ZQR(x[2], x[6], x[10], x[14]) hook(); \
  CHACHA_ZQR(x[3], x[7], x[11], x[15]) hook(); \
  CHACHA_ZQR(x[0], x[5], x[10], x[15]) hook(); \
  CHACHA_ZQR(x[1], x[6], x[11], x[12]) hook(); \
  CHACHA_ZQR(x[2], x[7], x[8], x[13]) hook();  \
  CHACHA_ZQR(x[3], x[4], x[9], x[14]) hook();

CHACHA_ZMM_TARGET inline void setup16(__m512i input[16], const std::uint8_t key[32],
                                      const std::uint8_t cb[16]) {
  static const std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 4; i++) input[i] = _mm512_set1_epi32(int(sigma[i]));
  for (int i = 0; i < 8; i++) {
    int w;
    std::memcpy(&w, key + 4 * i, 4);
    input[4 + i] = _mm512_set1_epi32(w);
  }
  for (int i = 0; i < 4; i++) {
    int w;
    std::memcpy(&w, cb + 4 * i, 4);
    input[12 + i] = _mm512_set1_epi32(w);
  }
  input[12] = _mm512_add_epi32(
      input[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

CHACHA_ZMM_TARGET inline void advance16(__m512i input[16]) {
  input[12] = _mm512_add_epi32(input[12], _mm512_set1_epi32(16));
}

CHACHA_ZMM_TARGET inline void transpose4(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
  __m512i t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
  a = _mm512_unpacklo_epi64(t0, t1);
  b = _mm512_unpackhi_epi64(t0, t1);
  c = _mm512_unpacklo_epi64(t2, t3);
  d = _mm512_unpackhi_epi64(t2, t3);
}

// 1024 bytes of key stream in block order into ks; `hook()` runs after each of the 80 quarter
// rounds, so callers can interleave other work with the rounds.
template <typename Hook>
CHACHA_ZMM_TARGET __attribute__((always_inline)) inline void keystream16(const __m512i input[16],
                                                                         std::uint8_t* ks,
                                                                         Hook&& hook) {
  __m512i x[16];
  for (int i = 0; i < 16; i++) x[i] = input[i];
  for (int r = 0; r < 10; r++) {
    CHACHA_ZDOUBLE_ROUND(x, hook)
  }
  for (int i = 0; i < 16; i++) x[i] = _mm512_add_epi32(x[i], input[i]);
  for (int g = 0; g < 16; g += 4) transpose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
  // x[g + j] holds, per 128-bit lane L, words g..g+3 of block j + 4L.
  for (int j = 0; j < 4; j++) {
    // Rows of blocks j, j+4, j+8, j+12: gather the four 16-byte pieces of each block.
    __m512i a = x[j], b = x[4 + j], c = x[8 + j], d = x[12 + j];
    __m512i ab_lo = _mm512_shuffle_i32x4(a, b, 0x44);  // a.L0 a.L1 b.L0 b.L1
    __m512i ab_hi = _mm512_shuffle_i32x4(a, b, 0xEE);  // a.L2 a.L3 b.L2 b.L3
    __m512i cd_lo = _mm512_shuffle_i32x4(c, d, 0x44);
    __m512i cd_hi = _mm512_shuffle_i32x4(c, d, 0xEE);
    __m512i blk0 = _mm512_shuffle_i32x4(ab_lo, cd_lo, 0x88);  // a.L0 b.L0 c.L0 d.L0
    __m512i blk1 = _mm512_shuffle_i32x4(ab_lo, cd_lo, 0xDD);  // lane 1
    __m512i blk2 = _mm512_shuffle_i32x4(ab_hi, cd_hi, 0x88);  // lane 2
    __m512i blk3 = _mm512_shuffle_i32x4(ab_hi, cd_hi, 0xDD);  // lane 3
    _mm512_storeu_si512(ks + 64 * (j + 0), blk0);
    _mm512_storeu_si512(ks + 64 * (j + 4), blk1);
    _mm512_storeu_si512(ks + 64 * (j + 8), blk2);
    _mm512_storeu_si512(ks + 64 * (j + 12), blk3);
  }
}

}  // namespace crypto::chacha_zmm

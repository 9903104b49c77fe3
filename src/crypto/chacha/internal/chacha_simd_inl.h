#pragma once

// ChaCha20 quarter rounds on vectors, shared by the SSSE3, AVX2 and stitched routines. Rotations
// by 16 and 8 are byte shuffles; by 12 and 7 shift-and-or.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/core/isa.h"

namespace crypto::chacha_simd {

CRYPTO_TARGET("ssse3") inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
CRYPTO_TARGET("ssse3") inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
CRYPTO_TARGET("ssse3") inline __m128i rotl(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}
CRYPTO_TARGET("avx2") inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                          4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
CRYPTO_TARGET("avx2") inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4,
                          5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
CRYPTO_TARGET("avx2") inline __m256i rotl(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

template <typename V>
struct Ops;

template <>
struct Ops<__m128i> {
  CRYPTO_TARGET("ssse3") static __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  CRYPTO_TARGET("ssse3") static __m128i bxor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
};
template <>
struct Ops<__m256i> {
  CRYPTO_TARGET("avx2") static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  CRYPTO_TARGET("avx2") static __m256i bxor(__m256i a, __m256i b) {
    return _mm256_xor_si256(a, b);
  }
};

// One quarter round on four vectors, each lane an independent block (transposed state).
#define CHACHA_VQR(O, a, b, c, d)                           \
  a = O::add(a, b); d = rot16(O::bxor(d, a));              \
  c = O::add(c, d); b = rotl(O::bxor(b, c), 12);           \
  a = O::add(a, b); d = rot8(O::bxor(d, a));               \
  c = O::add(c, d); b = rotl(O::bxor(b, c), 7);

#define CHACHA_VDOUBLE_ROUND(O, x)                          \
  CHACHA_VQR(O, x[0], x[4], x[8], x[12])                   \
  CHACHA_VQR(O, x[1], x[5], x[9], x[13])                   \
  CHACHA_VQR(O, x[2], x[6], x[10], x[14])                  \
  CHACHA_VQR(O, x[3], x[7], x[11], x[15])                  \
  CHACHA_VQR(O, x[0], x[5], x[10], x[15])                  \
  CHACHA_VQR(O, x[1], x[6], x[11], x[12])                  \
  CHACHA_VQR(O, x[2], x[7], x[8], x[13])                   \
  CHACHA_VQR(O, x[3], x[4], x[9], x[14])

CRYPTO_TARGET("ssse3")
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

CRYPTO_TARGET("avx2")
inline void transpose4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
  __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(t0, t1);
  b = _mm256_unpackhi_epi64(t0, t1);
  c = _mm256_unpacklo_epi64(t2, t3);
  d = _mm256_unpackhi_epi64(t2, t3);
}

// Eight blocks of key stream (512 bytes, block order 0..7) from the counter block's state with
// lane counters counter + 0..7.
CRYPTO_TARGET("avx2")
inline void keystream8(const __m256i input[16], __m256i ks[16]) {
  __m256i x[16];
  for (int i = 0; i < 16; i++) x[i] = input[i];
  for (int r = 0; r < 10; r++) {
    CHACHA_VDOUBLE_ROUND(Ops<__m256i>, x)
  }
  for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], input[i]);
  for (int g = 0; g < 16; g += 4) transpose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
  // x[g + j] now holds, per 128-bit half h, words g..g+3 of block j + 4h.
  for (int j = 0; j < 4; j++) {
    ks[4 * j + 0] = _mm256_permute2x128_si256(x[j], x[4 + j], 0x20);       // block j, words 0-7
    ks[4 * j + 1] = _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x20);  // block j, words 8-15
    ks[4 * j + 2] = _mm256_permute2x128_si256(x[j], x[4 + j], 0x31);       // block j + 4
    ks[4 * j + 3] = _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x31);
  }
}

// ks[4j..4j+3] hold blocks j and j+4: returns the 32-byte half `k` (0..15 in block order).
inline int ks8_index(int block, int half) {
  return block < 4 ? 4 * block + half : 4 * (block - 4) + 2 + half;
}

CRYPTO_TARGET("avx2")
inline void setup8(__m256i input[16], const std::uint8_t key[32], const std::uint8_t cb[16]) {
  static const std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 4; i++) input[i] = _mm256_set1_epi32(int(sigma[i]));
  for (int i = 0; i < 8; i++) {
    int w;
    __builtin_memcpy(&w, key + 4 * i, 4);
    input[4 + i] = _mm256_set1_epi32(w);
  }
  for (int i = 0; i < 4; i++) {
    int w;
    __builtin_memcpy(&w, cb + 4 * i, 4);
    input[12 + i] = _mm256_set1_epi32(w);
  }
  input[12] = _mm256_add_epi32(input[12], _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace crypto::chacha_simd

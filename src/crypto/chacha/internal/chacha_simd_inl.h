#pragma once

// ChaCha20 quarter rounds on vectors, shared by the SSSE3, AVX2 and stitched routines. Rotations
// by 16 and 8 are byte shuffles; by 12 and 7 shift-and-or.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/core/isa.h"

namespace crypto::chacha_simd {

CRYPTO_TARGET("ssse3") inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
CRYPTO_TARGET("ssse3") inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
template <int N>
CRYPTO_TARGET("ssse3")
inline __m128i rotl(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}
struct Ops128 {
  CRYPTO_TARGET("ssse3") static __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  CRYPTO_TARGET("ssse3") static __m128i bxor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
};
// One quarter round on four vectors, each lane an independent block (transposed state).
#define CHACHA_VQR(O, a, b, c, d) \
  a = O::add(a, b);               \
  d = rot16(O::bxor(d, a));       \
  c = O::add(c, d);               \
  b = rotl<12>(O::bxor(b, c));    \
  a = O::add(a, b);               \
  d = rot8(O::bxor(d, a));        \
  c = O::add(c, d);               \
  b = rotl<7>(O::bxor(b, c));

#define CHACHA_VDOUBLE_ROUND(O, x)        \
  CHACHA_VQR(O, x[0], x[4], x[8], x[12])  \
  CHACHA_VQR(O, x[1], x[5], x[9], x[13])  \
  CHACHA_VQR(O, x[2], x[6], x[10], x[14]) \
  CHACHA_VQR(O, x[3], x[7], x[11], x[15]) \
  CHACHA_VQR(O, x[0], x[5], x[10], x[15]) \
  CHACHA_VQR(O, x[1], x[6], x[11], x[12]) \
  CHACHA_VQR(O, x[2], x[7], x[8], x[13])  \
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

// Start state of four blocks side by side (word i of every block in input[i]); lane j of the
// block counter word holds the counter plus j.
CRYPTO_TARGET("ssse3")
__attribute__((always_inline)) inline void setup4(__m128i input[16], const std::uint8_t key[32],
                                                  const std::uint8_t counter_block[16]) {
  for (int i = 0; i < 4; i++) input[i] = _mm_set1_epi32(int(kChachaSigma[i]));
  for (int i = 0; i < 8; i++) {
    int w;
    std::memcpy(&w, key + 4 * i, 4);
    input[4 + i] = _mm_set1_epi32(w);
  }
  for (int i = 0; i < 4; i++) {
    int w;
    std::memcpy(&w, counter_block + 4 * i, 4);
    input[12 + i] = _mm_set1_epi32(w);
  }
  input[12] = _mm_add_epi32(input[12], _mm_setr_epi32(0, 1, 2, 3));
}

}  // namespace crypto::chacha_simd

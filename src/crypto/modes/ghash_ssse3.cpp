// SSSE3 GHASH (SSSE3: word 1 bit 9). Works in the byte-reversed domain: a 128-bit value V whose
// integer byte k is GHASH byte 15 - k, so multiplying by x^8 is a one-byte right shift of V plus
// a fold of the byte shifted out. Lookups into the byte-transposed 4-bit table are byte shuffles
// over whole table rows, so no address depends on H or the data.

#include <immintrin.h>

#include "crypto/core/isa.h"
#include "crypto/modes/internal/ghash_impl.h"

namespace crypto {

namespace {

// b(x) (1 + x + x^2 + x^7) for the k bits shifted out, placed at the top of V.
CRYPTO_TARGET("ssse3") inline __m128i mul_x_bits(__m128i v, int k) {
  std::uint32_t d = std::uint32_t(_mm_cvtsi128_si32(v)) & ((1u << k) - 1);
  std::uint32_t b = d << (8 - k);
  std::uint32_t f = (b << 8) ^ (b << 7) ^ (b << 6) ^ (b << 1);
  __m128i shifted;
  if (k == 8) {
    shifted = _mm_srli_si128(v, 1);
  } else {
    shifted = _mm_or_si128(_mm_srli_epi64(v, k), _mm_slli_epi64(_mm_srli_si128(v, 8), 64 - k));
  }
  return _mm_xor_si128(shifted, _mm_slli_si128(_mm_cvtsi32_si128(int(f)), 14));
}

CRYPTO_TARGET("ssse3")
inline __m128i sum_rows(const __m128i* rows, __m128i nibbles) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 16; r++) {
    acc = mul_x_bits(acc, 8);
    acc = _mm_xor_si128(acc, _mm_shuffle_epi8(_mm_loadu_si128(rows + r), nibbles));
  }
  return acc;
}

// Multiplies the byte-reversed value v by H.
CRYPTO_TARGET("ssse3")
inline __m128i mul_h(__m128i v, const __m128i* rows) {
  // Lane b of the shuffle index must be GHASH byte 15 - b, i.e. byte b of v.
  const __m128i nib = _mm_set1_epi8(0x0F);
  __m128i lo = _mm_and_si128(v, nib);
  __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nib);
  __m128i s_hi = sum_rows(rows, hi);
  __m128i s_lo = sum_rows(rows, lo);
  return _mm_xor_si128(s_hi, mul_x_bits(s_lo, 4));
}

CRYPTO_TARGET("ssse3") inline __m128i reverse_bytes(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

}  // namespace

CRYPTO_TARGET("ssse3")
void ghash_ssse3_mult(std::uint8_t Xi[16], const GhashEntry Htable[16]) {
  const __m128i* rows = reinterpret_cast<const __m128i*>(Htable);
  __m128i v = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Xi)));
  v = mul_h(v, rows);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), reverse_bytes(v));
}

CRYPTO_TARGET("ssse3")
void ghash_ssse3_blocks(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                        std::size_t len) {
  const __m128i* rows = reinterpret_cast<const __m128i*>(Htable);
  __m128i v = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Xi)));
  for (; len >= 16; len -= 16, in += 16) {
    v = _mm_xor_si128(v, reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))));
    v = mul_h(v, rows);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), reverse_bytes(v));
}

}  // namespace crypto

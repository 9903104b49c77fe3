// AVX block routines (capability word 1 bits 28 and 9, Intel marker word 0 bit 30): SHA-1 and
// SHA-256 share the SSSE3 plan in VEX form; SHA-512 keeps two 64-bit schedule words per register.
#include <immintrin.h>

#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/internal/sha_rounds.h"

#define SHA_SIMD_PROLOGUE() ((void)0)
#define SHA_SIMD_TARGET CRYPTO_TARGET("avx,ssse3")
#define SHA_SIMD_SUFFIX avx
#include "crypto/digest/internal/sha_simd_body.h"

namespace crypto::internal {

namespace {

CRYPTO_TARGET("avx,ssse3") inline __m128i ror64(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

}  // namespace

CRYPTO_TARGET("avx,ssse3")
void sha512_block_avx(std::uint64_t h[8], const std::uint8_t* data, std::size_t num) noexcept {
  alignas(16) std::uint64_t WK[80];
  const __m128i shuf = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  for (; num > 0; --num, data += 128) {
    // X holds the last eight schedule vectors (two words each); the vector eight groups ahead is
    // computed while the two rounds of the current group run.
    __m128i X[8];
    for (int k = 0; k < 8; ++k) {
      X[k] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), shuf);
      _mm_store_si128(
          reinterpret_cast<__m128i*>(WK + 2 * k),
          _mm_add_epi64(X[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * k))));
    }
    std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#pragma GCC unroll 40
    for (int grp = 0; grp < 40; ++grp) {
      if (grp < 32) {
        const __m128i s0in = _mm_alignr_epi8(X[(grp + 1) % 8], X[grp % 8], 8);
        const __m128i s0 =
            _mm_xor_si128(_mm_xor_si128(ror64(s0in, 1), ror64(s0in, 8)), _mm_srli_epi64(s0in, 7));
        const __m128i x = X[(grp + 7) % 8];
        const __m128i s1 =
            _mm_xor_si128(_mm_xor_si128(ror64(x, 19), ror64(x, 61)), _mm_srli_epi64(x, 6));
        const __m128i w = _mm_add_epi64(
            _mm_add_epi64(X[grp % 8], s0),
            _mm_add_epi64(_mm_alignr_epi8(X[(grp + 5) % 8], X[(grp + 4) % 8], 8), s1));
        X[grp % 8] = w;
        _mm_store_si128(
            reinterpret_cast<__m128i*>(WK + 2 * (grp + 8)),
            _mm_add_epi64(
                w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * (grp + 8)))));
      }
#pragma GCC unroll 2
      for (int j = 0; j < 2; ++j) {
        SHA512_ROUND(WK[2 * grp + j], a, b, c, d, e, f, g, hh);
      }
    }
    sha_feed_forward(h, a, b, c, d, e, f, g, hh);
  }
  cleanse(WK, sizeof WK);
  _mm256_zeroupper();
}

}  // namespace crypto::internal

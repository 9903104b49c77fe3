// AVX2 SHA-1 block routine (capability word 2 bits 5, 8 and 3 with SSSE3): two blocks per
// iteration, the second block's message schedule in the upper 128-bit lanes; the rounds use the
// BMI1 and BMI2 forms the compiler picks for this target.
#include <immintrin.h>

#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/internal/sha_rounds.h"

namespace crypto::internal {

namespace {

struct Sha1Regs {
  std::uint32_t a, b, c, d, e;
};

// Four rounds of group `grp` (0..19) with the schedule words plus constants in WK.
CRYPTO_TARGET("avx2,bmi,bmi2")
__attribute__((always_inline)) inline void sha1_group(Sha1Regs& r, const std::uint32_t* WK,
                                                      int grp) {
  std::uint32_t a = r.a, b = r.b, c = r.c, d = r.d, e = r.e;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) SHA1_ROUND(4 * grp + j, WK[4 * grp + j], a, b, c, d, e);
  r = {a, b, c, d, e};
}

}  // namespace

CRYPTO_TARGET("avx2,bmi,bmi2")
void sha1_block_avx2(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept {
  alignas(32) std::uint32_t WK[2][80];
  const __m256i shuf = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13,
                                       14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  while (num > 0) {
    // With one block left it goes into both lanes and only the first lane's rounds run.
    const std::uint8_t* second = num >= 2 ? data + 64 : data;
    __m256i X[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * k));
      X[k] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), shuf);
      const __m256i v = _mm256_add_epi32(X[k], _mm256_set1_epi32(static_cast<int>(kSha1K[0])));
      _mm_store_si128(reinterpret_cast<__m128i*>(WK[0] + 4 * k), _mm256_castsi256_si128(v));
      _mm_store_si128(reinterpret_cast<__m128i*>(WK[1] + 4 * k), _mm256_extracti128_si256(v, 1));
    }
    // The schedule of both blocks runs four groups ahead of the first block's rounds.
    Sha1Regs r{h[0], h[1], h[2], h[3], h[4]};
#pragma GCC unroll 20
    for (int grp = 0; grp < 20; ++grp) {
      if (grp < 16) {
        const __m256i w16 = X[grp % 4], w12 = X[(grp + 1) % 4], w8 = X[(grp + 2) % 4],
                      w4 = X[(grp + 3) % 4];
        __m256i t = _mm256_xor_si256(w16, _mm256_alignr_epi8(w12, w16, 8));
        t = _mm256_xor_si256(t, w8);
        t = _mm256_xor_si256(t, _mm256_srli_si256(w4, 4));
        __m256i rot = _mm256_or_si256(_mm256_slli_epi32(t, 1), _mm256_srli_epi32(t, 31));
        __m256i fix = _mm256_slli_si256(rot, 12);
        fix = _mm256_or_si256(_mm256_slli_epi32(fix, 1), _mm256_srli_epi32(fix, 31));
        X[grp % 4] = _mm256_xor_si256(rot, fix);
        const __m256i v = _mm256_add_epi32(
            X[grp % 4], _mm256_set1_epi32(static_cast<int>(kSha1K[(grp + 4) / 5])));
        _mm_store_si128(reinterpret_cast<__m128i*>(WK[0] + 4 * (grp + 4)),
                        _mm256_castsi256_si128(v));
        _mm_store_si128(reinterpret_cast<__m128i*>(WK[1] + 4 * (grp + 4)),
                        _mm256_extracti128_si256(v, 1));
      }
      sha1_group(r, WK[0], grp);
    }
    h[0] += r.a;
    h[1] += r.b;
    h[2] += r.c;
    h[3] += r.d;
    h[4] += r.e;
    if (num >= 2) {
      r = {h[0], h[1], h[2], h[3], h[4]};
#pragma GCC unroll 20
      for (int grp = 0; grp < 20; ++grp) sha1_group(r, WK[1], grp);
      h[0] += r.a;
      h[1] += r.b;
      h[2] += r.c;
      h[3] += r.d;
      h[4] += r.e;
      num -= 2;
      data += 128;
    } else {
      num -= 1;
      data += 64;
    }
  }
  cleanse(WK, sizeof WK);
  _mm256_zeroupper();
}

}  // namespace crypto::internal

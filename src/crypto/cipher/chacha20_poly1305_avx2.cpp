// Stitched ChaCha20-Poly1305, AVX2 form (AVX2 and BMI2: word 2 bits 5 and 8): eight ChaCha20
// blocks per pass with the Poly1305 blocks of the ciphertext hashed between the double rounds.

#include <immintrin.h>

#include <cstring>

#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/cipher/internal/c20p1305_impl.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/poly1305/internal/poly1305_64_inl.h"

namespace crypto::c20p1305_avx2 {

using namespace chacha_simd;
using Vec = __m256i;
constexpr std::size_t kBlocks = 8;
#define FORM_TARGET CRYPTO_TARGET("avx2,bmi2")

FORM_TARGET inline void setup(Vec input[16], const std::uint8_t key[32], const std::uint8_t cb[16]) {
  setup8(input, key, cb);
}

FORM_TARGET inline void advance(Vec input[16]) {
  input[12] = _mm256_add_epi32(input[12], _mm256_set1_epi32(8));
}

FORM_TARGET void keystream_hash(const Vec input[16], std::uint8_t* ks, poly64::State* p,
                                const std::uint8_t* pending, std::size_t n) {
  __m256i x[16];
  for (int i = 0; i < 16; i++) x[i] = input[i];
  std::size_t done = 0;
  for (int r = 0; r < 10; r++) {
    CHACHA_VDOUBLE_ROUND(Ops<__m256i>, x)
    const std::size_t upto = n * std::size_t(r + 1) / 10;
    if (upto > done) {
      poly64::blocks(p, pending + 16 * done, upto - done);
      done = upto;
    }
  }
  for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], input[i]);
  for (int g = 0; g < 16; g += 4) transpose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
  for (int j = 0; j < 4; j++) {
    __m256i* lo = reinterpret_cast<__m256i*>(ks + 64 * j);
    __m256i* hi = reinterpret_cast<__m256i*>(ks + 64 * (j + 4));
    _mm256_store_si256(lo, _mm256_permute2x128_si256(x[j], x[4 + j], 0x20));
    _mm256_store_si256(lo + 1, _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x20));
    _mm256_store_si256(hi, _mm256_permute2x128_si256(x[j], x[4 + j], 0x31));
    _mm256_store_si256(hi + 1, _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x31));
  }
}

#include "crypto/cipher/internal/c20p1305_stitched_body.inc"

#undef FORM_TARGET

}  // namespace crypto::c20p1305_avx2

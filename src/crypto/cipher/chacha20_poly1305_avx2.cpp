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
#define FORM_TARGET CRYPTO_TARGET("avx2,bmi2")
#define CHACHA_YMM_TARGET FORM_TARGET
#include "crypto/chacha/internal/chacha_ymm_body.inc"

using Vec = __m256i;
constexpr std::size_t kBlocks = 8;

FORM_TARGET inline void setup(Vec input[16], const std::uint8_t key[32],
                              const std::uint8_t cb[16]) {
  setup8(input, key, cb);
}

FORM_TARGET inline void advance(Vec input[16]) {
  input[12] = _mm256_add_epi32(input[12], _mm256_set1_epi32(8));
}

FORM_TARGET inline void xor_vec(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks))));
}

#define FORM_OPS Ops256
#define FORM_ROUNDS_PRAGMA _Pragma("GCC unroll 2")
#include "crypto/cipher/internal/c20p1305_rounds_hash.inc"
#undef FORM_ROUNDS_PRAGMA
#undef FORM_OPS

FORM_TARGET void keystream_hash(const Vec input[16], std::uint8_t* ks, poly64::State* p,
                                const std::uint8_t* pending, std::size_t n) {
  __m256i x[16];
  for (int i = 0; i < 16; i++) x[i] = input[i];
  rounds_hash(x, p, pending, n);
  __m256i out[16];
  finish8(x, input, out);
  for (int k = 0; k < 16; k++) _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 32 * k), out[k]);
}

#include "crypto/cipher/internal/c20p1305_stitched_body.inc"

#undef CHACHA_YMM_TARGET
#undef FORM_TARGET

}  // namespace crypto::c20p1305_avx2

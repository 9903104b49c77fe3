// Stitched ChaCha20-Poly1305, SSE form (SSSE3 and SSE4.1): four ChaCha20 blocks per pass with
// the Poly1305 blocks of the ciphertext hashed between the double rounds.

#include <immintrin.h>

#include <cstring>

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/cipher/internal/c20p1305_impl.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/poly1305/internal/poly1305_64_inl.h"

namespace crypto::c20p1305_sse {

using namespace chacha_simd;
using Vec = __m128i;
constexpr std::size_t kBlocks = 4;
#define FORM_TARGET CRYPTO_TARGET("ssse3,sse4.1")

FORM_TARGET inline void setup(Vec input[16], const std::uint8_t key[32],
                              const std::uint8_t cb[16]) {
  setup4(input, key, cb);
}

FORM_TARGET inline void advance(Vec input[16]) {
  input[12] = _mm_add_epi32(input[12], _mm_set1_epi32(4));
}

FORM_TARGET inline void xor_vec(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks))));
}

#define FORM_OPS Ops128
#define FORM_ROUNDS_PRAGMA
#include "crypto/cipher/internal/c20p1305_rounds_hash.inc"
#undef FORM_ROUNDS_PRAGMA
#undef FORM_OPS

FORM_TARGET void keystream_hash(const Vec input[16], std::uint8_t* ks, poly64::State* p,
                                const std::uint8_t* pending, std::size_t n) {
  __m128i x[16];
  for (int i = 0; i < 16; i++) x[i] = input[i];
  rounds_hash(x, p, pending, n);
  for (int i = 0; i < 16; i++) x[i] = _mm_add_epi32(x[i], input[i]);
  for (int g = 0; g < 16; g += 4) transpose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
  for (int j = 0; j < 4; j++)
    for (int q = 0; q < 4; q++)
      _mm_store_si128(reinterpret_cast<__m128i*>(ks + 64 * j + 16 * q), x[4 * q + j]);
}

#include "crypto/cipher/internal/c20p1305_stitched_body.inc"

#undef FORM_TARGET

}  // namespace crypto::c20p1305_sse

// ChaCha20, eight blocks per iteration (AVX2: word 2 bit 5).

#include <immintrin.h>

#include <cstring>

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace chacha_ymm_avx2 {
using namespace chacha_simd;
// Gives every function pulled in from the body file the AVX2 target; it is undefined after
// blocks_x8 so it does not reach later code.
#define CHACHA_YMM_TARGET CRYPTO_TARGET("avx2")
// clang-format off
#include "crypto/chacha/internal/chacha_ymm_body.inc"
// clang-format on

CHACHA_YMM_TARGET
void blocks_x8(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
               const std::uint8_t key[32], const std::uint8_t counter_block[16]) {
  __m256i input[16], ks[16];
  setup8(input, key, counter_block);
  // Each pass uses eight blocks, so the per-lane counters in word 12 advance by 8.
  const __m256i step = _mm256_set1_epi32(8);
  // Full 512-byte groups are XORed as sixteen 32-byte pieces of ks in block order.
  while (len >= 512) {
    keystream8(input, ks);
    for (int k = 0; k < 16; k++) {
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_xor_si256(d, ks[k]));
    }
    input[12] = _mm256_add_epi32(input[12], step);
    in += 512;
    out += 512;
    len -= 512;
  }
  if (len > 0) {
    keystream8(input, ks);
    // Tail: len = 200 gives full = 3, so ks[0..5] cover 192 bytes and the last 8 bytes come from
    // ks[6].
    const std::size_t full = len / 64;
    for (std::size_t k = 0; k < 2 * full; k++) {
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_xor_si256(d, ks[k]));
    }
    const std::size_t rest = len % 64;
    if (rest) {
      alignas(32) std::uint8_t buf[64];
      _mm256_store_si256(reinterpret_cast<__m256i*>(buf), ks[2 * full]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(buf + 32), ks[2 * full + 1]);
      for (std::size_t i = 0; i < rest; i++) out[64 * full + i] = in[64 * full + i] ^ buf[i];
      mem_cleanse(buf, sizeof buf);
    }
  }
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(input, sizeof input);
  // Zeroes every vector register so no key stream stays in them after the return.
  _mm256_zeroall();
}

#undef CHACHA_YMM_TARGET
}  // namespace chacha_ymm_avx2

// Wrapper with the common block-routine signature, so the dispatcher can take its address.
void chacha20_blocks_avx2_x8(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                             const std::uint8_t key[32], const std::uint8_t counter_block[16]) {
  chacha_ymm_avx2::blocks_x8(out, in, len, key, counter_block);
}

}  // namespace crypto

// ChaCha20, eight blocks per iteration (AVX2: word 2 bit 5).

#include <cstring>

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/core/mem.h"

namespace crypto {

using namespace chacha_simd;

CRYPTO_TARGET("avx2")
void chacha20_blocks_avx2_x8(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                             const std::uint8_t key[32], const std::uint8_t counter_block[16]) {
  __m256i input[16], ks[16];
  setup8(input, key, counter_block);
  const __m256i step = _mm256_set1_epi32(8);
  while (len >= 512) {
    keystream8(input, ks);
    for (int b = 0; b < 8; b++)
      for (int h = 0; h < 2; h++) {
        const std::size_t off = 64 * b + 32 * h;
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + off));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + off),
                            _mm256_xor_si256(d, ks[ks8_index(b, h)]));
      }
    input[12] = _mm256_add_epi32(input[12], step);
    in += 512;
    out += 512;
    len -= 512;
  }
  if (len > 0) {
    keystream8(input, ks);
    const std::size_t full = len / 64;
    for (std::size_t b = 0; b < full; b++)
      for (int h = 0; h < 2; h++) {
        const std::size_t off = 64 * b + 32 * h;
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + off));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + off),
                            _mm256_xor_si256(d, ks[ks8_index(int(b), h)]));
      }
    const std::size_t rest = len % 64;
    if (rest) {
      alignas(32) std::uint8_t buf[64];
      _mm256_store_si256(reinterpret_cast<__m256i*>(buf), ks[ks8_index(int(full), 0)]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(buf + 32), ks[ks8_index(int(full), 1)]);
      for (std::size_t i = 0; i < rest; i++) out[64 * full + i] = in[64 * full + i] ^ buf[i];
      mem_cleanse(buf, sizeof buf);
    }
  }
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(input, sizeof input);
  _mm256_zeroall();
}

}  // namespace crypto

// ChaCha20 with SSSE3 (word 1 bit 9): one block per iteration with one vector per state row,
// and four blocks per iteration with the state transposed (one vector per state word).

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/core/mem.h"

namespace crypto {

using namespace chacha_simd;

// One block per pass, one vector per state row: r0 holds the constants, r1 and r2 the key halves,
// r3 the counter and nonce.
CRYPTO_TARGET("ssse3")
void chacha20_blocks_ssse3(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                           const std::uint8_t key[32], const std::uint8_t counter_block[16]) {
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kChachaSigma));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter_block));
  // Adds 1 only to lane 0, the block counter word, and leaves the nonce lanes as they are.
  const __m128i one = _mm_setr_epi32(1, 0, 0, 0);
  alignas(16) std::uint8_t buf[64];
  while (len > 0) {
    __m128i a = r0, b = r1, c = r2, d = r3;
    for (int i = 0; i < 10; i++) {
      CHACHA_VQR(Ops128, a, b, c, d)
      b = _mm_shuffle_epi32(b, 0x39);
      c = _mm_shuffle_epi32(c, 0x4E);
      d = _mm_shuffle_epi32(d, 0x93);
      CHACHA_VQR(Ops128, a, b, c, d)
      b = _mm_shuffle_epi32(b, 0x93);
      c = _mm_shuffle_epi32(c, 0x4E);
      d = _mm_shuffle_epi32(d, 0x39);
    }
    // Feed-forward with the start rows, as in the portable routine.
    a = _mm_add_epi32(a, r0);
    b = _mm_add_epi32(b, r1);
    c = _mm_add_epi32(c, r2);
    d = _mm_add_epi32(d, r3);
    if (len >= 64) {
      const __m128i* src = reinterpret_cast<const __m128i*>(in);
      __m128i* dst = reinterpret_cast<__m128i*>(out);
      _mm_storeu_si128(dst, _mm_xor_si128(_mm_loadu_si128(src), a));
      _mm_storeu_si128(dst + 1, _mm_xor_si128(_mm_loadu_si128(src + 1), b));
      _mm_storeu_si128(dst + 2, _mm_xor_si128(_mm_loadu_si128(src + 2), c));
      _mm_storeu_si128(dst + 3, _mm_xor_si128(_mm_loadu_si128(src + 3), d));
      in += 64;
      out += 64;
      len -= 64;
    } else {
      // Aligned stores, which need buf's alignas(16).
      _mm_store_si128(reinterpret_cast<__m128i*>(buf), a);
      _mm_store_si128(reinterpret_cast<__m128i*>(buf + 16), b);
      _mm_store_si128(reinterpret_cast<__m128i*>(buf + 32), c);
      _mm_store_si128(reinterpret_cast<__m128i*>(buf + 48), d);
      for (std::size_t i = 0; i < len; i++) out[i] = in[i] ^ buf[i];
      len = 0;
    }
    // Also steps after a partial last block; that counter value is never used.
    r3 = _mm_add_epi32(r3, one);
  }
  mem_cleanse(buf, sizeof buf);
}

namespace {

// Makes four blocks of key stream and reorders them so ks holds 256 bytes in block order.
CRYPTO_TARGET("ssse3")
inline void keystream4(const __m128i input[16], __m128i ks[16]) {
  __m128i x[16];
  for (int i = 0; i < 16; i++) x[i] = input[i];
  for (int r = 0; r < 10; r++) {
    CHACHA_VDOUBLE_ROUND(Ops128, x)
  }
  for (int i = 0; i < 16; i++) x[i] = _mm_add_epi32(x[i], input[i]);
  // Turns four word-vectors into four row-vectors within each group of four words.
  for (int g = 0; g < 16; g += 4) transpose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
  // x[g + j] holds words g..g+3 of block j; ks[4j + g/4] is the 16-byte piece g/4 of block j.
  for (int j = 0; j < 4; j++)
    for (int q = 0; q < 4; q++) ks[4 * j + q] = x[4 * q + j];
}

}  // namespace

CRYPTO_TARGET("ssse3")
void chacha20_blocks_ssse3_x4(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                              const std::uint8_t key[32], const std::uint8_t counter_block[16]) {
  __m128i input[16], ks[16];
  setup4(input, key, counter_block);
  // Four blocks per pass, so each lane's counter advances by 4.
  const __m128i step = _mm_set1_epi32(4);
  while (len > 0) {
    keystream4(input, ks);
    // At most 256 bytes (four blocks) per pass.
    const std::size_t n = len < 256 ? len : 256;
    // For n = 100, pieces = 6 covers 96 bytes, and the last 4 come from ks[6], which is bytes
    // 32-47 of block 1.
    const std::size_t pieces = n / 16;
    for (std::size_t p = 0; p < pieces; p++) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * p), _mm_xor_si128(d, ks[p]));
    }
    if (n % 16) {
      alignas(16) std::uint8_t buf[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(buf), ks[pieces]);
      for (std::size_t i = 0; i < n % 16; i++) out[16 * pieces + i] = in[16 * pieces + i] ^ buf[i];
      mem_cleanse(buf, sizeof buf);
    }
    input[12] = _mm_add_epi32(input[12], step);
    in += n;
    out += n;
    len -= n;
  }
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(input, sizeof input);
}

}  // namespace crypto

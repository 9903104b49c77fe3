#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// The record through which the seal/open cores and a stitched routine exchange data. On return
// bytes 0..15 hold the 16-byte tag (over the start of the key).
struct ChaChaPolyStitchedData {
  std::uint8_t key[32];
  std::uint32_t counter;  // always 0: block 0 gives the Poly1305 key
  std::uint8_t nonce[12];
  const std::uint8_t* extra_ciphertext;  // seal only
  std::uint64_t extra_ciphertext_len;    // seal only
};
static_assert(sizeof(ChaChaPolyStitchedData) == 64);

// One pass: ChaCha20 from block 1 and Poly1305 over ad, ciphertext (and, sealing, the extra
// ciphertext). The AVX2 form runs when word 2 has AVX2 and BMI2, otherwise the SSE form.
void c20p1305_seal_stitched(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                            const std::uint8_t* ad, std::size_t ad_len,
                            ChaChaPolyStitchedData* data);
void c20p1305_open_stitched(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                            const std::uint8_t* ad, std::size_t ad_len,
                            ChaChaPolyStitchedData* data);

namespace c20p1305_sse {
void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
          std::size_t ad_len, ChaChaPolyStitchedData* data);
void open(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
          std::size_t ad_len, ChaChaPolyStitchedData* data);
}  // namespace c20p1305_sse
namespace c20p1305_avx2 {
void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
          std::size_t ad_len, ChaChaPolyStitchedData* data);
void open(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
          std::size_t ad_len, ChaChaPolyStitchedData* data);
}  // namespace c20p1305_avx2

}  // namespace crypto

#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

namespace poly64 {
struct State;
}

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

// Hashes the associated data into the running Poly1305 state of a stitched routine, a final
// partial block zero-filled.
void c20p1305_hash_ad_stitched(poly64::State* p, const std::uint8_t* ad, std::size_t ad_len);

namespace c20p1305_sse {
// The last bytes of a pass in 16-byte pieces, then a piece of 1 to 15 bytes, with the pass's key
// stream at ks. Open: the whole blocks have been hashed; the last piece is gathered into a
// zero-filled block, hashed and decrypted. Seal: each piece is encrypted, then hashed, the last
// one masked to its length and completed by the extra ciphertext, whose rest follows. The AVX2
// form calls these too, with the upper vector halves cleared.
void open_pieces(poly64::State* p, std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                 const std::uint8_t* ks);
void seal_pieces(poly64::State* p, std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                 const std::uint8_t* ks, ChaChaPolyStitchedData* data);
// The length block (ad_len, ct_len as u64), then the tag into bytes 0..15 of data.
void finish_tag(poly64::State* p, std::uint64_t ad_len, std::uint64_t ct_len,
                ChaChaPolyStitchedData* data);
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

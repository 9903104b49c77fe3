// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 behind the AEAD layer: a one-pass
// stitched path where SSE4.1 is present, otherwise ChaCha20 then the portable Poly1305.

#include <cstring>

#include "crypto/chacha/chacha.h"
#include "crypto/cipher/aead.h"
#include "crypto/cipher/cipher_error.h"
#include "crypto/cipher/internal/c20p1305_impl.h"
#include "crypto/core/cpu.h"
#include "crypto/core/mem.h"
#include "crypto/poly1305/poly1305.h"

namespace crypto {

namespace {

// The message key stream starts at block counter 1 and chacha20_ctr32 takes a 32-bit counter, so
// at most 2^32 - 1 blocks of 64 bytes are left for it: 2^32 * 64 = 2^38 bytes, less the 64 of
// block 0, which is kept for the Poly1305 key.
constexpr std::uint64_t kMaxIn = (std::uint64_t(1) << 38) - 64;
// Padding source for Poly1305: a feed never takes more than 15 of these bytes.
const std::uint8_t kZeros[16] = {};

// Layout of ctx->state for both the 12-byte and 24-byte nonce methods; init writes it and
// stored_key reads it back.
struct C20P1305Key {
  std::uint8_t key[32];
};

const std::uint8_t* stored_key(const AeadCtx* ctx) {
  return reinterpret_cast<const C20P1305Key*>(ctx->state)->key;
}

// Portable tag: block 0 of the key stream is the one-time Poly1305 key, then the padded AD, the
// padded ciphertext plus extra ciphertext, and the two lengths. Example: ad_len 20 feeds 12 zero
// bytes; ct_len 100 with extra_len 5 gives total 105 and 7 zero bytes.
void c20p1305_compute_tag(std::uint8_t tag_out[16], const std::uint8_t key[32],
                          const std::uint8_t nonce[12], const std::uint8_t* ad, std::size_t ad_len,
                          const std::uint8_t* ct, std::size_t ct_len, const std::uint8_t* extra,
                          std::size_t extra_len) {
  std::uint8_t poly_key[32] = {};
  // Encrypting 32 zero bytes at counter 0 yields the first 32 key-stream bytes of block 0, which
  // are used as the key.
  chacha20_ctr32(poly_key, poly_key, sizeof poly_key, key, nonce, 0);
  Poly1305State st;
  poly1305_begin(&st, poly_key);
  poly1305_feed(&st, ad, ad_len);
  if (ad_len % 16) poly1305_feed(&st, kZeros, 16 - ad_len % 16);
  poly1305_feed(&st, ct, ct_len);
  // The extra ciphertext is hashed as if it continued the main ciphertext, so the padding below is
  // computed from their joint length.
  poly1305_feed(&st, extra, extra_len);
  const std::uint64_t total = ct_len + extra_len;
  if (total % 16) poly1305_feed(&st, kZeros, 16 - total % 16);
  // Last Poly1305 block: ad_len in bytes 0..7, then the ciphertext-plus-extra length in bytes
  // 8..15, each copied as an 8-byte integer.
  std::uint8_t lengths[16];
  const std::uint64_t a = ad_len;
  std::memcpy(lengths, &a, 8);
  std::memcpy(lengths + 8, &total, 8);
  poly1305_feed(&st, lengths, 16);
  poly1305_end(&st, tag_out);
  mem_cleanse(poly_key, sizeof poly_key);
  mem_cleanse(&st, sizeof st);
}

// A requested tag length of 0 selects the full 16 bytes; anything from 1 to 16 truncates the tag
// to that many bytes and is kept in ctx->tag_len for seal and open.
int c20p1305_init(AeadCtx* ctx, const std::uint8_t* key, std::size_t key_len,
                  std::size_t requested_tag_len) {
  const std::size_t tag = requested_tag_len == 0 ? 16 : requested_tag_len;
  if (tag > 16) {
    CIPHER_PUT_ERROR(CIPHER_R_TOO_LARGE);
    return 0;
  }
  // This rejection sets no cipher error, unlike the tag-length check above.
  if (key_len != 32) return 0;
  std::memcpy(reinterpret_cast<C20P1305Key*>(ctx->state)->key, key, 32);
  ctx->tag_len = std::uint8_t(tag);
  return 1;
}

// The output is written in two places: the ciphertext of in goes to out, and out_tag receives the
// encrypted extra_in followed by the first tag_len tag bytes, so out_tag needs extra_in_len +
// tag_len bytes.
int c20p1305_seal_core(const std::uint8_t key[32], std::uint8_t* out, std::uint8_t* out_tag,
                       std::size_t* out_tag_len, std::size_t max_out_tag_len,
                       const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                       std::size_t in_len, const std::uint8_t* extra_in, std::size_t extra_in_len,
                       const std::uint8_t* ad, std::size_t ad_len, std::size_t tag_len) {
  // A wrapped sum would be smaller than tag_len and slip past the buffer-size check that follows.
  if (extra_in_len + tag_len < tag_len) {
    CIPHER_PUT_ERROR(CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (max_out_tag_len < extra_in_len + tag_len) {
    CIPHER_PUT_ERROR(CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len != 12) {
    CIPHER_PUT_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  if (std::uint64_t(in_len) >= kMaxIn) {
    CIPHER_PUT_ERROR(CIPHER_R_TOO_LARGE);
    return 0;
  }
  // The extra input continues the key stream right after the message.
  if (extra_in_len) {
    // Block 0 holds the Poly1305 key and the message uses blocks 1 onward, so the extra input
    // picks up at block 1 + in_len / 64, offset in_len % 64. Example: in_len 100 puts the first
    // extra byte at byte 36 of block 2.
    std::uint32_t counter = std::uint32_t(1 + in_len / 64);
    std::size_t offset = in_len % 64, done = 0;
    while (done < extra_in_len) {
      std::uint8_t block[64] = {};
      chacha20_ctr32(block, block, 64, key, nonce, counter);
      for (; offset < 64 && done < extra_in_len; offset++, done++)
        out_tag[done] = extra_in[done] ^ block[offset];
      // Only the first block can start mid-block; every later one is used from byte 0.
      offset = 0;
      counter++;
      mem_cleanse(block, sizeof block);
    }
  }
  std::uint8_t tag[16];
  // This must run after the extra input is encrypted, because both tag paths hash the bytes
  // already in out_tag.
  if (cpu_has_sse41()) {
    ChaChaPolyStitchedData data;
    std::memcpy(data.key, key, 32);
    // The stitched code starts at block 0, so it derives the Poly1305 key itself and encrypts the
    // message from block 1.
    data.counter = 0;
    std::memcpy(data.nonce, nonce, 12);
    data.extra_ciphertext = out_tag;
    data.extra_ciphertext_len = extra_in_len;
    c20p1305_seal_stitched(out, in, in_len, ad, ad_len, &data);
    // The stitched routine returns the tag in the first 16 bytes of data.key, so the copy of the
    // key is cleansed immediately afterwards.
    std::memcpy(tag, data.key, 16);
    mem_cleanse(&data, sizeof data);
  } else {
    chacha20_ctr32(out, in, in_len, key, nonce, 1);
    c20p1305_compute_tag(tag, key, nonce, ad, ad_len, out, in_len, out_tag, extra_in_len);
  }
  // A truncated tag is the leading tag_len bytes of the full 16-byte tag.
  std::memcpy(out_tag + extra_in_len, tag, tag_len);
  *out_tag_len = extra_in_len + tag_len;
  mem_cleanse(tag, sizeof tag);
  return 1;
}

int c20p1305_open_core(const std::uint8_t key[32], std::uint8_t* out, const std::uint8_t* nonce,
                       std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                       const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                       std::size_t ad_len, std::size_t tag_len) {
  if (nonce_len != 12) {
    CIPHER_PUT_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  // Only a tag of exactly the length fixed at init is compared; a shorter or longer one fails as a
  // bad decrypt.
  if (in_tag_len != tag_len) {
    CIPHER_PUT_ERROR(CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  if (std::uint64_t(in_len) >= kMaxIn) {
    CIPHER_PUT_ERROR(CIPHER_R_TOO_LARGE);
    return 0;
  }
  std::uint8_t tag[16];
  if (cpu_has_sse41()) {
    ChaChaPolyStitchedData data;
    std::memcpy(data.key, key, 32);
    data.counter = 0;
    std::memcpy(data.nonce, nonce, 12);
    data.extra_ciphertext = nullptr;
    data.extra_ciphertext_len = 0;
    c20p1305_open_stitched(out, in, in_len, ad, ad_len, &data);
    std::memcpy(tag, data.key, 16);
    mem_cleanse(&data, sizeof data);
  } else {
    // The tag is computed over in before out is written, so it still covers the ciphertext when
    // out and in share a buffer.
    c20p1305_compute_tag(tag, key, nonce, ad, ad_len, in, in_len, nullptr, 0);
    chacha20_ctr32(out, in, in_len, key, nonce, 1);
  }
  // The comparison is constant-time, covers only tag_len bytes, and returns nonzero on a mismatch.
  const int bad = mem_ct_compare(tag, in_tag, tag_len);
  mem_cleanse(tag, sizeof tag);
  if (bad) {
    CIPHER_PUT_ERROR(CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  return 1;
}

// Uses the key stored at init directly with the caller's 12-byte nonce and the tag length set at
// init.
int c20p1305_seal_scatter(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                          std::size_t* out_tag_len, std::size_t max_out_tag_len,
                          const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                          std::size_t in_len, const std::uint8_t* extra_in,
                          std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len) {
  return c20p1305_seal_core(stored_key(ctx), out, out_tag, out_tag_len, max_out_tag_len, nonce,
                            nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len,
                            ctx->tag_len);
}

int c20p1305_open_gather(const AeadCtx* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                         std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                         const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                         std::size_t ad_len) {
  return c20p1305_open_core(stored_key(ctx), out, nonce, nonce_len, in, in_len, in_tag, in_tag_len,
                            ad, ad_len, ctx->tag_len);
}

// XChaCha20: subkey from the first 16 nonce bytes, then the 12-byte nonce 0000 || bytes 16..23.
bool xchacha_derive(const AeadCtx* ctx, const std::uint8_t* nonce, std::size_t nonce_len,
                    std::uint8_t subkey[32], std::uint8_t nonce12[12]) {
  // Only a 24-byte nonce is accepted; seal and open then run with the derived 12-byte nonce.
  if (nonce_len != 24) {
    CIPHER_PUT_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return false;
  }
  // A fresh subkey is derived on every call, so the key held in ctx stays the one passed to init.
  hchacha20_subkey(subkey, stored_key(ctx), nonce);
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, nonce + 16, 8);
  return true;
}

int xc20p1305_seal_scatter(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                           std::size_t* out_tag_len, std::size_t max_out_tag_len,
                           const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                           std::size_t in_len, const std::uint8_t* extra_in,
                           std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len) {
  // Both the subkey and the short nonce are stack-local; the subkey is cleansed whether or not the
  // core call succeeds.
  std::uint8_t subkey[32], nonce12[12];
  if (!xchacha_derive(ctx, nonce, nonce_len, subkey, nonce12)) return 0;
  const int ok = c20p1305_seal_core(subkey, out, out_tag, out_tag_len, max_out_tag_len, nonce12, 12,
                                    in, in_len, extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
  mem_cleanse(subkey, sizeof subkey);
  return ok;
}

int xc20p1305_open_gather(const AeadCtx* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                          std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                          const std::uint8_t* in_tag, std::size_t in_tag_len,
                          const std::uint8_t* ad, std::size_t ad_len) {
  std::uint8_t subkey[32], nonce12[12];
  if (!xchacha_derive(ctx, nonce, nonce_len, subkey, nonce12)) return 0;
  const int ok = c20p1305_open_core(subkey, out, nonce12, 12, in, in_len, in_tag, in_tag_len, ad,
                                    ad_len, ctx->tag_len);
  mem_cleanse(subkey, sizeof subkey);
  return ok;
}

// Table for the 12-byte-nonce AEAD: it shares init and the no-op cleanup with the XChaCha table,
// seals through the scatter function and opens through the gather function.
constexpr AeadMethod kChaCha20Poly1305 = {32,
                                          12,
                                          16,
                                          16,
                                          5,
                                          1,
                                          c20p1305_init,
                                          nullptr,
                                          noop_cleanup,
                                          nullptr,
                                          c20p1305_seal_scatter,
                                          c20p1305_open_gather,
                                          nullptr,
                                          nullptr};

}  // namespace

// Reached only when SSE4.1 is present; it takes the AVX2 form when both AVX2 and BMI2 are
// available and the SSE form otherwise.
void c20p1305_seal_stitched(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                            const std::uint8_t* ad, std::size_t ad_len,
                            ChaChaPolyStitchedData* data) {
  if (cpu_has_avx2() && cpu_has_bmi2())
    c20p1305_avx2::seal(out, in, in_len, ad, ad_len, data);
  else
    c20p1305_sse::seal(out, in, in_len, ad, ad_len, data);
}

void c20p1305_open_stitched(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                            const std::uint8_t* ad, std::size_t ad_len,
                            ChaChaPolyStitchedData* data) {
  if (cpu_has_avx2() && cpu_has_bmi2())
    c20p1305_avx2::open(out, in, in_len, ad, ad_len, data);
  else
    c20p1305_sse::open(out, in, in_len, ad, ad_len, data);
}

// Same as the 12-byte table except that the nonce slot holds 24 and seal and open go through the
// XChaCha wrappers, which derive a subkey before calling the shared cores.
const AeadMethod xchacha20_poly1305_method = {32,
                                              24,
                                              16,
                                              16,
                                              6,
                                              1,
                                              c20p1305_init,
                                              nullptr,
                                              noop_cleanup,
                                              nullptr,
                                              xc20p1305_seal_scatter,
                                              xc20p1305_open_gather,
                                              nullptr,
                                              nullptr};

// Returns the address of a constant table with static storage, so the pointer stays valid for the
// life of the program.
const AeadMethod* aead_chacha20_poly1305() { return &kChaCha20Poly1305; }

}  // namespace crypto

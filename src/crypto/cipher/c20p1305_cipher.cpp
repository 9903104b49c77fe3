// ChaCha20-Poly1305 through the cipher object layer: associated data and message in any number
// of calls, the key-stream position carried across them, the tag set or read through controls.

#include <cstring>

#include "crypto/chacha/chacha.h"
#include "crypto/cipher/cipher.h"
#include "crypto/cipher/cipher_error.h"
#include "crypto/core/mem.h"
#include "crypto/poly1305/poly1305.h"

namespace crypto {

namespace {

// counter is the ChaCha20 block index of the next or cached keystream block. keystream_used is how
// many bytes of the cached block are spent, where 0 means none is cached. aad_open marks AD that
// has been fed but not yet padded.
struct C20P1305CipherState {
  std::uint8_t key[32];
  std::uint32_t counter;
  std::uint8_t keystream[64];
  std::uint32_t keystream_used;
  std::uint8_t nonce[12];
  std::uint8_t tag_len;
  std::uint8_t tag[16];
  std::uint64_t aad_len;
  std::uint64_t data_len;
  std::uint32_t poly_started;
  std::uint32_t aad_open;
  // Keeps the state at the 688 bytes its method record announces (ctx_size), which callers
  // that allocate or copy contexts rely on.
  std::uint8_t reserved[16];
  Poly1305State poly;
};
// Must equal the ctx_size that the method record announces via sizeof.
static_assert(sizeof(C20P1305CipherState) == 688);

const std::uint8_t kZeros[16] = {};

C20P1305CipherState* state(CipherCtx* ctx) {
  return static_cast<C20P1305CipherState*>(ctx->cipher_data);
}

// Resets the lengths on every call. The key and IV can be set separately, and a new IV restarts
// the counter at 0. With neither given, the keystream position is left as it was.
int c20p1305_cipher_init(CipherCtx* ctx, const std::uint8_t* key, const std::uint8_t* iv, int) {
  auto* st = state(ctx);
  st->aad_len = st->data_len = 0;
  st->poly_started = st->aad_open = 0;
  if (!key && !iv) return 1;
  if (key) std::memcpy(st->key, key, 32);
  if (iv) {
    st->counter = 0;
    std::memcpy(st->nonce, iv, 12);
  }
  st->keystream_used = 0;
  return 1;
}

// Worked example, starting at counter 1 after the Poly1305 key. A 70-byte call processes one whole
// block at counter 1, then caches block 2 with 6 bytes used. A 58-byte call then finishes block 2
// and returns with counter still 2. A further 10-byte call moves counter to 3 and caches that
// block.
int c20p1305_cipher_stream_xor(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in,
                               std::size_t len) {
  auto* st = state(ctx);
  if (st->keystream_used) {
    while (len && st->keystream_used < 64) {
      *out++ = *in++ ^ st->keystream[st->keystream_used++];
      --len;
    }
    // Input used up first (even exactly at the block's end): the counter moves on only when
    // the next piece starts, so it names the block held in `keystream` until then.
    if (len == 0) return 1;
    st->counter++;
    st->keystream_used = 0;
  }
  std::size_t blocks = len / 64;
  const std::size_t rest = len % 64;
  while (blocks > 0) {
    // Each call to the counter routine covers at most 2^28 blocks and stops at the end of the
    // 32-bit counter. At counter 0xFFFFFFFF, room is 1 and the counter then wraps to 0.
    std::uint64_t piece = blocks < (std::uint64_t(1) << 28) ? blocks : (std::uint64_t(1) << 28);
    const std::uint64_t room = (std::uint64_t(1) << 32) - st->counter;
    if (piece > room) piece = room;
    chacha20_ctr32(out, in, std::size_t(piece * 64), st->key, st->nonce, st->counter);
    st->counter = std::uint32_t(st->counter + piece);
    out += piece * 64;
    in += piece * 64;
    blocks -= std::size_t(piece);
  }
  if (rest) {
    std::memset(st->keystream, 0, 64);
    chacha20_ctr32(st->keystream, st->keystream, 64, st->key, st->nonce, st->counter);
    for (std::size_t i = 0; i < rest; i++) out[i] = in[i] ^ st->keystream[i];
    st->keystream_used = std::uint32_t(rest);
  }
  return 1;
}

void close_aad(C20P1305CipherState* st) {
  if (st->aad_open) {
    // Pads the AD to a 16-byte boundary once, using the total across all calls: 13 bytes of AD get
    // 3 zero bytes.
    if (st->aad_len % 16) poly1305_feed(&st->poly, kZeros, 16 - st->aad_len % 16);
    st->aad_open = 0;
  }
}

int c20p1305_cipher_update(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t len) {
  auto* st = state(ctx);
  // The first update of a message derives the Poly1305 key from keystream block 0, so message data
  // starts at counter 1.
  if (!st->poly_started) {
    std::uint8_t poly_key[32] = {};
    chacha20_ctr32(poly_key, poly_key, 32, st->key, st->nonce, 0);
    poly1305_begin(&st->poly, poly_key);
    mem_cleanse(poly_key, sizeof poly_key);
    st->counter = 1;
    st->keystream_used = 0;
    st->aad_len = st->data_len = 0;
    st->poly_started = 1;
  }
  // in without out is associated data, in with out is message data, and neither finishes the
  // message.
  if (in && !out) {
    poly1305_feed(&st->poly, in, len);
    st->aad_len += len;
    st->aad_open = 1;
    return int(len);
  }
  if (in && out) {
    close_aad(st);
    // Poly1305 always covers ciphertext. When sealing it reads the output after encryption; when
    // opening it reads the input before decryption. This keeps in-place calls (out == in) correct.
    if (ctx->encrypt) {
      c20p1305_cipher_stream_xor(ctx, out, in, len);
      poly1305_feed(&st->poly, out, len);
    } else {
      poly1305_feed(&st->poly, in, len);
      c20p1305_cipher_stream_xor(ctx, out, in, len);
    }
    st->data_len += len;
    return int(len);
  }
  // Finish.
  close_aad(st);
  if (st->data_len % 16) poly1305_feed(&st->poly, kZeros, 16 - st->data_len % 16);
  std::uint8_t lengths[16];
  // The lengths block holds the AD and message byte counts in host byte order.
  std::memcpy(lengths, &st->aad_len, 8);
  std::memcpy(lengths + 8, &st->data_len, 8);
  poly1305_feed(&st->poly, lengths, 16);
  std::uint8_t computed[16];
  poly1305_end(&st->poly, ctx->encrypt ? st->tag : computed);
  // Clearing poly_started makes the next update start a new message with a fresh Poly1305 key.
  st->poly_started = 0;
  if (!ctx->encrypt) {
    // A decryption with no tag set through SET_TAG (tag_len 0) always fails. Otherwise only
    // tag_len bytes are compared.
    const bool bad = st->tag_len == 0 || mem_ct_compare(computed, st->tag, st->tag_len) != 0;
    mem_cleanse(computed, sizeof computed);
    if (bad) return -1;
  }
  return int(len);
}

void c20p1305_cipher_cleanup(CipherCtx* ctx) {
  if (ctx->cipher_data) mem_cleanse(ctx->cipher_data, sizeof(C20P1305CipherState));
}

int c20p1305_cipher_ctrl(CipherCtx* ctx, int type, int arg, void* ptr) {
  switch (type) {
    // Allocates a zeroed state on first use. Later calls keep the key, nonce and counter, but
    // reset message progress and drop any tag set earlier.
    case CIPHER_CTRL_INIT:
      if (!ctx->cipher_data) {
        ctx->cipher_data = mem_zalloc(sizeof(C20P1305CipherState));
        if (!ctx->cipher_data) {
          CIPHER_PUT_ERROR(CIPHER_R_INITIALIZATION_ERROR);
          return 0;
        }
      } else {
        auto* st = state(ctx);
        st->aad_len = st->data_len = 0;
        st->poly_started = st->aad_open = 0;
        st->tag_len = 0;
      }
      return 1;
    case CIPHER_CTRL_COPY: {
      auto* st = state(ctx);
      // Only an in-progress Poly1305 computation needs copying into the destination's state.
      if (!st || !st->poly_started) return 1;
      auto* dst = static_cast<CipherCtx*>(ptr);
      poly1305_state_copy(&state(dst)->poly, &st->poly);
      return 1;
    }
    case CIPHER_CTRL_AEAD_SET_IVLEN:
      return arg == 12 ? 1 : 0;
    case CIPHER_CTRL_AEAD_GET_TAG:
      // The tag can be read only on a sealing context, and only 1 to 16 bytes of it.
      if (!ctx->encrypt || arg < 1 || arg > 16) return 0;
      std::memcpy(ptr, state(ctx)->tag, std::size_t(arg));
      return 1;
    case CIPHER_CTRL_AEAD_SET_TAG:
      // Works only on opening contexts. A null ptr is accepted but stores nothing.
      if (ctx->encrypt || arg < 1 || arg > 16) return 0;
      if (ptr) {
        std::memcpy(state(ctx)->tag, ptr, std::size_t(arg));
        state(ctx)->tag_len = std::uint8_t(arg);
      }
      return 1;
    default:
      return -1;
  }
}

}  // namespace

const CipherMethod cipher_chacha20_poly1305 = {
    950,
    1,
    32,
    12,
    sizeof(C20P1305CipherState),
    CIPHER_FLAG_ALWAYS_CALL_INIT | CIPHER_FLAG_CUSTOM_IV | CIPHER_FLAG_CTRL_INIT |
        CIPHER_FLAG_CUSTOM_CIPHER | CIPHER_FLAG_AEAD_CIPHER | CIPHER_FLAG_CUSTOM_COPY,
    c20p1305_cipher_init,
    c20p1305_cipher_update,
    c20p1305_cipher_cleanup,
    c20p1305_cipher_ctrl};

}  // namespace crypto

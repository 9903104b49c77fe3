// AES-GCM-SIV (RFC 8452): nonce-misuse-resistant AEAD over the library's AES dispatch, with
// POLYVAL computed through the GHASH engine by the mapping of RFC 8452 Appendix A.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/aes/aes.h"
#include "crypto/aes/internal/aes_impl.h"
#include "crypto/cipher/aead.h"
#include "crypto/cipher/cipher_error.h"
#include "crypto/core/byteorder.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/modes/gcm.h"

namespace crypto {

namespace {

// Long-lived per-key state: the key-generating AES schedule, the block routine chosen for it, and
// whether the key is 32 bytes.
struct AesGcmSivCtx {
  AesKey kgk;
  AesBlockFn kgk_block;
  std::uint32_t is_256;
};
// The state lives inside AeadCtx::state, so it must fit the fixed buffer.
static_assert(sizeof(AesGcmSivCtx) <= AEAD_CTX_STATE_SIZE);

// Holds the per-nonce keys, which are derived in each seal or open and wiped afterwards.
struct GcmSivRecordKeys {
  std::uint8_t auth_key[16];
  AesKey enc_ks;
  AesBlockFn enc_block;
};

// S is the running accumulator, kept in GHASH byte order. gmult and ghash are the routines chosen
// for the derived H.
struct PolyvalCtx {
  alignas(16) std::uint8_t S[16];
  GhashEntry Htable[16];
  GhashMultFn gmult;
  GhashBlocksFn ghash;
};

// Reverses all 16 bytes: both halves are byte-swapped and then exchanged, so b[0] ends up at
// b[15].
void byte_reverse(std::uint8_t b[16]) {
  std::uint64_t lo, hi;
  std::memcpy(&lo, b, 8);
  std::memcpy(&hi, b + 8, 8);
  lo = __builtin_bswap64(lo);
  hi = __builtin_bswap64(hi);
  std::memcpy(b, &hi, 8);
  std::memcpy(b + 8, &lo, 8);
}

// Maps the little-endian POLYVAL key onto a GHASH key. The 128-bit value is shifted right by one
// bit; if the bit shifted out at the bottom was set, a constant is xored into the top. The result
// is stored big-endian and the GHASH tables are built from it.
void polyval_init(PolyvalCtx* ctx, const std::uint8_t key[16]) {
  const std::uint64_t lo = load_le64(key), hi = load_le64(key + 8);
  std::uint8_t h[16];
  store_be64(h, (hi >> 1) ^ ((lo & 1) ? 0xE100000000000000ull : 0));
  store_be64(h + 8, (hi << 63) | (lo >> 1));
  int is_avx;
  gcm_select_ghash(&ctx->gmult, &ctx->ghash, ctx->Htable, &is_avx, h);
  mem_cleanse(h, sizeof h);
  std::memset(ctx->S, 0, 16);
}

// Accepts whole blocks only. Each block is byte-reversed in a local copy before GHASH, which
// leaves the caller's input untouched. The 512-byte buffer takes 32 blocks per pass, so 1040 bytes
// go through as 512, 512 and 16.
void polyval_update_blocks(PolyvalCtx* ctx, const std::uint8_t* in, std::size_t in_len) {
  CRYPTO_CHECK((in_len & 15) == 0);
  std::uint8_t buf[512];
  while (in_len > 0) {
    const std::size_t n = in_len < sizeof buf ? in_len : sizeof buf;
    std::memcpy(buf, in, n);
    for (std::size_t i = 0; i < n; i += 16) byte_reverse(buf + i);
    ctx->ghash(ctx->S, ctx->Htable, buf, n);
    in += n;
    in_len -= n;
  }
  mem_cleanse(buf, sizeof buf);
}

// Reverses the accumulator back to POLYVAL byte order.
void polyval_finish(PolyvalCtx* ctx, std::uint8_t out[16]) {
  std::memcpy(out, ctx->S, 16);
  byte_reverse(out);
}

// Feeds whole blocks directly and zero-pads a trailing partial one. With len 20, it feeds 16
// bytes, then a block of 4 data bytes and 12 zeros. With len 0, it feeds nothing.
void absorb_padded(PolyvalCtx* p, const std::uint8_t* in, std::size_t len) {
  const std::size_t whole = len & ~std::size_t(15);
  polyval_update_blocks(p, in, whole);
  if (len > whole) {
    std::uint8_t block[16] = {};
    std::memcpy(block, in + whole, len - whole);
    polyval_update_blocks(p, block, 16);
    mem_cleanse(block, sizeof block);
  }
}

// Encrypts counter blocks 0, 1, and so on (counter in bytes 0 to 3, nonce in bytes 4 to 15) and
// keeps the first 8 bytes of each output. Four steps give 32 bytes: a 16-byte auth key and a
// 16-byte encryption key. Six steps give 48 bytes: a 16-byte auth key and a 32-byte encryption
// key.
void gcm_siv_derive_keys(const AesGcmSivCtx* ctx, GcmSivRecordKeys* out,
                         const std::uint8_t nonce[12]) {
  std::uint8_t material[48];
  const int steps = ctx->is_256 ? 6 : 4;
  for (int i = 0; i < steps; i++) {
    std::uint8_t block[16], enc[16];
    const std::uint32_t ctr = std::uint32_t(i);
    // memcpy puts the counter into the block in host byte order.
    std::memcpy(block, &ctr, 4);
    std::memcpy(block + 4, nonce, 12);
    ctx->kgk_block(block, enc, &ctx->kgk);
    std::memcpy(material + 8 * i, enc, 8);
    mem_cleanse(enc, sizeof enc);
  }
  std::memcpy(out->auth_key, material, 16);
  aes_ctr_set_key_only(&out->enc_ks, &out->enc_block, nullptr, material + 16,
                       ctx->is_256 ? 32 : 16);
  mem_cleanse(material, sizeof material);
}

// Absorbs the AD and then the message, each zero-padded, then a lengths block. The result is xored
// with the nonce and its top bit is cleared; the caller then encrypts it to make the tag.
void gcm_siv_polyval(std::uint8_t out_tag[16], const std::uint8_t* in, std::size_t in_len,
                     const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t auth_key[16],
                     const std::uint8_t nonce[12]) {
  PolyvalCtx p;
  polyval_init(&p, auth_key);
  absorb_padded(&p, ad, ad_len);
  absorb_padded(&p, in, in_len);
  std::uint8_t lengths[16];
  // The callers keep ad_len below 2^61, so ad_len * 8 fits in 64 bits. in_len is at most 2^36 in
  // seal, which gives at most 2^39 bits.
  const std::uint64_t ad_bits = std::uint64_t(ad_len) * 8, in_bits = std::uint64_t(in_len) * 8;
  std::memcpy(lengths, &ad_bits, 8);
  std::memcpy(lengths + 8, &in_bits, 8);
  polyval_update_blocks(&p, lengths, 16);
  polyval_finish(&p, out_tag);
  for (int i = 0; i < 12; i++) out_tag[i] ^= nonce[i];
  out_tag[15] &= 0x7F;
  mem_cleanse(&p, sizeof p);
}

// CTR with the little-endian 32-bit counter in bytes 0..3 (wrapping without a carry into byte
// 4). Counter blocks are encrypted in batches through the implementation's multi-block routine,
// so that AES-NI keeps several blocks in flight and the portable bit-sliced code builds its
// round keys once per batch run rather than once per block.
void gcm_siv_crypt(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                   const std::uint8_t initial_counter[16], AesBlockFn enc_block,
                   const AesKey* enc_ks) {
  constexpr std::size_t kBatch = 32;
  const AesEcbBlocksFn ecb = aes_ecb_blocks_for(enc_block);
  alignas(16) std::uint8_t ctrs[16 * kBatch], ks[16 * kBatch];
  std::uint8_t first[16];
  std::memcpy(first, initial_counter, 16);
  // Setting the top bit of the last byte turns the tag into the initial counter block.
  first[15] |= 0x80;
  std::uint32_t c;
  std::memcpy(&c, first, 4);
  // Bytes 4 to 15 are copied once. Each batch rewrites only bytes 0 to 3, and the uint32 c wraps
  // from 0xFFFFFFFF to 0 without touching byte 4.
  for (std::size_t i = 0; i < kBatch; i++) std::memcpy(ctrs + 16 * i + 4, first + 4, 12);
  while (len > 0) {
    const std::size_t bytes = len < sizeof ks ? len : sizeof ks;
    // Rounds up to whole blocks. For 20 bytes, it encrypts 2 counter blocks, xors 16 bytes as two
    // 8-byte words and the last 4 bytes one at a time.
    const std::size_t blocks = (bytes + 15) / 16;
    for (std::size_t i = 0; i < blocks; i++, c++) std::memcpy(ctrs + 16 * i, &c, 4);
    ecb(ctrs, ks, blocks, enc_ks);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      std::uint64_t a, k;
      std::memcpy(&a, in + i, 8);
      std::memcpy(&k, ks + i, 8);
      a ^= k;
      std::memcpy(out + i, &a, 8);
    }
    for (; i < bytes; i++) out[i] = in[i] ^ ks[i];
    in += bytes;
    out += bytes;
    len -= bytes;
  }
  mem_cleanse(ks, sizeof ks);
}

// Accepts only 16- or 32-byte keys; the tag length must be 0 (the default) or exactly 16.
int gcm_siv_init(AeadCtx* ctx, const std::uint8_t* key, std::size_t key_len,
                 std::size_t requested_tag_len) {
  if (key_len != 16 && key_len != 32) {
    CIPHER_PUT_ERROR(CIPHER_R_BAD_KEY_LENGTH);
    return 0;
  }
  if (requested_tag_len != 0 && requested_tag_len != 16) {
    CIPHER_PUT_ERROR(CIPHER_R_TAG_TOO_LARGE);
    return 0;
  }
  auto* st = reinterpret_cast<AesGcmSivCtx*>(ctx->state);
  // Zeroes the state, so a re-init leaves no field from a previous key.
  std::memset(st, 0, sizeof *st);
  aes_ctr_set_key_only(&st->kgk, &st->kgk_block, nullptr, key, key_len);
  st->is_256 = key_len == 32;
  ctx->tag_len = 16;
  return 1;
}

constexpr std::uint64_t kMaxIn = std::uint64_t(1) << 36;
constexpr std::uint64_t kMaxAd = std::uint64_t(1) << 61;

// The unnamed extra_in arguments are ignored, which matches extra_in_supported = 0 in the records.
int gcm_siv_seal_scatter(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                         std::size_t* out_tag_len, std::size_t max_out_tag_len,
                         const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                         std::size_t in_len, const std::uint8_t*, std::size_t,
                         const std::uint8_t* ad, std::size_t ad_len) {
  const auto* st = reinterpret_cast<const AesGcmSivCtx*>(ctx->state);
  // The first test catches in_len + 16 wrapping size_t; the others enforce the kMaxIn and kMaxAd
  // limits. ad_len must stay strictly below kMaxAd.
  if (in_len + 16 < in_len || std::uint64_t(in_len) > kMaxIn || std::uint64_t(ad_len) >= kMaxAd) {
    CIPHER_PUT_ERROR(CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (max_out_tag_len < 16) {
    CIPHER_PUT_ERROR(CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len != 12) {
    CIPHER_PUT_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  GcmSivRecordKeys keys;
  gcm_siv_derive_keys(st, &keys, nonce);
  std::uint8_t tag[16];
  // The tag depends on the whole plaintext, and encryption uses the tag as its counter seed. So
  // the tag must be computed and encrypted first, and these steps cannot be reordered.
  gcm_siv_polyval(tag, in, in_len, ad, ad_len, keys.auth_key, nonce);
  keys.enc_block(tag, tag, &keys.enc_ks);
  gcm_siv_crypt(out, in, in_len, tag, keys.enc_block, &keys.enc_ks);
  std::memcpy(out_tag, tag, 16);
  *out_tag_len = 16;
  mem_cleanse(&keys, sizeof keys);
  return 1;
}

int gcm_siv_open_gather(const AeadCtx* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                        std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                        const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                        std::size_t ad_len) {
  const auto* st = reinterpret_cast<const AesGcmSivCtx*>(ctx->state);
  // Applies the same AD limit as seal.
  if (std::uint64_t(ad_len) >= kMaxAd) {
    CIPHER_PUT_ERROR(CIPHER_R_TOO_LARGE);
    return 0;
  }
  // A wrong tag length or an oversized ciphertext is reported as a decryption failure.
  if (in_tag_len != 16 || std::uint64_t(in_len) > kMaxIn + 16) {
    CIPHER_PUT_ERROR(CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  if (nonce_len != 12) {
    CIPHER_PUT_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  GcmSivRecordKeys keys;
  gcm_siv_derive_keys(st, &keys, nonce);
  // Decrypts with the received tag as the counter seed, then recomputes the tag over the recovered
  // plaintext. out holds unverified plaintext when this returns 0, and the caller must discard it.
  gcm_siv_crypt(out, in, in_len, in_tag, keys.enc_block, &keys.enc_ks);
  std::uint8_t tag[16];
  gcm_siv_polyval(tag, out, in_len, ad, ad_len, keys.auth_key, nonce);
  keys.enc_block(tag, tag, &keys.enc_ks);
  // Compares in constant time; the keys and the computed tag are wiped before the result is acted
  // on.
  const int bad = mem_ct_compare(tag, in_tag, 16);
  mem_cleanse(&keys, sizeof keys);
  mem_cleanse(tag, sizeof tag);
  if (bad) {
    CIPHER_PUT_ERROR(CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  return 1;
}

}  // namespace

// Fields follow AeadMethod's order: 16-byte key, 12-byte nonce, 16 bytes of overhead, 16-byte tag,
// and no extra_in. init_with_direction, open and both state hooks are null.
const AeadMethod aes_128_gcm_siv_method = {16,
                                           12,
                                           16,
                                           16,
                                           3,
                                           0,
                                           gcm_siv_init,
                                           nullptr,
                                           noop_cleanup,
                                           nullptr,
                                           gcm_siv_seal_scatter,
                                           gcm_siv_open_gather,
                                           nullptr,
                                           nullptr};
const AeadMethod aes_256_gcm_siv_method = {32,
                                           12,
                                           16,
                                           16,
                                           4,
                                           0,
                                           gcm_siv_init,
                                           nullptr,
                                           noop_cleanup,
                                           nullptr,
                                           gcm_siv_seal_scatter,
                                           gcm_siv_open_gather,
                                           nullptr,
                                           nullptr};

}  // namespace crypto

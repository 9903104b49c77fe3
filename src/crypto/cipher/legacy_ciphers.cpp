// Legacy cipher records: AES in CFB with 1-, 8- and 128-bit feedback, and DES / triple DES in
// ECB and CBC. Library surface only; nothing on the TLS path selects them.

#include <cstring>

#include "crypto/aes/aes.h"
#include "crypto/cipher/cipher.h"
#include "crypto/des/des.h"
#include "crypto/modes/cfb.h"

namespace crypto {

namespace {

// Valid only after cipher_ctx_init has bound the method, which allocates ctx_size = sizeof(AesKey)
// zeroed bytes.
AesKey* aes_key(CipherCtx* ctx) { return static_cast<AesKey*>(ctx->cipher_data); }

// CFB uses the encryption schedule for both directions. The bit size is key_len * 8, so a 24-byte
// key gives 192. A null key keeps the earlier schedule, and the IV was already copied into ctx->iv
// by cipher_ctx_init.
int aes_cfb_init(CipherCtx* ctx, const std::uint8_t* key, const std::uint8_t*, int) {
  if (key) aes_set_encrypt_key(key, ctx->method->key_len * 8, aes_key(ctx));
  return 1;
}

// ctx->iv and ctx->num carry the feedback block and the position within it across calls, so a
// message may be split over several updates.
int aes_cfb128_cipher(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  if (!in || !out) return 0;
  aes_cfb128_crypt(in, out, len, aes_key(ctx), ctx->iv, &ctx->num, ctx->encrypt);
  return 1;
}

int aes_cfb8_cipher(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  if (!in || !out) return 0;
  aes_cfb8_crypt(in, out, len, aes_key(ctx), ctx->iv, &ctx->num, ctx->encrypt);
  return 1;
}

int aes_cfb1_cipher(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  if (!in || !out) return 0;
  // Length in bytes, times 8 bits; very long inputs go in steps so the bit count cannot wrap.
  constexpr std::size_t kStep = std::size_t(1) << 60;
  // With a 64-bit size_t, one step of 2^60 bytes is 2^63 bits, which still fits; len * 8 done in
  // one go would wrap once len reaches 2^61.
  while (len >= kStep) {
    aes_cfb1_crypt(in, out, kStep * 8, aes_key(ctx), ctx->iv, &ctx->num, ctx->encrypt);
    in += kStep;
    out += kStep;
    len -= kStep;
  }
  if (len) aes_cfb1_crypt(in, out, len * 8, aes_key(ctx), ctx->iv, &ctx->num, ctx->encrypt);
  return 1;
}

// Single DES uses only ks[0]. Three 128-byte schedules give 384 bytes, the ctx_size of the EDE
// records, while single DES asks for 128.
struct DesState {
  DesKeySchedule ks[3];
};
static_assert(sizeof(DesKeySchedule) == 128);

DesState* des_state(CipherCtx* ctx) { return static_cast<DesState*>(ctx->cipher_data); }

int des_init(CipherCtx* ctx, const std::uint8_t* key, const std::uint8_t*, int) {
  if (key) des_set_key(key, &des_state(ctx)->ks[0]);
  return 1;
}

// Two-key form: K1, K2, K1. Three-key form: K1, K2, K3.
int des_ede_init(CipherCtx* ctx, const std::uint8_t* key, const std::uint8_t*, int) {
  if (!key) return 1;
  DesState* st = des_state(ctx);
  des_set_key(key, &st->ks[0]);
  des_set_key(key + 8, &st->ks[1]);
  // With key_len 16, bytes 0..7 form K1 and 8..15 form K2, and K1 is reused as the third schedule;
  // with 24, bytes 16..23 form K3.
  des_set_key(ctx->method->key_len == 24 ? key + 16 : key, &st->ks[2]);
  return 1;
}

int des_ecb_cipher(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  // Only whole 8-byte blocks are processed: len 20 runs two blocks, leaves the last 4 output bytes
  // unwritten, and still returns 1.
  for (std::size_t i = 0; i + 8 <= len; i += 8)
    des_ecb_encrypt(in + i, out + i, &des_state(ctx)->ks[0], ctx->encrypt);
  return 1;
}

int des_cbc_cipher(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  // The IV copied in by cipher_ctx_init is handed over as the chaining value.
  des_ncbc_encrypt(in, out, len, &des_state(ctx)->ks[0], ctx->iv, ctx->encrypt);
  return 1;
}

int des_ede_ecb_cipher(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  DesState* st = des_state(ctx);
  for (std::size_t i = 0; i + 8 <= len; i += 8)
    des3_ecb_encrypt(in + i, out + i, &st->ks[0], &st->ks[1], &st->ks[2], ctx->encrypt);
  return 1;
}

int des_ede_cbc_cipher(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  DesState* st = des_state(ctx);
  des3_cbc_encrypt(in, out, len, &st->ks[0], &st->ks[1], &st->ks[2], ctx->iv, ctx->encrypt);
  return 1;
}

// State size of every AES CFB record, allocated by cipher_ctx_init.
constexpr std::uint32_t kAesCtx = sizeof(AesKey);

}  // namespace

// Block size 1 because CFB runs on any length; each record takes a 16-byte IV and has no cleanup
// or ctrl hook.
#define AES_CFB(name, nid, bytes, fn)                                                     \
  const CipherMethod name = {nid,          1,  bytes,   16,     kAesCtx, CIPHER_MODE_CFB, \
                             aes_cfb_init, fn, nullptr, nullptr};
AES_CFB(cipher_aes_128_cfb1, 650, 16, aes_cfb1_cipher)
AES_CFB(cipher_aes_192_cfb1, 651, 24, aes_cfb1_cipher)
AES_CFB(cipher_aes_256_cfb1, 652, 32, aes_cfb1_cipher)
AES_CFB(cipher_aes_128_cfb8, 653, 16, aes_cfb8_cipher)
AES_CFB(cipher_aes_192_cfb8, 654, 24, aes_cfb8_cipher)
AES_CFB(cipher_aes_256_cfb8, 655, 32, aes_cfb8_cipher)
AES_CFB(cipher_aes_128_cfb128, 421, 16, aes_cfb128_cipher)
AES_CFB(cipher_aes_192_cfb128, 425, 24, aes_cfb128_cipher)
AES_CFB(cipher_aes_256_cfb128, 429, 32, aes_cfb128_cipher)
#undef AES_CFB

const CipherMethod cipher_des_ecb = {
    29, 8, 8, 0, 128, CIPHER_MODE_ECB, des_init, des_ecb_cipher, nullptr, nullptr};
// CBC records take an 8-byte IV, while the ECB records have iv_len 0, so cipher_ctx_init copies no
// IV bytes for them.
const CipherMethod cipher_des_cbc = {
    31, 8, 8, 8, 128, CIPHER_MODE_CBC, des_init, des_cbc_cipher, nullptr, nullptr};
const CipherMethod cipher_des_ede_ecb = {
    32, 8, 16, 0, 384, CIPHER_MODE_ECB, des_ede_init, des_ede_ecb_cipher, nullptr, nullptr};
const CipherMethod cipher_des_ede_cbc = {
    43, 8, 16, 8, 384, CIPHER_MODE_CBC, des_ede_init, des_ede_cbc_cipher, nullptr, nullptr};
// Only key_len tells two-key from three-key: des_ede_init reads 24 as three separate keys and any
// other length as K1, K2, K1.
const CipherMethod cipher_des_ede3_ecb = {
    33, 8, 24, 0, 384, CIPHER_MODE_ECB, des_ede_init, des_ede_ecb_cipher, nullptr, nullptr};
const CipherMethod cipher_des_ede3_cbc = {
    44, 8, 24, 8, 384, CIPHER_MODE_CBC, des_ede_init, des_ede_cbc_cipher, nullptr, nullptr};

}  // namespace crypto

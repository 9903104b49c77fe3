/*
 * Drives AES-GCM one message at a time over a GcmCtx. gcm_set_iv resets the state and derives the
 * initial counter, and gcm_add_aad folds additional data into the GHASH accumulator Xi. The
 * encrypt and decrypt calls run counter mode and hash the ciphertext, then gcm_finish adds the
 * length block and masks Xi with EK0 to give the tag. Partial blocks carry across calls through
 * ares and mres, so data may arrive in any sizes, but additional data must precede message bytes.
 * Key set-up picks GHASH by CPU capability and enables the stitched path only for AES-NI with the
 * AVX table.
 */
#include "crypto/modes/gcm.h"

#include <cstring>

#include "crypto/aes/internal/aes_impl.h"
#include "crypto/core/byteorder.h"
#include "crypto/core/cpu.h"
#include "crypto/core/mem.h"
#include "crypto/modes/internal/ghash_impl.h"

namespace crypto {

namespace {

// Byte limits on the running totals, checked for wraparound before a length is committed.
constexpr std::uint64_t kMaxAad = std::uint64_t(1) << 61;
constexpr std::uint64_t kMaxMsg = (std::uint64_t(1) << 36) - 32;
constexpr std::size_t kChunk = 3072;  // 192 blocks: CTR and GHASH alternate over L1-sized chunks

inline void xor_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] ^= std::uint8_t(v >> (56 - 8 * i));
}

// Steps shared by the four message routines: length check, closing the additional data, and
// continuing an open block. Returns false on a length refusal; `done` when the input ran out.
int begin_message(GcmCtx* ctx, const std::uint8_t*& in, std::uint8_t*& out, std::size_t& len,
                  bool encrypting, bool* done) {
  *done = false;
  const std::uint64_t total = ctx->len_msg + len;
  // total < len_msg catches 64-bit wraparound; a refused call leaves the context unchanged.
  if (total < ctx->len_msg || total > kMaxMsg) return 0;
  ctx->len_msg = total;
  // Additional data still pending in Xi from gcm_add_aad is multiplied in before the first message
  // byte is hashed.
  if (ctx->ares) {
    ctx->key.gmult(ctx->Xi, ctx->key.Htable);
    ctx->ares = 0;
  }
  unsigned n = ctx->mres;
  if (n) {
    while (n && len) {
      std::uint8_t c = *in++;
      std::uint8_t o = c ^ ctx->EKi[n];
      *out++ = o;
      // GHASH always absorbs ciphertext: the output when encrypting, the input when decrypting.
      ctx->Xi[n] ^= encrypting ? o : c;
      --len;
      n = (n + 1) % 16;
    }
    if (n == 0) {
      ctx->key.gmult(ctx->Xi, ctx->key.Htable);
    } else {
      ctx->mres = n;
      *done = true;
      return 1;
    }
    ctx->mres = 0;
  }
  return 1;
}

void finish_partial(GcmCtx* ctx, const AesKey* key, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t len, bool encrypting) {
  // One fresh keystream block is kept in EKi and mres records how much was used. For example, 5
  // bytes leave mres = 5, so the next call continues at EKi[5]. Xi holds the bytes unmultiplied
  // until the block fills or gcm_finish runs.
  if (len == 0) return;
  ctx->key.block(ctx->Yi, ctx->EKi, key);
  store_be32(ctx->Yi + 12, load_be32(ctx->Yi + 12) + 1);
  for (std::size_t i = 0; i < len; i++) {
    std::uint8_t c = in[i];
    std::uint8_t o = c ^ ctx->EKi[i];
    out[i] = o;
    ctx->Xi[i] ^= encrypting ? o : c;
  }
  ctx->mres = unsigned(len);
}

// Key stream one block at a time through the block routine.
void ctr_by_block(GcmCtx* ctx, const AesKey* key, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t len) {
  // Only the last 32 bits of Yi change; they wrap modulo 2^32 while the first 12 bytes stay fixed.
  std::uint32_t ctr = load_be32(ctx->Yi + 12);
  for (std::size_t i = 0; i < len; i += 16) {
    ctx->key.block(ctx->Yi, ctx->EKi, key);
    ++ctr;
    store_be32(ctx->Yi + 12, ctr);
    for (int j = 0; j < 16; j++) out[i + j] = in[i + j] ^ ctx->EKi[j];
  }
}

void ctr_bulk(GcmCtx* ctx, const AesKey* key, const std::uint8_t* in, std::uint8_t* out,
              std::size_t len, AesCtr32Fn ctr) {
  std::size_t blocks = len / 16;
  ctr(in, out, blocks, key, ctx->Yi);
  // The counter word in Yi is advanced here by the number of blocks the routine was given.
  store_be32(ctx->Yi + 12, load_be32(ctx->Yi + 12) + std::uint32_t(blocks));
}

int crypt_common(GcmCtx* ctx, const AesKey* key, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t len, AesCtr32Fn ctr, bool encrypting) {
  bool done;
  if (!begin_message(ctx, in, out, len, encrypting, &done)) return 0;
  if (done) return 1;
  // The stitched routines return a multiple of 96 bytes, or zero below 288 bytes for encryption or
  // 96 for decryption. They update Yi and Xi themselves, and the remainder falls through to the
  // generic loop.
  if (ctr && (ctx->key.use_hw_gcm_crypt & 1) && len > 0) {
    std::size_t n =
        encrypting ? aes_gcm_stitched_encrypt(in, out, len, key, ctx->Yi, ctx->key.Htable, ctx->Xi)
                   : aes_gcm_stitched_decrypt(in, out, len, key, ctx->Yi, ctx->key.Htable, ctx->Xi);
    in += n;
    out += n;
    len -= n;
  }
  while (len >= 16) {
    // For example, len = 5000 runs a 3072-byte chunk, then 1920 bytes, leaving 8 for
    // finish_partial.
    std::size_t chunk = len >= kChunk ? kChunk : (len & ~std::size_t(15));
    // Decryption hashes ciphertext before counter mode can overwrite it in place; encryption
    // hashes the ciphertext after writing it.
    if (!encrypting) ctx->key.ghash(ctx->Xi, ctx->key.Htable, in, chunk);
    if (ctr)
      ctr_bulk(ctx, key, in, out, chunk, ctr);
    else
      ctr_by_block(ctx, key, in, out, chunk);
    if (encrypting) ctx->key.ghash(ctx->Xi, ctx->key.Htable, out, chunk);
    in += chunk;
    out += chunk;
    len -= chunk;
  }
  finish_partial(ctx, key, in, out, len, encrypting);
  return 1;
}

}  // namespace

void gcm_select_ghash(GhashMultFn* out_mult, GhashBlocksFn* out_hash, GhashEntry Htable[16],
                      int* out_is_avx, const std::uint8_t H[16]) {
  std::uint64_t hi = load_be64(H), lo = load_be64(H + 8);
  *out_is_avx = 0;
  // Fastest available first; only the AVX branch sets is_avx, which gates the stitched path.
  if (cpu_has_fxsr() && cpu_has_pclmul()) {
    if (cpu_has_avx() && cpu_has_movbe()) {
      ghash_avx_init(Htable, H);
      *out_mult = ghash_avx_mult;
      *out_hash = ghash_avx_blocks;
      *out_is_avx = 1;
    } else {
      ghash_clmul_init(Htable, H);
      *out_mult = ghash_clmul_mult;
      *out_hash = ghash_clmul_blocks;
    }
  } else if (cpu_has_ssse3()) {
    gcm_init_ssse3_table(Htable, hi, lo);
    *out_mult = ghash_ssse3_mult;
    *out_hash = ghash_ssse3_blocks;
  } else {
    gcm_init_portable(Htable, hi, lo);
    *out_mult = gcm_gmult_portable;
    *out_hash = gcm_ghash_portable;
  }
  mem_cleanse(&hi, sizeof hi);
  mem_cleanse(&lo, sizeof lo);
}

const char* ghash_impl_name() {
  if (cpu_has_fxsr() && cpu_has_pclmul()) return cpu_has_avx() && cpu_has_movbe() ? "avx" : "clmul";
  if (cpu_has_ssse3()) return "ssse3";
  return "portable";
}

void gcm_key_init(GcmKey* gcm_key, const AesKey* aes_key, AesBlockFn block, bool block_is_aesni) {
  std::memset(gcm_key, 0, sizeof *gcm_key);
  gcm_key->block = block;
  std::uint8_t H[16] = {};
  // The hash key H is the encryption of the all-zero block.
  block(H, H, aes_key);
  int is_avx;
  gcm_select_ghash(&gcm_key->gmult, &gcm_key->ghash, gcm_key->Htable, &is_avx, H);
  mem_cleanse(H, sizeof H);
  gcm_key->use_hw_gcm_crypt = (is_avx && block_is_aesni) ? 1 : 0;
}

AesCtr32Fn aes_ctr_set_key(AesKey* aes_key, GcmKey* gcm_key, AesBlockFn* out_block,
                           const std::uint8_t* user_key, std::size_t key_bytes) {
  AesBlockFn block;
  bool is_aesni;
  AesCtr32Fn ctr = aes_ctr_set_key_only(aes_key, &block, &is_aesni, user_key, key_bytes);
  if (gcm_key) gcm_key_init(gcm_key, aes_key, block, is_aesni);
  if (out_block) *out_block = block;
  return ctr;
}

void gcm_set_iv(GcmCtx* ctx, const AesKey* aes_key, const std::uint8_t* iv, std::size_t iv_len) {
  std::memset(ctx->Yi, 0, 16);
  std::memset(ctx->Xi, 0, 16);
  ctx->len_aad = 0;
  ctx->len_msg = 0;
  ctx->mres = 0;
  ctx->ares = 0;
  std::uint32_t ctr;
  // A 12-byte IV becomes the counter block IV || 0^31 || 1 directly. Any other length is hashed
  // with ctx->key's GHASH, so ctx->key must already be filled in, and a block carrying the IV
  // length in bits follows.
  if (iv_len == 12) {
    std::memcpy(ctx->Yi, iv, 12);
    ctx->Yi[15] = 1;
    ctr = 1;
  } else {
    std::size_t len = iv_len;
    while (len >= 16) {
      for (int i = 0; i < 16; i++) ctx->Yi[i] ^= iv[i];
      ctx->key.gmult(ctx->Yi, ctx->key.Htable);
      iv += 16;
      len -= 16;
    }
    if (len) {
      for (std::size_t i = 0; i < len; i++) ctx->Yi[i] ^= iv[i];
      ctx->key.gmult(ctx->Yi, ctx->key.Htable);
    }
    xor_be64(ctx->Yi + 8, std::uint64_t(iv_len) * 8);
    ctx->key.gmult(ctx->Yi, ctx->key.Htable);
    ctr = load_be32(ctx->Yi + 12);
  }
  // EK0, the keystream for counter value ctr, masks the tag; message blocks start at ctr + 1.
  ctx->key.block(ctx->Yi, ctx->EK0, aes_key);
  store_be32(ctx->Yi + 12, ctr + 1);
}

int gcm_add_aad(GcmCtx* ctx, const std::uint8_t* aad, std::size_t len) {
  // Additional data is refused once message bytes have been counted.
  if (ctx->len_msg != 0) return 0;
  const std::uint64_t total = ctx->len_aad + len;
  if (total > kMaxAad || total < ctx->len_aad) return 0;
  ctx->len_aad = total;
  unsigned n = ctx->ares;
  if (n) {
    while (n && len) {
      ctx->Xi[n] ^= *aad++;
      --len;
      n = (n + 1) % 16;
    }
    if (n == 0) {
      ctx->key.gmult(ctx->Xi, ctx->key.Htable);
    } else {
      ctx->ares = n;
      return 1;
    }
  }
  std::size_t whole = len & ~std::size_t(15);
  if (whole) {
    ctx->key.ghash(ctx->Xi, ctx->key.Htable, aad, whole);
    aad += whole;
    len -= whole;
  }
  // The unfilled tail is XORed into Xi unmultiplied; ares records its length so the next call,
  // begin_message or gcm_finish closes it.
  for (std::size_t i = 0; i < len; i++) ctx->Xi[i] ^= aad[i];
  ctx->ares = unsigned(len);
  return 1;
}

int gcm_encrypt(GcmCtx* ctx, const AesKey* key, const std::uint8_t* in, std::uint8_t* out,
                std::size_t len) {
  // A null counter routine selects the one-block path and rules out the stitched routines.
  return crypt_common(ctx, key, in, out, len, nullptr, true);
}
int gcm_decrypt(GcmCtx* ctx, const AesKey* key, const std::uint8_t* in, std::uint8_t* out,
                std::size_t len) {
  return crypt_common(ctx, key, in, out, len, nullptr, false);
}
int gcm_encrypt_ctr32(GcmCtx* ctx, const AesKey* key, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t len, AesCtr32Fn ctr) {
  return crypt_common(ctx, key, in, out, len, ctr, true);
}
int gcm_decrypt_ctr32(GcmCtx* ctx, const AesKey* key, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t len, AesCtr32Fn ctr) {
  return crypt_common(ctx, key, in, out, len, ctr, false);
}

void gcm_finish(GcmCtx* ctx) {
  // Closes whichever partial block is pending, hashes the bit lengths of the additional data and
  // message, then masks with EK0, leaving the tag in Xi.
  if (ctx->mres || ctx->ares) ctx->key.gmult(ctx->Xi, ctx->key.Htable);
  xor_be64(ctx->Xi, ctx->len_aad * 8);
  xor_be64(ctx->Xi + 8, ctx->len_msg * 8);
  ctx->key.gmult(ctx->Xi, ctx->key.Htable);
  for (int i = 0; i < 16; i++) ctx->Xi[i] ^= ctx->EK0[i];
}

}  // namespace crypto

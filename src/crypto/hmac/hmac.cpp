/*
 * Implements HMAC by keeping three raw digest states in a fixed-size context. The inner and outer
 * states absorb the key XORed with the two pads once, at keying time, and the work state is reset
 * from the inner state for each message. A static table maps each supported DigestMethod to
 * type-erased init, update and final wrappers; hmac_method_for_digest picks a row and stores it in
 * the context. Calls go hmac_init_ex, then any number of HMAC_Update, then HMAC_Final, and a phase
 * byte enforces that order. A finished context is reused by calling hmac_init_ex again with a null
 * key, and the TLS PRF drives copies of one keyed context to build the P_hash chain.
 */
#include "crypto/hmac/hmac.h"

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/digest/keccak.h"
#include "crypto/digest/sha.h"

namespace crypto {

namespace {

// These adapters cast the untyped state to the concrete digest state, so every table row shares
// the same function-pointer signatures; N puts the output length into the instantiation but is not
// read in the body.
template <typename S, int (*F)(S*)>
int init_fn(void* s) {
  return F(static_cast<S*>(s));
}
template <typename S, int (*F)(S*, const void*, std::size_t)>
int update_fn(void* s, const void* d, std::size_t n) {
  return F(static_cast<S*>(s), d, n);
}
template <typename S, std::size_t N, int (*F)(std::uint8_t*, S*)>
int final_fn(std::uint8_t* out, void* s) {
  return F(out, static_cast<S*>(s));
}
template <typename S, int (*F)(S*, const std::uint8_t*, std::uint64_t)>
int import_fn(void* s, const std::uint8_t* w, std::uint64_t bits) {
  return F(static_cast<S*>(s), w, bits);
}
template <typename S, int (*F)(const S*, std::uint8_t*, std::uint64_t*)>
int export_fn(const void* s, std::uint8_t* w, std::uint64_t* bits) {
  return F(static_cast<const S*>(s), w, bits);
}

// Wrappers with exactly the (out, state) signature that final_fn's template parameter requires.
int sha256_final32(std::uint8_t* out, Sha256State* s) { return sha256_final(out, s); }
int sha224_final28(std::uint8_t* out, Sha256State* s) { return sha224_final(out, s); }
int sha384_final48(std::uint8_t* out, Sha512State* s) { return sha384_final(out, s); }
int sha512_final64(std::uint8_t* out, Sha512State* s) { return sha512_final(out, s); }
int sha512_224_final28(std::uint8_t* out, Sha512State* s) { return sha512_224_final(out, s); }
int sha512_256_final32(std::uint8_t* out, Sha512State* s) { return sha512_256_final(out, s); }
int sha1_final20(std::uint8_t* out, Sha1State* s) { return sha1_final(out, s); }
int md5_final16(std::uint8_t* out, Md5State* s) { return md5_final(out, s); }

// Returns the table and writes its row count to count. The function-local static is built on the
// first call, and rows are matched by pointer identity of the DigestMethod. The second field is 0
// for the SHA-3 rows, which also have no import or export functions.
const HmacMethod* method_table(std::size_t* count) {
  static const HmacMethod kTable[] = {
      {md_sha256(), 32, init_fn<Sha256State, sha256_init>, update_fn<Sha256State, sha256_update>,
       final_fn<Sha256State, 32, sha256_final32>, import_fn<Sha256State, sha256_init_from_state>,
       export_fn<Sha256State, sha256_get_state>},
      {md_sha1(), 20, init_fn<Sha1State, sha1_init>, update_fn<Sha1State, sha1_update>,
       final_fn<Sha1State, 20, sha1_final20>, import_fn<Sha1State, sha1_init_from_state>,
       export_fn<Sha1State, sha1_get_state>},
      {md_sha384(), 64, init_fn<Sha512State, sha384_init>, update_fn<Sha512State, sha512_update>,
       final_fn<Sha512State, 48, sha384_final48>, import_fn<Sha512State, sha384_init_from_state>,
       export_fn<Sha512State, sha512_get_state>},
      {md_sha512(), 64, init_fn<Sha512State, sha512_init>, update_fn<Sha512State, sha512_update>,
       final_fn<Sha512State, 64, sha512_final64>, import_fn<Sha512State, sha512_init_from_state>,
       export_fn<Sha512State, sha512_get_state>},
      {md_md5(), 16, init_fn<Md5State, md5_init>, update_fn<Md5State, md5_update>,
       final_fn<Md5State, 16, md5_final16>, import_fn<Md5State, md5_init_from_state>,
       export_fn<Md5State, md5_get_state>},
      {md_sha224(), 32, init_fn<Sha256State, sha224_init>, update_fn<Sha256State, sha256_update>,
       final_fn<Sha256State, 28, sha224_final28>, import_fn<Sha256State, sha224_init_from_state>,
       export_fn<Sha256State, sha256_get_state>},
      {md_sha512_224(), 64, init_fn<Sha512State, sha512_224_init>,
       update_fn<Sha512State, sha512_update>, final_fn<Sha512State, 28, sha512_224_final28>,
       import_fn<Sha512State, sha512_224_init_from_state>,
       export_fn<Sha512State, sha512_get_state>},
      {md_sha512_256(), 64, init_fn<Sha512State, sha512_256_init>,
       update_fn<Sha512State, sha512_update>, final_fn<Sha512State, 32, sha512_256_final32>,
       import_fn<Sha512State, sha512_256_init_from_state>,
       export_fn<Sha512State, sha512_get_state>},
      {md_sha3_224(), 0, init_fn<KeccakState, sha3_224_init>, update_fn<KeccakState, sha3_update>,
       final_fn<KeccakState, 28, sha3_final>, nullptr, nullptr},
      {md_sha3_256(), 0, init_fn<KeccakState, sha3_256_init>, update_fn<KeccakState, sha3_update>,
       final_fn<KeccakState, 32, sha3_final>, nullptr, nullptr},
      {md_sha3_384(), 0, init_fn<KeccakState, sha3_384_init>, update_fn<KeccakState, sha3_update>,
       final_fn<KeccakState, 48, sha3_final>, nullptr, nullptr},
      {md_sha3_512(), 0, init_fn<KeccakState, sha3_512_init>, update_fn<KeccakState, sha3_update>,
       final_fn<KeccakState, 64, sha3_final>, nullptr, nullptr},
  };
  *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

}  // namespace

void hmac_ctx_init(HmacCtx* ctx) noexcept { std::memset(ctx, 0, sizeof *ctx); }

void hmac_ctx_cleanse(HmacCtx* ctx) noexcept { cleanse(ctx, sizeof *ctx); }

int hmac_ctx_copy(HmacCtx* dst, const HmacCtx* src) noexcept {
  std::memcpy(dst, src, sizeof *dst);
  return 1;
}

// Points ctx->hash_entry and ctx->digest at md's row and returns 1 on success.
int hmac_method_for_digest(HmacCtx* ctx, const DigestMethod* md) noexcept {
  // A null md, or the digest a keyed context already uses, keeps the current entry. This succeeds
  // only if the context is ready or mid-message, so a null md on a never-keyed context fails.
  if (md == nullptr || (ctx->phase != HMAC_NEVER_KEYED && md == ctx->digest)) {
    return ctx->phase == HMAC_READY || ctx->phase == HMAC_IN_PROGRESS;
  }
  std::size_t count;
  const HmacMethod* table = method_table(&count);
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].digest == md) {
      ctx->hash_entry = &table[i];
      ctx->digest = md;
      return 1;
    }
  }
  // An unknown digest clears the entry and returns 0 but leaves ctx->digest unchanged.
  ctx->hash_entry = nullptr;
  return 0;
}

int hmac_init_ex(HmacCtx* ctx, const void* key, std::size_t key_len, const DigestMethod* md,
                 void* engine) noexcept {
  CRYPTO_CHECK(engine == nullptr);
  if (ctx == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  // Extendable-output digests are refused before any context state changes.
  if (md != nullptr && (md->flags & EVP_MD_FLAG_XOF)) {
    CRYPTO_PUT_ERROR(ERR_LIB_HMAC, 106);
    return 0;
  }
  // A finished context counts as ready here, so passing a null key after HMAC_Final restarts under
  // the same key.
  if (ctx->phase == HMAC_FINISHED) ctx->phase = HMAC_READY;
  // With no new key and no change of digest, the context is only rewound. A mid-message work state
  // is overwritten from the stored inner state; a ready one already equals it.
  if ((ctx->phase == HMAC_READY || ctx->phase == HMAC_IN_PROGRESS) && key == nullptr &&
      (md == nullptr || md == ctx->digest)) {
    if (ctx->phase == HMAC_IN_PROGRESS) {
      std::memcpy(ctx->work_state, ctx->inner_state, HMAC_STATE_SIZE);
    }
    ctx->phase = HMAC_READY;
    return 1;
  }
  // From here on the context is re-keyed. A null md keeps the current digest, and a never-keyed
  // context with a null md fails here.
  if (!hmac_method_for_digest(ctx, md)) return 0;
  const HmacMethod* m = ctx->hash_entry;
  const std::size_t b = ctx->digest->block_size;
  // The pad loops below work in 8-byte words, so the block size must be a multiple of 8 and fit
  // the local buffers.
  CRYPTO_CHECK(b % 8 == 0 && b <= HMAC_MAX_BLOCK_SIZE);

  // key_block is zero-filled, so a short key ends up right-padded with zeros to b bytes; for
  // example, a 20-byte key for SHA-256 (b = 64) leaves 44 zero bytes.
  alignas(8) std::uint8_t key_block[HMAC_MAX_BLOCK_SIZE] = {};
  alignas(8) std::uint8_t pad[HMAC_MAX_BLOCK_SIZE];
  bool ok = true;
  if (key_len <= b) {
    if (key_len) std::memcpy(key_block, key, key_len);
  } else {
    // A key longer than the block is replaced by its digest. The digest is computed in work_state,
    // which is overwritten from inner_state at the end anyway.
    ok = m->hash_init(ctx->work_state) && m->hash_update(ctx->work_state, key, key_len) &&
         m->hash_final(key_block, ctx->work_state);
  }
  if (ok) {
    // XORs the padded key with the inner-pad byte one word at a time; the inner state then absorbs
    // exactly one block.
    for (std::size_t i = 0; i < b; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, key_block + i, 8);
      w ^= 0x3636363636363636ULL;
      std::memcpy(pad + i, &w, 8);
    }
    ok = m->hash_init(ctx->inner_state) && m->hash_update(ctx->inner_state, pad, b);
  }
  // Does the same with the outer-pad byte, for the outer state.
  if (ok) {
    for (std::size_t i = 0; i < b; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, key_block + i, 8);
      w ^= 0x5c5c5c5c5c5c5c5cULL;
      std::memcpy(pad + i, &w, 8);
    }
    ok = m->hash_init(ctx->outer_state) && m->hash_update(ctx->outer_state, pad, b);
  }
  // Both key-derived buffers are wiped whether or not keying succeeded.
  cleanse(pad, sizeof pad);
  cleanse(key_block, sizeof key_block);
  if (!ok) {
    // A failed digest call wipes the whole context, including the partly built states.
    hmac_ctx_cleanse(ctx);
    return 0;
  }
  // The work state starts as a copy of the inner state, so message data follows directly after the
  // inner pad block.
  std::memcpy(ctx->work_state, ctx->inner_state, HMAC_STATE_SIZE);
  ctx->phase = HMAC_READY;
  return 1;
}

int HMAC_Update(HmacCtx* ctx, const void* data, std::size_t len) noexcept {
  // Data is accepted only on a keyed context that has not yet been finished.
  if (ctx->phase != HMAC_READY && ctx->phase != HMAC_IN_PROGRESS) return 0;
  // Marking the context in progress tells hmac_init_ex that the work state must be rewound on a
  // keyless reset.
  ctx->phase = HMAC_IN_PROGRESS;
  return ctx->hash_entry->hash_update(ctx->work_state, data, len);
}

// Completes the inner hash into buf, then hashes buf in a fresh copy of the outer state and writes
// the tag to out.
int HMAC_Final(HmacCtx* ctx, std::uint8_t* out, unsigned* out_len) noexcept {
  if (out == nullptr || (ctx->phase != HMAC_READY && ctx->phase != HMAC_IN_PROGRESS)) return 0;
  const HmacMethod* m = ctx->hash_entry;
  // The tag written to out is md_size bytes; out_len is optional.
  const unsigned size = ctx->digest->md_size;
  std::uint8_t buf[EVP_MAX_MD_SIZE];
  bool ok = m->hash_final(buf, ctx->work_state);
  if (ok) {
    // The outer state is copied rather than used in place, so it stays intact for later messages
    // under the same key.
    std::memcpy(ctx->work_state, ctx->outer_state, HMAC_STATE_SIZE);
    ok = m->hash_update(ctx->work_state, buf, size) && m->hash_final(out, ctx->work_state);
  }
  cleanse(buf, sizeof buf);
  if (!ok) {
    // On failure the context is wiped and a length of 0 is reported.
    hmac_ctx_cleanse(ctx);
    if (out_len != nullptr) *out_len = 0;
    return 0;
  }
  // The work state is rewound to the inner state. The phase becomes finished, so Update and Final
  // fail until hmac_init_ex is called again.
  std::memcpy(ctx->work_state, ctx->inner_state, HMAC_STATE_SIZE);
  ctx->phase = HMAC_FINISHED;
  if (out_len != nullptr) *out_len = size;
  return 1;
}

// Keys a stack context, hashes data in one pass, wipes the context, and returns out on success.
std::uint8_t* hmac_oneshot(const DigestMethod* md, const void* key, std::size_t key_len,
                           const void* data, std::size_t data_len, std::uint8_t* out,
                           unsigned* out_len) noexcept {
  if (out == nullptr) return nullptr;
  HmacCtx ctx;
  hmac_ctx_init(&ctx);
  const bool ok = hmac_init_ex(&ctx, key, key_len, md) && HMAC_Update(&ctx, data, data_len) &&
                  HMAC_Final(&ctx, out, out_len);
  hmac_ctx_cleanse(&ctx);
  if (!ok) {
    // When md is non-null, the first md_size bytes of out are zeroed on failure so no partial tag
    // remains.
    if (md != nullptr) cleanse(out, md->md_size);
    return nullptr;
  }
  return out;
}

// Computes P_hash, with seed = label ‖ seed1 ‖ seed2. A(1) = HMAC(secret, seed), each output block
// is HMAC(secret, A(i) ‖ seed), and A(i+1) = HMAC(secret, A(i)). The secret is keyed once into
// templ, and templ is copied for every HMAC. Output is XORed into out rather than written, so the
// caller must preset out.
int tls1_p_hash(std::uint8_t* out, std::size_t out_len, const DigestMethod* md,
                const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* label,
                std::size_t label_len, const std::uint8_t* seed1, std::size_t seed1_len,
                const std::uint8_t* seed2, std::size_t seed2_len) noexcept {
  const std::size_t h = md->md_size;
  HmacCtx templ, work, aside;
  hmac_ctx_init(&templ);
  hmac_ctx_init(&work);
  hmac_ctx_init(&aside);
  std::uint8_t A[EVP_MAX_MD_SIZE], block[EVP_MAX_MD_SIZE];
  unsigned a_len = 0;
  int result = 0;
  auto absorb_seed = [&](HmacCtx* c) {
    return HMAC_Update(c, label, label_len) && HMAC_Update(c, seed1, seed1_len) &&
           HMAC_Update(c, seed2, seed2_len);
  };
  if (hmac_init_ex(&templ, secret, secret_len, md) && hmac_ctx_copy(&work, &templ) &&
      absorb_seed(&work) && HMAC_Final(&work, A, &a_len)) {
    for (;;) {
      hmac_ctx_copy(&work, &templ);
      if (!HMAC_Update(&work, A, a_len)) break;
      // When more output is needed, the state after absorbing A(i) is saved in aside; finishing it
      // later yields A(i+1) without hashing A(i) again.
      const bool more = out_len > h;
      if (more) hmac_ctx_copy(&aside, &work);
      unsigned n = 0;
      // The check n != h rejects a digest that reports a size other than md_size.
      if (!absorb_seed(&work) || !HMAC_Final(&work, block, &n) || n != h) break;
      // Only the last block is truncated. For example, out_len 100 with SHA-256 (h = 32) takes 32,
      // 32 and 32 bytes, then 4.
      const std::size_t take = out_len < h ? out_len : h;
      for (std::size_t i = 0; i < take; ++i) out[i] ^= block[i];
      if (!more) {
        result = 1;
        break;
      }
      out += h;
      out_len -= h;
      if (!HMAC_Final(&aside, A, &a_len)) break;
    }
  }
  // All intermediate values and contexts are wiped however the loop ended; result is 1 only after
  // the final block has been XORed in.
  cleanse(A, sizeof A);
  cleanse(block, sizeof block);
  hmac_ctx_cleanse(&work);
  hmac_ctx_cleanse(&aside);
  hmac_ctx_cleanse(&templ);
  return result;
}

int tls1_prf_derive(const DigestMethod* md, std::uint8_t* out, std::size_t out_len,
                    const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* label,
                    std::size_t label_len, const std::uint8_t* seed1, std::size_t seed1_len,
                    const std::uint8_t* seed2, std::size_t seed2_len) noexcept {
  // An empty output needs no hashing and succeeds.
  if (out_len == 0) return 1;
  // out is zeroed first because tls1_p_hash XORs into it; with MD5-SHA1 the second call XORs the
  // SHA-1 stream onto the MD5 one.
  std::memset(out, 0, out_len);
  int ok;
  if (md == md_md5_sha1()) {
    // half rounds up, and the second half starts at secret_len / 2. For a 5-byte secret, MD5 gets
    // bytes 0-2 and SHA-1 gets bytes 2-4, so byte 2 is shared.
    const std::size_t half = secret_len - secret_len / 2;
    ok = tls1_p_hash(out, out_len, md_md5(), secret, half, label, label_len, seed1, seed1_len,
                     seed2, seed2_len) &&
         tls1_p_hash(out, out_len, md_sha1(), secret + secret_len / 2, half, label, label_len,
                     seed1, seed1_len, seed2, seed2_len);
  } else {
    ok = tls1_p_hash(out, out_len, md, secret, secret_len, label, label_len, seed1, seed1_len,
                     seed2, seed2_len);
  }
  // A failed PRF must not leave a partly derived key behind.
  if (!ok) cleanse(out, out_len);
  return ok;
}

}  // namespace crypto

/*
 * Gives every hash of the library a DigestMethod record and drives streaming digest contexts
 * through those records. Each hash has small hook functions that treat the context's heap block
 * md_data as that hash's state and call the low-level init, update and final routines. The getters
 * return records whose fields give the sizes and the hooks. digest_init_ex allocates a block of
 * ctx_size bytes, binds the update hook and resets the state, digest_update forwards to the hook,
 * and digest_final_ex writes the digest and wipes the state. The block is released only by
 * digest_ctx_cleanup. digest_by_name, digest_oneshot and mgf1_generate are built on these calls,
 * and copying duplicates both the state block and any public-key context.
 */
#include "crypto/digest/digest.h"

#include <atomic>
#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/keccak.h"
#include "crypto/digest/legacy.h"
#include "crypto/digest/sha.h"

namespace crypto {

namespace {

// These sizes must equal the ctx_size values in the method records below (92, 96, 112, 216, 400).
// digest_init_ex allocates exactly ctx_size bytes and the hooks cast the block to these types, so
// a state that grew past ctx_size would overrun the block.
static_assert(sizeof(Md4State) == 92 && sizeof(Md5State) == 92);
static_assert(sizeof(Sha1State) == 96 && sizeof(Ripemd160State) == 96);
static_assert(sizeof(Sha256State) == 112 && sizeof(Sha512State) == 216);
static_assert(sizeof(KeccakState) == 400 && sizeof(Blake2bState) == 216);

// The cast is unchecked. It is valid only after digest_init_ex has allocated a block of the bound
// method's ctx_size.
template <typename S>
S* state(DigestCtx* ctx) {
  return static_cast<S*>(ctx->md_data);
}

// The low-level init and final routines report success as 1. The hooks that call them return void,
// so any other result aborts through fatal_error instead of being lost.
void require(int ok) {
  if (ok != 1) fatal_error("digest: low-level call failed");
}

// MD4
void md4_hook_init(DigestCtx* c) { require(md4_init(state<Md4State>(c))); }
// Update hooks return the low-level result unchanged; digest_update passes it to the caller.
int md4_hook_update(DigestCtx* c, const void* d, std::size_t n) {
  return md4_update(state<Md4State>(c), d, n);
}
void md4_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(md4_final(out, state<Md4State>(c)));
}

// MD5
void md5_hook_init(DigestCtx* c) { require(md5_init(state<Md5State>(c))); }
int md5_hook_update(DigestCtx* c, const void* d, std::size_t n) {
  return md5_update(state<Md5State>(c), d, n);
}
void md5_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(md5_final(out, state<Md5State>(c)));
}

// MD5 and SHA-1 side by side
struct Md5Sha1State {
  Md5State md5;
  Sha1State sha1;
};
static_assert(sizeof(Md5Sha1State) == 188);
void md5_sha1_init(DigestCtx* c) {
  auto* s = state<Md5Sha1State>(c);
  require(md5_init(&s->md5));
  require(sha1_init(&s->sha1));
}
int md5_sha1_update(DigestCtx* c, const void* d, std::size_t n) {
  auto* s = state<Md5Sha1State>(c);
  // The && short-circuits: if the MD5 update fails, SHA-1 never sees the data and 0 is returned.
  return md5_update(&s->md5, d, n) && sha1_update(&s->sha1, d, n);
}
void md5_sha1_final(DigestCtx* c, std::uint8_t* out) {
  auto* s = state<Md5Sha1State>(c);
  require(md5_final(out, &s->md5));
  require(sha1_final(out + MD5_DIGEST_LENGTH, &s->sha1));
}

// RIPEMD-160
void ripemd_init(DigestCtx* c) { require(ripemd160_init(state<Ripemd160State>(c))); }
int ripemd_update(DigestCtx* c, const void* d, std::size_t n) {
  return ripemd160_update(state<Ripemd160State>(c), d, n);
}
void ripemd_final(DigestCtx* c, std::uint8_t* out) {
  require(ripemd160_final(out, state<Ripemd160State>(c)));
}

// SHA-1
void sha1_hook_init(DigestCtx* c) { require(sha1_init(state<Sha1State>(c))); }
int sha1_hook_update(DigestCtx* c, const void* d, std::size_t n) {
  return sha1_update(state<Sha1State>(c), d, n);
}
void sha1_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(sha1_final(out, state<Sha1State>(c)));
}

// SHA-224 / SHA-256
void sha224_hook_init(DigestCtx* c) { require(sha224_init(state<Sha256State>(c))); }
void sha256_hook_init(DigestCtx* c) { require(sha256_init(state<Sha256State>(c))); }
int sha256_hook_update(DigestCtx* c, const void* d, std::size_t n) {
  return sha256_update(state<Sha256State>(c), d, n);
}
// SHA-224 and SHA-256 share one state type and one update hook; only the init hook and the number
// of bytes written at the end differ. The SHA-512 family below works the same way.
void sha224_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(sha256_final_impl(out, SHA224_DIGEST_LENGTH, state<Sha256State>(c)));
}
void sha256_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(sha256_final_impl(out, SHA256_DIGEST_LENGTH, state<Sha256State>(c)));
}

// SHA-512 family
void sha384_hook_init(DigestCtx* c) { require(sha384_init(state<Sha512State>(c))); }
void sha512_hook_init(DigestCtx* c) { require(sha512_init(state<Sha512State>(c))); }
void sha512_224_hook_init(DigestCtx* c) { require(sha512_224_init(state<Sha512State>(c))); }
void sha512_256_hook_init(DigestCtx* c) { require(sha512_256_init(state<Sha512State>(c))); }
int sha512_hook_update(DigestCtx* c, const void* d, std::size_t n) {
  return sha512_update(state<Sha512State>(c), d, n);
}
void sha384_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(sha512_final_impl(out, SHA384_DIGEST_LENGTH, state<Sha512State>(c)));
}
// Unlike its siblings, this hook takes the output length from the state's md_len field rather than
// from a constant.
void sha512_hook_final(DigestCtx* c, std::uint8_t* out) {
  auto* s = state<Sha512State>(c);
  require(sha512_final_impl(out, s->md_len, s));
}
void sha512_224_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(sha512_final_impl(out, SHA512_224_DIGEST_LENGTH, state<Sha512State>(c)));
}
void sha512_256_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(sha512_final_impl(out, SHA512_256_DIGEST_LENGTH, state<Sha512State>(c)));
}

// SHA-3 and SHAKE
KeccakState* keccak(DigestCtx* c) {
  if (c->md_data == nullptr) fatal_error("digest: no state block");
  return state<KeccakState>(c);
}
void sha3_224_hook_init(DigestCtx* c) { require(sha3_224_init(keccak(c))); }
void sha3_256_hook_init(DigestCtx* c) { require(sha3_256_init(keccak(c))); }
void sha3_384_hook_init(DigestCtx* c) { require(sha3_384_init(keccak(c))); }
void sha3_512_hook_init(DigestCtx* c) { require(sha3_512_init(keccak(c))); }
void shake128_hook_init(DigestCtx* c) { require(shake128_init(keccak(c))); }
void shake256_hook_init(DigestCtx* c) { require(shake256_init(keccak(c))); }
int sha3_hook_update(DigestCtx* c, const void* d, std::size_t n) {
  return sha3_update(static_cast<KeccakState*>(c->md_data), d, n);
}
void sha3_hook_final(DigestCtx* c, std::uint8_t* out) { require(sha3_final(out, keccak(c))); }
// Being an int-returning hook, it reports a null state or null output as 0 instead of aborting.
// The caller chooses the output length n.
int shake_hook_final_xof(DigestCtx* c, std::uint8_t* out, std::size_t n) {
  if (c->md_data == nullptr || out == nullptr) return 0;
  return shake_final(out, state<KeccakState>(c), n);
}
void shake_hook_squeeze(DigestCtx* c, std::uint8_t* out, std::size_t n) {
  require(shake_squeeze(out, keccak(c), n));
}

// BLAKE2b-256
void blake2b_hook_init(DigestCtx* c) { blake2b256_init(state<Blake2bState>(c)); }
int blake2b_hook_update(DigestCtx* c, const void* d, std::size_t n) {
  return blake2b256_update(state<Blake2bState>(c), d, n);
}
void blake2b_hook_final(DigestCtx* c, std::uint8_t* out) {
  require(blake2b256_final(out, state<Blake2bState>(c)));
}

// Constant-initialised, so it needs no first-use initialisation. In field order: id 257, md_size
// 16, flags 0, the three hooks, block_size 64, ctx_size 92, and no XOF hooks.
constexpr DigestMethod kMd4{257, 16, 0,       md4_hook_init, md4_hook_update, md4_hook_final,
                            64,  92, nullptr, nullptr};

// Fills the record positionally. The XOF hooks default to null, so only the SHAKE records set
// them.
DigestMethod make(int id, std::uint32_t md_size, std::uint32_t flags, void (*init)(DigestCtx*),
                  int (*update)(DigestCtx*, const void*, std::size_t),
                  void (*final)(DigestCtx*, std::uint8_t*), std::uint32_t block,
                  std::uint32_t ctx_size,
                  int (*final_xof)(DigestCtx*, std::uint8_t*, std::size_t) = nullptr,
                  void (*squeeze)(DigestCtx*, std::uint8_t*, std::size_t) = nullptr) {
  return DigestMethod{id, md_size, flags, init, update, final, block, ctx_size, final_xof, squeeze};
}

// Atomic, so that the install in digest_set_hmac_key_hook and the load in digest_init_ex may
// happen on different threads. It stays null until a hook is installed.
std::atomic<DigestHmacKeyHook> g_hmac_key_hook{nullptr};

}  // namespace

// id 0, md_size 32, block_size 128, ctx_size 216. It is not listed in digest_by_name.
const DigestMethod kBlake2b256Method{
    0,   32,      0,      blake2b_hook_init, blake2b_hook_update, blake2b_hook_final, 128,
    216, nullptr, nullptr};

// Each writable record is filled once on first use (a function-local static) and never changes.
const DigestMethod* md_md4() noexcept { return &kMd4; }
const DigestMethod* md_md5() noexcept {
  static const DigestMethod m =
      make(4, 16, 0, md5_hook_init, md5_hook_update, md5_hook_final, 64, 92);
  return &m;
}
const DigestMethod* md_md5_sha1() noexcept {
  static const DigestMethod m =
      make(114, 36, 0, md5_sha1_init, md5_sha1_update, md5_sha1_final, 64, 188);
  return &m;
}
const DigestMethod* md_ripemd160() noexcept {
  static const DigestMethod m = make(117, 20, 0, ripemd_init, ripemd_update, ripemd_final, 64, 96);
  return &m;
}
const DigestMethod* md_sha1() noexcept {
  static const DigestMethod m =
      make(64, 20, 0, sha1_hook_init, sha1_hook_update, sha1_hook_final, 64, 96);
  return &m;
}
const DigestMethod* md_sha224() noexcept {
  static const DigestMethod m =
      make(675, 28, 0, sha224_hook_init, sha256_hook_update, sha224_hook_final, 64, 112);
  return &m;
}
const DigestMethod* md_sha256() noexcept {
  static const DigestMethod m =
      make(672, 32, 0, sha256_hook_init, sha256_hook_update, sha256_hook_final, 64, 112);
  return &m;
}
const DigestMethod* md_sha384() noexcept {
  static const DigestMethod m =
      make(673, 48, 0, sha384_hook_init, sha512_hook_update, sha384_hook_final, 128, 216);
  return &m;
}
const DigestMethod* md_sha512() noexcept {
  static const DigestMethod m =
      make(674, 64, 0, sha512_hook_init, sha512_hook_update, sha512_hook_final, 128, 216);
  return &m;
}
const DigestMethod* md_sha512_224() noexcept {
  static const DigestMethod m =
      make(978, 28, 0, sha512_224_hook_init, sha512_hook_update, sha512_224_hook_final, 128, 216);
  return &m;
}
const DigestMethod* md_sha512_256() noexcept {
  static const DigestMethod m =
      make(962, 32, 0, sha512_256_hook_init, sha512_hook_update, sha512_256_hook_final, 128, 216);
  return &m;
}
const DigestMethod* md_sha3_224() noexcept {
  static const DigestMethod m =
      make(965, 28, 0, sha3_224_hook_init, sha3_hook_update, sha3_hook_final, 144, 400);
  return &m;
}
const DigestMethod* md_sha3_256() noexcept {
  static const DigestMethod m =
      make(966, 32, 0, sha3_256_hook_init, sha3_hook_update, sha3_hook_final, 136, 400);
  return &m;
}
const DigestMethod* md_sha3_384() noexcept {
  static const DigestMethod m =
      make(967, 48, 0, sha3_384_hook_init, sha3_hook_update, sha3_hook_final, 104, 400);
  return &m;
}
const DigestMethod* md_sha3_512() noexcept {
  static const DigestMethod m =
      make(968, 64, 0, sha3_512_hook_init, sha3_hook_update, sha3_hook_final, 72, 400);
  return &m;
}
// The XOF records have md_size 0, the XOF flag and a null final. digest_final_ex therefore rejects
// them, and digest_oneshot calls final_xof instead. The block sizes are 168 for SHAKE128 and 136
// for SHAKE256.
const DigestMethod* md_shake128() noexcept {
  static const DigestMethod m = make(979, 0, EVP_MD_FLAG_XOF, shake128_hook_init, sha3_hook_update,
                                     nullptr, 168, 400, shake_hook_final_xof, shake_hook_squeeze);
  return &m;
}
const DigestMethod* md_shake256() noexcept {
  static const DigestMethod m = make(980, 0, EVP_MD_FLAG_XOF, shake256_hook_init, sha3_hook_update,
                                     nullptr, 136, 400, shake_hook_final_xof, shake_hook_squeeze);
  return &m;
}

// Searches the table linearly and returns the first row whose short or long name matches exactly;
// case matters. Alias rows reach the same getter, so "RSA-SHA256" and "SHA256" return the same
// record address. A null or unknown name yields nullptr.
const DigestMethod* digest_by_name(const char* name) noexcept {
  struct Row {
    const DigestMethod* (*getter)() noexcept;
    const char* short_name;
    const char* long_name;
  };
  static constexpr Row kRows[] = {
      {md_md4, "MD4", "md4"},
      {md_md5, "MD5", "md5"},
      {md_ripemd160, "RIPEMD160", "ripemd160"},
      {md_sha1, "SHA1", "sha1"},
      {md_sha224, "SHA224", "sha224"},
      {md_sha256, "SHA256", "sha256"},
      {md_sha384, "SHA384", "sha384"},
      {md_sha512, "SHA512", "sha512"},
      {md_sha512_224, "SHA512-224", "sha512-224"},
      {md_sha512_256, "SHA512-256", "sha512-256"},
      {md_sha3_224, "SHA3-224", "sha3-224"},
      {md_sha3_256, "SHA3-256", "sha3-256"},
      {md_sha3_384, "SHA3-384", "sha3-384"},
      {md_sha3_512, "SHA3-512", "sha3-512"},
      {md_shake128, "SHAKE128", "shake128"},
      {md_shake256, "SHAKE256", "shake256"},
      {md_md5_sha1, "MD5-SHA1", "md5-sha1"},
      {md_sha1, "DSA-SHA", "dsaWithSHA"},
      {md_sha1, "DSA-SHA1", "dsaWithSHA1"},
      {md_sha1, "ecdsa-with-SHA1", nullptr},
      {md_md5, "RSA-MD5", "md5WithRSAEncryption"},
      {md_sha1, "RSA-SHA1", "sha1WithRSAEncryption"},
      {md_sha224, "RSA-SHA224", "sha224WithRSAEncryption"},
      {md_sha256, "RSA-SHA256", "sha256WithRSAEncryption"},
      {md_sha384, "RSA-SHA384", "sha384WithRSAEncryption"},
      {md_sha512, "RSA-SHA512", "sha512WithRSAEncryption"},
  };
  if (name == nullptr) return nullptr;
  for (const Row& row : kRows) {
    // The long name may be null (see the ecdsa-with-SHA1 row), so it is checked before strcmp.
    if (std::strcmp(row.short_name, name) == 0 ||
        (row.long_name != nullptr && std::strcmp(row.long_name, name) == 0)) {
      return row.getter();
    }
  }
  return nullptr;
}

// md is dereferenced without a null check.
int digest_method_id(const DigestMethod* md) noexcept { return md->id; }

// All-zero means no method, no state block, no update hook, no pctx and flags 0. digest_init_ex
// relies on this to treat the context as unbound.
void digest_ctx_init(DigestCtx* ctx) noexcept { std::memset(ctx, 0, sizeof *ctx); }

void digest_set_hmac_key_hook(DigestHmacKeyHook hook) noexcept { g_hmac_key_hook.store(hook); }

int digest_init_ex(DigestCtx* ctx, const DigestMethod* md, void* /*engine*/) noexcept {
  if (md == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_DIGEST, ERR_NULL_ARGUMENT);
    return 0;
  }
  // A context flagged for HMAC that carries a pctx gets no state block of its own. Only the method
  // pointer is recorded, and the installed key hook performs the initialisation.
  const bool hmac_pctx = ctx->flags == EVP_MD_CTX_HMAC && ctx->pctx != nullptr;
  // Rebinding to the same method keeps the existing block and only resets it. A different method
  // frees the old block and allocates ctx_size bytes. The fields are cleared before allocating, so
  // a failed allocation leaves update null, and digest_update then returns 0 instead of using a
  // stale state.
  if (md != ctx->digest) {
    if (!hmac_pctx) {
      mem_free(ctx->md_data);
      ctx->md_data = nullptr;
      ctx->update = nullptr;
      ctx->digest = nullptr;
      void* block = mem_alloc(md->ctx_size);
      if (block == nullptr) return 0;
      ctx->md_data = block;
      ctx->update = md->update;
    }
    ctx->digest = md;
  }
  // The HMAC path returns the hook's result, or 0 when no hook has been installed.
  if (hmac_pctx) {
    DigestHmacKeyHook hook = g_hmac_key_hook.load();
    return hook != nullptr ? hook(ctx) : 0;
  }
  // Init hooks abort on failure rather than return, so reaching here means success.
  ctx->digest->init(ctx);
  return 1;
}

int digest_update(DigestCtx* ctx, const void* data, std::size_t len) noexcept {
  // update is null before any successful init and after a failed allocation.
  if (ctx->update == nullptr) return 0;
  return ctx->update(ctx, data, len);
}

int digest_final_ex(DigestCtx* ctx, std::uint8_t* out, unsigned* out_size) noexcept {
  // A context that computes an HMAC held in its public-key context has no state block of its
  // own; only the digest-then-sign final finishes it.
  if (ctx->digest == nullptr || ctx->md_data == nullptr) return 0;
  // XOF methods have no fixed-length final (null), so they are refused with NOT_CALLABLE.
  if (ctx->digest->flags & EVP_MD_FLAG_XOF) {
    CRYPTO_PUT_ERROR(ERR_LIB_DIGEST, ERR_NOT_CALLABLE);
    return 0;
  }
  // Writes md_size bytes; out must hold that many, at most EVP_MAX_MD_SIZE (64).
  ctx->digest->final(ctx, out);
  if (out_size != nullptr) *out_size = ctx->digest->md_size;
  // The state is wiped but the block stays allocated, so re-initialising with the same method
  // reuses it.
  cleanse(ctx->md_data, ctx->digest->ctx_size);
  return 1;
}

// Cleanup runs whether or not the final step succeeded; the final step's result is returned.
int EVP_DigestFinal(DigestCtx* ctx, std::uint8_t* out, unsigned* out_size) noexcept {
  int ok = digest_final_ex(ctx, out, out_size);
  digest_ctx_cleanup(ctx);
  return ok;
}

// Frees the state block and, through the ops, the pctx, then zeroes everything. The context is
// then back in the digest_ctx_init state and can be bound again. A null ctx returns 1.
int digest_ctx_cleanup(DigestCtx* ctx) noexcept {
  if (ctx == nullptr) return 1;
  mem_free(ctx->md_data);
  if (ctx->pctx_ops != nullptr && ctx->pctx != nullptr) ctx->pctx_ops->free(ctx->pctx);
  std::memset(ctx, 0, sizeof *ctx);
  return 1;
}

// dst is zeroed before the copy, so it is treated as unbound and the block-reuse path in
// digest_ctx_copy_ex never applies.
int EVP_MD_CTX_copy(DigestCtx* dst, const DigestCtx* src) noexcept {
  digest_ctx_init(dst);
  return digest_ctx_copy_ex(dst, src);
}

// Every allocation (pctx duplicate, state block) happens before dst is cleaned up. Any failure
// therefore returns with dst untouched, and a pctx already duplicated is released.
int digest_ctx_copy_ex(DigestCtx* dst, const DigestCtx* src) noexcept {
  if (src == nullptr || (src->digest == nullptr && src->pctx == nullptr)) {
    CRYPTO_PUT_ERROR(ERR_LIB_DIGEST, 100);  // INPUT_NOT_INITIALIZED
    return 0;
  }
  void* pctx = nullptr;
  if (src->pctx != nullptr) {
    CRYPTO_CHECK(src->pctx_ops != nullptr);
    pctx = src->pctx_ops->dup(src->pctx);
    if (pctx == nullptr) return 0;
  }
  void* block = nullptr;
  if (src->digest != nullptr && src->md_data != nullptr) {
    // The same method means the same ctx_size. Detaching the block keeps the cleanup below from
    // freeing it.
    if (dst->digest == src->digest && dst->md_data != nullptr) {
      block = dst->md_data;  // reuse the destination's block of the same size
      dst->md_data = nullptr;
    } else {
      block = mem_alloc(src->digest->ctx_size);
      if (block == nullptr) {
        if (pctx != nullptr) src->pctx_ops->free(pctx);
        return 0;
      }
    }
  }
  digest_ctx_cleanup(dst);
  dst->digest = src->digest;
  dst->md_data = block;
  if (block != nullptr) std::memcpy(block, src->md_data, src->digest->ctx_size);
  dst->update = src->update;
  // dst owns its own duplicate of the pctx; it is not shared with src.
  dst->pctx = pctx;
  dst->flags = src->flags;
  dst->pctx_ops = src->pctx_ops;
  return 1;
}

int digest_oneshot(const void* data, std::size_t len, std::uint8_t* out, unsigned* out_size,
                   const DigestMethod* md, void* engine) noexcept {
  const bool xof = md->flags & EVP_MD_FLAG_XOF;
  // For an XOF method, *out_size is the requested output length, so it cannot be null.
  if (xof && out_size == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_DIGEST, ERR_NULL_ARGUMENT);
    return 0;
  }
  DigestCtx ctx;
  digest_ctx_init(&ctx);
  if (!digest_init_ex(&ctx, md, engine) || ctx.update == nullptr || !ctx.update(&ctx, data, len)) {
    digest_ctx_cleanup(&ctx);
    return 0;
  }
  int ok;
  if (xof) {
    // The XOF path bypasses digest_final_ex, so it wipes the state itself before cleanup frees it.
    ok = md->final_xof(&ctx, out, *out_size);
    cleanse(ctx.md_data, md->ctx_size);
  } else {
    ok = digest_final_ex(&ctx, out, out_size);
  }
  digest_ctx_cleanup(&ctx);
  return ok;
}

// Produces Hash(seed || be32(0)) || Hash(seed || be32(1)) || ... truncated to out_len. For
// example, SHA-256 with out_len 40: counter 0 writes 32 bytes directly, leaving 8; counter 1 is
// hashed into a scratch buffer and its first 8 bytes are copied. out_len 0 returns 1 without
// hashing. One context is reused, and re-binding the same method keeps its block.
int mgf1_generate(std::uint8_t* out, std::size_t out_len, const std::uint8_t* seed,
                  std::size_t seed_len, const DigestMethod* md) noexcept {
  if (out_len == 0) return 1;
  DigestCtx ctx;
  digest_ctx_init(&ctx);
  int ok = 0;
  for (std::uint32_t i = 0;; ++i) {
    std::uint8_t counter[4];
    store_be32(counter, i);
    if (!digest_init_ex(&ctx, md) || !digest_update(&ctx, seed, seed_len) ||
        !digest_update(&ctx, counter, 4)) {
      break;
    }
    // For an XOF method (md_size 0), this branch is taken and digest_final_ex refuses it, so the
    // result is 0.
    if (out_len >= md->md_size) {
      if (!digest_final_ex(&ctx, out, nullptr)) break;
      out += md->md_size;
      out_len -= md->md_size;
      if (out_len == 0) {
        ok = 1;
        break;
      }
    } else {
      // The last, partial output needs a full-size scratch digest. The scratch is wiped after
      // copying because its unused bytes are hash output too.
      std::uint8_t last[EVP_MAX_MD_SIZE];
      if (!digest_final_ex(&ctx, last, nullptr)) break;
      std::memcpy(out, last, out_len);
      cleanse(last, sizeof last);
      ok = 1;
      break;
    }
  }
  digest_ctx_cleanup(&ctx);
  return ok;
}

}  // namespace crypto

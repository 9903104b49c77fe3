// Digest-then-sign and verify: a digest context bound to a public-key context holding the key.
// Key types that sign digests are fed the digest of the message; Ed25519 (and the post-quantum
// signature type) take the whole message.

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/evp/evp.h"

// Records an error under the EVP library with the given reason.
#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {

namespace {

// These adapters let the digest context free and duplicate its untyped public-key context through
// kPctxOps.
void pctx_free(void* pctx) { pkey_ctx_free(static_cast<PKeyCtx*>(pctx)); }
void* pctx_dup(void* pctx) { return pkey_ctx_dup(static_cast<PKeyCtx*>(pctx)); }
// Constant data: nothing to fill at run time.
constexpr DigestPctxOps kPctxOps = {pctx_free, pctx_dup};

PKeyCtx* pctx_of(const DigestCtx* ctx) { return static_cast<PKeyCtx*>(ctx->pctx); }

// flags must equal EVP_MD_CTX_HMAC exactly, not merely contain it, and a public-key context must
// be present.
bool hmac_signing(const DigestCtx* ctx) {
  return ctx->flags == EVP_MD_CTX_HMAC && ctx->pctx != nullptr;
}

// Does this context take digests in this direction (rather than whole messages)?
bool digest_path(const DigestCtx* ctx, bool verify) {
  // With no public-key context, neither direction uses digests. An ML-DSA key always takes whole
  // messages, even if it has a hook. HMAC signing counts as the digest path whatever the sign hook
  // is.
  const PKeyCtx* p = pctx_of(ctx);
  if (p == nullptr) return false;
  const bool hook = verify ? p->method->verify != nullptr : p->method->sign != nullptr;
  return (!pkey_is_mldsa(p->pkey) && hook) || (!verify && hmac_signing(ctx));
}

int digest_sigver_init(DigestCtx* ctx, PKeyCtx** out_pctx, const DigestMethod* md, void* engine,
                       EVP_PKEY* key, bool verify) {
  // A context the caller set up beforehand is reused, and key and engine then go unused here.
  if (ctx->pctx == nullptr) {
    ctx->pctx = pkey_ctx_new(key, engine);
    if (ctx->pctx == nullptr) return 0;
  }
  // Installed even for a reused context, so that freeing or copying ctx also handles the
  // public-key context.
  ctx->pctx_ops = &kPctxOps;
  PKeyCtx* p = pctx_of(ctx);
  const PKeyCtxMethod* m = p->method;
  if (verify) {
    // Either hook is enough at this point. digest_path chooses later which of the two is used.
    if (m->verify == nullptr && m->verify_message == nullptr) {
      EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return 0;
    }
    // operation is set before the init hook runs, and cleared if the hook fails, so that sign_step
    // and digest_verify_final refuse an uninitialized context.
    p->operation = EVP_PKEY_OP_VERIFY;
    if (m->verify_init != nullptr && !m->verify_init(p)) {
      p->operation = 0;
      return 0;
    }
  } else if (p->pkey != nullptr && p->pkey->type_id == EVP_PKEY_HMAC) {
    // HMAC keys sign through the digest context: its update feeds the HMAC state held in the
    // public-key context, keyed when the digest is bound below.
    p->operation = EVP_PKEY_OP_SIGN;
    hmac_digest_install(ctx);
  } else {
    if (m->sign == nullptr && m->sign_message == nullptr) {
      EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return 0;
    }
    p->operation = EVP_PKEY_OP_SIGN;
    if (m->sign_init != nullptr && !m->sign_init(p)) {
      p->operation = 0;
      return 0;
    }
  }
  if (md != nullptr &&
      !pkey_ctx_ctrl(p, -1, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY | EVP_PKEY_OP_VERIFYRECOVER,
                     EVP_PKEY_CTRL_MD, 0, const_cast<DigestMethod*>(md))) {
    return 0;
  }
  // Only the digest path needs a digest. Message-path keys may pass a null md and skip digest
  // setup.
  if (digest_path(ctx, verify)) {
    if (md == nullptr) {
      EVP_PUSH(EVP_R_NO_DEFAULT_DIGEST);
      return 0;
    }
    if (!digest_init_ex(ctx, md, engine)) return 0;
  }
  if (out_pctx != nullptr) *out_pctx = p;
  return 1;
}

// The key type's sign hook on a digest, with the framework's checks in their order.
int sign_step(PKeyCtx* p, uint8_t* sig, size_t* sig_len, const uint8_t* digest, size_t len) {
  // The checks run in a fixed order: missing hook, wrong operation, then null arguments. A null
  // sig is allowed through as a length query.
  if (p->method->sign == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  if (p->operation != EVP_PKEY_OP_SIGN) {
    EVP_PUSH(EVP_R_OPERATON_NOT_INITIALIZED);
    return 0;
  }
  if (sig_len == nullptr || p->pkey == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  return p->method->sign(p, sig, sig_len, digest, len);
}

// A working copy of `ctx` finishes the digest, so the caller's context can take more data.
struct LocalCopy {
  DigestCtx c;
  // Zeroed so that the destructor's cleanup is well defined even when the copy fails.
  LocalCopy() { std::memset(&c, 0, sizeof(c)); }
  ~LocalCopy() { digest_ctx_cleanup(&c); }
};

// Finishes the copy's digest into `out` (64 bytes); refuses extendable-output digests.
int finish_copy(DigestCtx* copy, uint8_t out[EVP_MAX_MD_SIZE], unsigned* len) {
  // Extendable-output digests have no fixed length to finish into the fixed buffer, so they are
  // refused.
  if (copy->digest->flags & EVP_MD_FLAG_XOF) {
    CRYPTO_PUT_ERROR(ERR_LIB_DIGEST, ERR_NOT_CALLABLE);
    return 0;
  }
  return digest_final_ex(copy, out, len);
}

}  // namespace

// A null key or a non-PQDSA key gives false. Otherwise only the three listed parameter-set ids
// count.
bool pkey_is_mldsa(const EVP_PKEY* key) {
  if (key == nullptr || key->type_id != EVP_PKEY_PQDSA) return false;
  const int set = pkey_pq_params_id(key);
  return set == 994 || set == 995 || set == 996;
}

int digest_sign_init(DigestCtx* ctx, PKeyCtx** out_pctx, const DigestMethod* md, void* engine,
                     EVP_PKEY* key) {
  return digest_sigver_init(ctx, out_pctx, md, engine, key, false);
}

int digest_verify_init(DigestCtx* ctx, PKeyCtx** out_pctx, const DigestMethod* md, void* engine,
                       EVP_PKEY* key) {
  return digest_sigver_init(ctx, out_pctx, md, engine, key, true);
}

int digest_sign_final(DigestCtx* ctx, uint8_t* sig, size_t* sig_len) {
  // Message-path keys cannot finish here, because no digest of the message was kept.
  if (!digest_path(ctx, false)) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  PKeyCtx* p = pctx_of(ctx);
  if (sig == nullptr) {  // length query
    if (hmac_signing(ctx)) {
      *sig_len = ctx->digest->md_size;
      return 1;
    }
    // The sign hook receives a null signature and digest, with only the digest length, and reports
    // the size it needs.
    return sign_step(p, nullptr, sig_len, nullptr, ctx->digest->md_size);
  }
  LocalCopy copy;
  // Finishing the copy leaves ctx able to take more data and to be finished again.
  if (!digest_ctx_copy_ex(&copy.c, ctx)) return 0;
  if (hmac_signing(ctx)) {
    if (*sig_len < ctx->digest->md_size) {
      EVP_PUSH(EVP_R_BUFFER_TOO_SMALL);
      return 0;
    }
    unsigned len = 0;
    if (!hmac_digest_final(&copy.c, sig, &len)) return 0;
    *sig_len = len;
    return 1;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!finish_copy(&copy.c, digest, &len)) return 0;
  const int ok = sign_step(p, sig, sig_len, digest, len);
  // The digest is wiped whether or not signing succeeded.
  mem_cleanse(digest, sizeof(digest));
  return ok;
}

int digest_sign_oneshot(DigestCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                        size_t msg_len) {
  PKeyCtx* p = pctx_of(ctx);
  if (p == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (digest_path(ctx, false)) {
    // Data is fed only when sig is non-null. A length query therefore adds nothing to the digest,
    // and the call can be repeated with a buffer.
    if (sig != nullptr && (ctx->update == nullptr || !ctx->update(ctx, msg, msg_len))) return 0;
    return digest_sign_final(ctx, sig, sig_len);
  }
  // The whole message goes to the key type's message hook.
  if (p->method->sign_message == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return p->method->sign_message(p, sig, sig_len, msg, msg_len);
}

int digest_verify_final(DigestCtx* ctx, const uint8_t* sig, size_t sig_len) {
  PKeyCtx* p = pctx_of(ctx);
  // These are the same three conditions that route digest_verify_oneshot to the message hook.
  if (p == nullptr || pkey_is_mldsa(p->pkey) || p->method->verify == nullptr ||
      ctx->flags == EVP_MD_CTX_HMAC) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  LocalCopy copy;
  if (!digest_ctx_copy_ex(&copy.c, ctx)) return 0;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The digest is finished on the copy before the operation is checked.
  if (!finish_copy(&copy.c, digest, &len)) return 0;
  if (p->operation != EVP_PKEY_OP_VERIFY) {
    EVP_PUSH(EVP_R_OPERATON_NOT_INITIALIZED);
    return 0;
  }
  // Any non-zero result from the hook is reported as 1.
  return p->method->verify(p, sig, sig_len, digest, len) != 0 ? 1 : 0;
}

int digest_verify_oneshot(DigestCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                          size_t msg_len) {
  PKeyCtx* p = pctx_of(ctx);
  if (p == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (pkey_is_mldsa(p->pkey) || p->method->verify == nullptr || ctx->flags == EVP_MD_CTX_HMAC) {
    if (p->method->verify_message == nullptr) {
      EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return 0;
    }
    return p->method->verify_message(p, sig, sig_len, msg, msg_len) != 0 ? 1 : 0;
  }
  // Unlike the length query in signing, this always feeds msg into the caller's ctx before
  // finishing.
  if (ctx->update == nullptr || !ctx->update(ctx, msg, msg_len)) return 0;
  return digest_verify_final(ctx, sig, sig_len);
}

}  // namespace crypto

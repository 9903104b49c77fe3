// ML-DSA key objects and the ML-DSA key method (type 993).

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/pqkey/pq_key.h"

namespace crypto {

namespace {

// Records an error entry tagged with this file's path and the caller's line. The two macros below
// capture __LINE__ where they are used, so each entry points at the check that failed rather than
// at this helper.
void put(int lib, int reason, unsigned line) noexcept {
  error_queue_push(lib, reason, "crypto/pqkey/pqdsa_key.cpp", line);
}
#define DSA_ERR(reason) put(ERR_LIB_EVP, (reason), __LINE__)
#define COMMON_ERR(reason) put(ERR_LIB_CRYPTO, (reason), __LINE__)

// Zero-filled allocation returned as bytes. It yields null on failure, and each caller checks
// every buffer it gets from here before using it.
std::uint8_t* alloc(std::size_t len) noexcept {
  return static_cast<std::uint8_t*>(mem_zalloc(len));
}

// Frees all three buffers and nulls the pointers so nothing stale remains. The setters call it
// only after their replacement buffers are fully built, so a failed set leaves the old key
// material in place.
void release_buffers(PqdsaKey* key) noexcept {
  mem_free(key->public_key);
  mem_free(key->private_key);
  mem_free(key->seed);
  key->public_key = key->private_key = key->seed = nullptr;
}

// Resolves the parameter set. An algorithm stored in the context data wins; otherwise the
// algorithm of an attached ML-DSA key is used. Null when neither exists, which callers report as
// "no parameters set".
const PqdsaAlgorithm* ctx_algorithm(const PqPkeyCtx* ctx) noexcept {
  const auto* data = static_cast<const PqdsaCtxData*>(ctx->data);
  if (data != nullptr && data->algorithm != nullptr) return data->algorithm;
  if (ctx->pkey != nullptr && ctx->pkey->type == kPkeyPqdsa && ctx->pkey->key != nullptr)
    return static_cast<const PqdsaKey*>(ctx->pkey->key)->algorithm;
  return nullptr;
}

// Hands back the attached key only when the context holds a non-null key object of the ML-DSA
// type. Otherwise it records "not initialized" and returns null, so callers can return 0 directly.
PqdsaKey* ctx_key(const PqPkeyCtx* ctx) noexcept {
  if (ctx->pkey == nullptr || ctx->pkey->key == nullptr || ctx->pkey->type != kPkeyPqdsa) {
    DSA_ERR(PKEY_R_OPERATON_NOT_INITIALIZED);
    return nullptr;
  }
  return static_cast<PqdsaKey*>(ctx->pkey->key);
}

// Shared by the external-mu and message-style sign entry points. The size query needs only the
// algorithm, so it is answered before any key lookup. The remaining order is output capacity,
// private key, then the mode's own rules.
int sign_common(PqPkeyCtx* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* tbs,
                std::size_t tbs_len, bool message_mode) noexcept {
  if (sig_len == nullptr || ctx == nullptr) {
    COMMON_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  const PqdsaAlgorithm* alg = ctx_algorithm(ctx);
  if (alg == nullptr) {
    DSA_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  // Size query: with no output buffer only the length is reported. A caller first passes sig =
  // nullptr to learn signature_len, allocates that many bytes, then calls again.
  if (sig == nullptr) {
    *sig_len = alg->signature_len;
    return 1;
  }
  // On input *sig_len is the capacity of sig; on success it is overwritten with the fixed
  // signature length.
  if (*sig_len < alg->signature_len) {
    DSA_ERR(PKEY_R_BUFFER_TOO_SMALL);
    return 0;
  }
  PqdsaKey* key = ctx_key(ctx);
  if (key == nullptr) return 0;
  if (key->private_key == nullptr) {
    DSA_ERR(PKEY_R_NO_KEY_SET);
    return 0;
  }
  // The context string comes from the ctrl below. Without context data it counts as empty.
  const auto* data = static_cast<const PqdsaCtxData*>(ctx->data);
  const std::size_t context_len = data != nullptr ? data->context_len : 0;
  int ok;
  // Message mode signs tbs as the message with the context string. A zero-length context is passed
  // as a null pointer with length 0.
  if (message_mode) {
    ok = alg->method->sign_with_context(key->private_key, sig, sig_len, tbs, tbs_len,
                                        context_len != 0 ? data->context : nullptr, context_len);
  } else {
    // In external-mu mode a context string that has been set is refused rather than ignored.
    if (context_len != 0) {
      DSA_ERR(PKEY_R_INVALID_OPERATION);
      return 0;
    }
    // tbs must be exactly external_mu_len bytes. Any other length, including 0, is refused before
    // the method is called.
    if (tbs_len != alg->external_mu_len) {
      DSA_ERR(PKEY_R_INVALID_BUFFER_SIZE);
      return 0;
    }
    ok = alg->method->sign_external_mu(key->private_key, sig, sig_len, tbs);
  }
  // Any method result other than 1 is reported as an internal error.
  if (ok != 1) {
    put(ERR_LIB_EVP, ERR_INTERNAL, __LINE__);
    return 0;
  }
  *sig_len = alg->signature_len;
  return 1;
}

// Mirrors sign_common for verification, but it needs only the public key and answers no size
// query. Every signature mismatch, including a wrong signature length, ends as "invalid signature"
// with 0.
int verify_common(PqPkeyCtx* ctx, const std::uint8_t* sig, std::size_t sig_len,
                  const std::uint8_t* tbs, std::size_t tbs_len, bool message_mode) noexcept {
  if (sig == nullptr || ctx == nullptr) {
    DSA_ERR(PKEY_R_MISSING_PARAMETERS);
    return 0;
  }
  const PqdsaAlgorithm* alg = ctx_algorithm(ctx);
  if (alg == nullptr) {
    DSA_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  PqdsaKey* key = ctx_key(ctx);
  if (key == nullptr) return 0;
  if (key->public_key == nullptr) {
    DSA_ERR(PKEY_R_NO_KEY_SET);
    return 0;
  }
  const auto* data = static_cast<const PqdsaCtxData*>(ctx->data);
  const std::size_t context_len = data != nullptr ? data->context_len : 0;
  if (message_mode) {
    // The length is checked first, so the method is only called with a signature of exactly
    // signature_len bytes.
    if (sig_len != alg->signature_len ||
        alg->method->verify_with_context(key->public_key, sig, sig_len, tbs, tbs_len,
                                         context_len != 0 ? data->context : nullptr,
                                         context_len) != 1) {
      DSA_ERR(PKEY_R_INVALID_SIGNATURE);
      return 0;
    }
    return 1;
  }
  // As in signing, external-mu verification accepts no context string and requires tbs_len ==
  // external_mu_len.
  if (context_len != 0) {
    DSA_ERR(PKEY_R_INVALID_OPERATION);
    return 0;
  }
  if (tbs_len != alg->external_mu_len) {
    DSA_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  if (sig_len != alg->signature_len ||
      alg->method->verify_external_mu(key->public_key, sig, sig_len, tbs) != 1) {
    DSA_ERR(PKEY_R_INVALID_SIGNATURE);
    return 0;
  }
  return 1;
}

}  // namespace

// ---- key objects ----

int pkey_pqdsa_set_params_from_id(PqPkey* pkey, int id) noexcept {
  // Gives pkey a fresh, empty key for parameter set `id`: it has the algorithm but no buffers, so
  // sign and verify report "no key set" until a setter fills it. The allocation comes before
  // pq_asn1_free, so both an unknown id and a failed allocation leave pkey as it was.
  const PqdsaAlgorithm* alg = pqdsa_find_by_id(id);
  if (alg == nullptr) {
    DSA_ERR(PKEY_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  auto* key = static_cast<PqdsaKey*>(mem_zalloc(sizeof(PqdsaKey)));
  if (key == nullptr) return 0;
  key->algorithm = alg;
  pq_asn1_free(pkey);
  pkey->type = kPkeyPqdsa;
  pkey->key = key;
  return 1;
}

// Derives both halves from the seed with the deterministic keygen and keeps its own copy of the
// seed. The seed length must equal keygen_seed_len. All three buffers are built before the old
// ones are released, so any failure keeps the previous key.
int pqdsa_key_set_from_seed(PqdsaKey* key, const std::uint8_t* seed, std::size_t len) noexcept {
  const PqdsaAlgorithm* alg = key->algorithm;
  if (len != alg->keygen_seed_len) {
    DSA_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  std::uint8_t* pk = alloc(alg->public_key_len);
  std::uint8_t* sk = alloc(alg->private_key_len);
  std::uint8_t* s = static_cast<std::uint8_t*>(mem_dup(seed, len));
  if (pk == nullptr || sk == nullptr || s == nullptr ||
      alg->method->keygen_deterministic(pk, sk, seed) != 1) {
    // A decode error is recorded only when all buffers were allocated and keygen itself failed;
    // allocation failures add no entry here.
    if (pk != nullptr && sk != nullptr && s != nullptr) DSA_ERR(PKEY_R_DECODE_ERROR);
    mem_free(pk);
    mem_free(sk);
    mem_free(s);
    return 0;
  }
  release_buffers(key);
  key->public_key = pk;
  key->private_key = sk;
  key->seed = s;
  return 1;
}

// Takes an expanded private key of exactly private_key_len bytes and recomputes the public key
// from it. release_buffers also frees any stored seed, so after success the key has no seed.
int pqdsa_key_set_from_expanded(PqdsaKey* key, const std::uint8_t* bytes,
                                std::size_t len) noexcept {
  const PqdsaAlgorithm* alg = key->algorithm;
  if (len != alg->private_key_len) {
    DSA_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  std::uint8_t* pk = alloc(alg->public_key_len);
  std::uint8_t* sk = static_cast<std::uint8_t*>(mem_dup(bytes, len));
  if (pk == nullptr || sk == nullptr) {
    mem_free(pk);
    mem_free(sk);
    return 0;
  }
  // On failure both new buffers are freed and the key keeps its old contents.
  if (alg->method->public_from_private(pk, sk) != 1) {
    mem_free(pk);
    mem_free(sk);
    DSA_ERR(PKEY_R_DECODE_ERROR);
    return 0;
  }
  release_buffers(key);
  key->public_key = pk;
  key->private_key = sk;
  return 1;
}

// Accepts a seed with its expanded private key only when the two agree. The seed is expanded again
// into scratch buffers, and that public key is compared with the one derived from the supplied
// expanded bytes. The supplied expanded bytes are what is kept, not the regenerated ones.
int pqdsa_key_set_from_seed_and_expanded(PqdsaKey* key, const std::uint8_t* seed,
                                         std::size_t seed_len, const std::uint8_t* expanded,
                                         std::size_t expanded_len) noexcept {
  const PqdsaAlgorithm* alg = key->algorithm;
  if (seed_len != alg->keygen_seed_len || expanded_len != alg->private_key_len) {
    DSA_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  std::uint8_t* pk_seed = alloc(alg->public_key_len);
  std::uint8_t* sk_seed = alloc(alg->private_key_len);
  std::uint8_t* pk = alloc(alg->public_key_len);
  std::uint8_t* sk = static_cast<std::uint8_t*>(mem_dup(expanded, expanded_len));
  std::uint8_t* s = static_cast<std::uint8_t*>(mem_dup(seed, seed_len));
  // ok starts as 1 only if all five allocations succeeded; otherwise the method calls are skipped.
  int ok =
      pk_seed != nullptr && sk_seed != nullptr && pk != nullptr && sk != nullptr && s != nullptr;
  if (ok) {
    ok = alg->method->keygen_deterministic(pk_seed, sk_seed, seed) == 1 &&
         alg->method->public_from_private(pk, sk) == 1 &&
         mem_ct_compare(pk, pk_seed, alg->public_key_len) == 0;
    if (!ok) DSA_ERR(PKEY_R_DECODE_ERROR);
  }
  // The scratch pair serves only the comparison and is freed on both paths.
  mem_free(pk_seed);
  mem_free(sk_seed);
  if (!ok) {
    mem_free(pk);
    mem_free(sk);
    mem_free(s);
    return 0;
  }
  release_buffers(key);
  key->public_key = pk;
  key->private_key = sk;
  key->seed = s;
  return 1;
}

// Replaces only the public half and leaves the private key and seed as they are. The length must
// equal the parameter set's public_key_len.
int pqdsa_key_set_raw_public_key(PqdsaKey* key, const std::uint8_t* bytes,
                                 std::size_t len) noexcept {
  if (len != key->algorithm->public_key_len) {
    DSA_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  std::uint8_t* pk = static_cast<std::uint8_t*>(mem_dup(bytes, len));
  if (pk == nullptr) return 0;
  mem_free(key->public_key);
  key->public_key = pk;
  return 1;
}

// ---- ML-DSA key method ----

int pkey_pqdsa_init(PqPkeyCtx* ctx) noexcept {
  // Context data starts zeroed: no algorithm and an empty context string (context_len 0).
  ctx->data = mem_zalloc(sizeof(PqdsaCtxData));
  return ctx->data != nullptr;
}

// dst gets its own freshly allocated data and a byte copy of src's, including the algorithm
// pointer and the context bytes.
int pkey_pqdsa_copy(PqPkeyCtx* dst, const PqPkeyCtx* src) noexcept {
  if (!pkey_pqdsa_init(dst)) return 0;
  if (src->data == nullptr) {
    COMMON_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  std::memcpy(dst->data, src->data, sizeof(PqdsaCtxData));
  return 1;
}

// Picks the parameter set from the context data, falling back to the attached key's. It generates
// into a new key and replaces out's contents only after generation succeeded, so out is untouched
// on failure.
int pkey_pqdsa_keygen(PqPkeyCtx* ctx, PqPkey* out) noexcept {
  if (ctx == nullptr || ctx->data == nullptr) {
    COMMON_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  const PqdsaAlgorithm* alg = static_cast<const PqdsaCtxData*>(ctx->data)->algorithm;
  if (alg == nullptr) {
    if (ctx->pkey == nullptr) {
      DSA_ERR(PKEY_R_NO_PARAMETERS_SET);
      return 0;
    }
    if (ctx->pkey->key == nullptr || ctx->pkey->type != kPkeyPqdsa) return 0;
    alg = static_cast<const PqdsaKey*>(ctx->pkey->key)->algorithm;
  }
  auto* key = static_cast<PqdsaKey*>(mem_zalloc(sizeof(PqdsaKey)));
  if (key == nullptr) return 0;
  key->algorithm = alg;
  key->public_key = alloc(alg->public_key_len);
  key->private_key = alloc(alg->private_key_len);
  key->seed = alloc(alg->keygen_seed_len);
  if (out == nullptr || key->public_key == nullptr || key->private_key == nullptr ||
      key->seed == nullptr ||
      alg->method->keygen(key->public_key, key->private_key, key->seed) != 1) {
    kem_key_free(reinterpret_cast<KemKey*>(key));
    return 0;
  }
  // pq_asn1_free clears whatever out held before the new key is installed.
  pq_asn1_free(out);
  out->type = kPkeyPqdsa;
  out->key = key;
  return 1;
}

// The external-mu entry: tbs is the precomputed mu, not the message.
int pkey_pqdsa_sign(PqPkeyCtx* ctx, std::uint8_t* sig, std::size_t* sig_len,
                    const std::uint8_t* tbs, std::size_t tbs_len) noexcept {
  return sign_common(ctx, sig, sig_len, tbs, tbs_len, false);
}
int pkey_pqdsa_sign_message(PqPkeyCtx* ctx, std::uint8_t* sig, std::size_t* sig_len,
                            const std::uint8_t* msg, std::size_t msg_len) noexcept {
  return sign_common(ctx, sig, sig_len, msg, msg_len, true);
}
int pkey_pqdsa_verify(PqPkeyCtx* ctx, const std::uint8_t* sig, std::size_t sig_len,
                      const std::uint8_t* tbs, std::size_t tbs_len) noexcept {
  return verify_common(ctx, sig, sig_len, tbs, tbs_len, false);
}
int pkey_pqdsa_verify_message(PqPkeyCtx* ctx, const std::uint8_t* sig, std::size_t sig_len,
                              const std::uint8_t* msg, std::size_t msg_len) noexcept {
  return verify_common(ctx, sig, sig_len, msg, msg_len, true);
}

// Handles two commands. Set copies up to 255 bytes into the context's fixed buffer. Get hands back
// a pointer into that buffer, which stays meaningful only while the context data lives and until
// the next set. p1 is unused.
int pkey_pqdsa_ctrl(PqPkeyCtx* ctx, int command, int /*p1*/, void* p2) noexcept {
  if (ctx == nullptr) {
    COMMON_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  auto* data = static_cast<PqdsaCtxData*>(ctx->data);
  switch (command) {
    case kPqdsaCtrlSetContext: {
      const auto* in = static_cast<const PqdsaContextString*>(p2);
      if (in == nullptr || data == nullptr || in->len > 255 ||
          (in->data == nullptr && in->len != 0)) {
        DSA_ERR(PKEY_R_INVALID_PARAMETERS);
        return 0;
      }
      // The buffer is zeroed first so bytes from a longer earlier string do not linger past the
      // new length. Length 0 with null data clears the context.
      std::memset(data->context, 0, sizeof data->context);
      if (in->len != 0) std::memcpy(data->context, in->data, in->len);
      data->context_len = in->len;
      return 1;
    }
    case kPqdsaCtrlGetContext: {
      auto* out = static_cast<PqdsaContextString*>(p2);
      if (out == nullptr || data == nullptr) return 0;
      // An empty context is returned as a null pointer with length 0.
      out->data = data->context_len != 0 ? data->context : nullptr;
      out->len = data->context_len;
      return 1;
    }
    default:
      DSA_ERR(PKEY_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// A single static table, so every caller gets the same address. The four trailing null slots are
// operations this method does not provide.
const PqPkeyMethod* pqdsa_pkey_method() noexcept {
  static constexpr PqPkeyMethod kMethod = {kPkeyPqdsa,
                                           pkey_pqdsa_init,
                                           pkey_pqdsa_copy,
                                           pkey_pq_ctx_data_free,
                                           pkey_pqdsa_keygen,
                                           pkey_pqdsa_sign,
                                           pkey_pqdsa_sign_message,
                                           pkey_pqdsa_verify,
                                           pkey_pqdsa_verify_message,
                                           pkey_pqdsa_ctrl,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr};
  return &kMethod;
}

}  // namespace crypto

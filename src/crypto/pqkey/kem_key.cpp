// Key objects of both lattice key types and the KEM key method (type 970).

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/core/obj.h"
#include "crypto/pqkey/pq_key.h"
#include "crypto/rand/rand.h"

namespace crypto {

namespace {

// Pushes a key-routine error under the EVP library against this file. KEM_ERR passes the line
// where it is expanded, so each failure site leaves a distinct entry in the queue.
void put(int reason, unsigned line) noexcept {
  error_queue_push(ERR_LIB_EVP, reason, "crypto/pqkey/kem_key.cpp", line);
}
#define KEM_ERR(reason) put((reason), __LINE__)

// Heap copy of `len` bytes through mem_dup, or null when allocation fails. Callers treat null as
// failure and push no error of their own.
std::uint8_t* dup(const std::uint8_t* bytes, std::size_t len) noexcept {
  return static_cast<std::uint8_t*>(mem_dup(bytes, len));
}

// The key object of a context's key when it is a KEM key; pushes OPERATON_NOT_INITIALIZED.
KemKey* ctx_kem_key(const PqPkeyCtx* ctx) noexcept {
  // All three tests are needed to cast safely to KemKey. Without them, a context with no key, a
  // key record with no object, or a key of the ML-DSA type would be cast and read as a KEM key.
  if (ctx->pkey == nullptr || ctx->pkey->key == nullptr || ctx->pkey->type != kPkeyKem) {
    KEM_ERR(PKEY_R_OPERATON_NOT_INITIALIZED);
    return nullptr;
  }
  return static_cast<KemKey*>(ctx->pkey->key);
}

// Parameter set of the context, else of its key. Null (with an error) when neither is known.
const KemAlgorithm* ctx_algorithm(const PqPkeyCtx* ctx) noexcept {
  if (ctx == nullptr || ctx->data == nullptr) {
    // A missing context is the common library's null argument, not the key routines'.
    error_queue_push(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT, "crypto/pqkey/kem_key.cpp", __LINE__);
    return nullptr;
  }
  const auto* data = static_cast<const KemCtxData*>(ctx->data);
  // A parameter set chosen with pkey_ctx_kem_set_params takes precedence. The key's own set is
  // read only when the context data holds none.
  if (data->algorithm != nullptr) return data->algorithm;
  // This is the fallback to the attached key. With no algorithm in the context and no bound KEM
  // key, the result is null with NO_PARAMETERS_SET.
  if (ctx->pkey == nullptr || ctx->pkey->type != kPkeyKem || ctx->pkey->key == nullptr) {
    KEM_ERR(PKEY_R_NO_PARAMETERS_SET);
    return nullptr;
  }
  return static_cast<const KemKey*>(ctx->pkey->key)->algorithm;
}

// Installs a fresh key object into `out`, releasing what it held.
void install(PqPkey* out, int type, void* key) noexcept {
  // pq_asn1_free releases the previous object and nulls `out->key` before the new object is
  // stored, so a replaced key is not leaked.
  if (out->key != nullptr) pq_asn1_free(out);
  out->type = type;
  out->key = key;
}

// Builds a complete key (both halves plus a copy of the seed) in a fresh object. It installs that
// object into `out` only after every step has succeeded. On any failure the partial object is
// freed and `out` keeps what it held. The seed must be keygen_seed_len bytes long, because that
// many bytes are copied.
int keygen_from_seed(const KemAlgorithm* alg, PqPkey* out, const std::uint8_t* seed) noexcept {
  auto* key = static_cast<KemKey*>(mem_zalloc(sizeof(KemKey)));
  if (key == nullptr) return 0;
  // These are in/out lengths for keygen_deterministic. They start at the buffer sizes that
  // kem_key_init allocates.
  std::size_t pk_len = alg->public_key_len, sk_len = alg->secret_key_len;
  // The steps run left to right and stop at the first failure, so the seed is copied only after
  // generation succeeds. kem_key_free then releases whatever was already allocated.
  if (kem_key_init(key, alg) &&
      alg->method->keygen_deterministic(key->public_key, &pk_len, key->secret_key, &sk_len, seed) ==
          1 &&
      (key->seed = dup(seed, alg->keygen_seed_len)) != nullptr) {
    install(out, kPkeyKem, key);
    return 1;
  }
  kem_key_free(key);
  return 0;
}

}  // namespace

// ---- keys and key objects ----

PqPkey* pq_pkey_new() noexcept { return static_cast<PqPkey*>(mem_zalloc(sizeof(PqPkey))); }

// A null record is a no-op. The key object is released through pq_asn1_free before the record
// itself is freed.
void pq_pkey_free(PqPkey* pkey) noexcept {
  if (pkey == nullptr) return;
  pq_asn1_free(pkey);
  mem_free(pkey);
}

// Pointers are nulled after freeing, so a second clear, or a later kem_key_init on the same
// object, does not free them again.
void pq_key_clear(KemKey* key) noexcept {
  key->algorithm = nullptr;
  mem_free(key->public_key);
  mem_free(key->secret_key);
  mem_free(key->seed);
  key->public_key = key->secret_key = key->seed = nullptr;
}

// Clears whatever the key held first, so an already-used object can be rebound. Both halves become
// zero-filled buffers of the parameter set's sizes. If either allocation fails, the key is cleared
// again, which also leaves `algorithm` null.
int kem_key_init(KemKey* key, const KemAlgorithm* alg) noexcept {
  if (key == nullptr || alg == nullptr) return 0;
  pq_key_clear(key);
  key->algorithm = alg;
  key->public_key = static_cast<std::uint8_t*>(mem_zalloc(alg->public_key_len));
  key->secret_key = static_cast<std::uint8_t*>(mem_zalloc(alg->secret_key_len));
  if (key->public_key == nullptr || key->secret_key == nullptr) {
    pq_key_clear(key);
    return 0;
  }
  return 1;
}

// Null is accepted. The buffers are released through pq_key_clear before the object itself is
// freed.
void kem_key_free(KemKey* key) noexcept {
  if (key == nullptr) return;
  pq_key_clear(key);
  mem_free(key);
}

// The new key object carries only the parameter set; both halves and the seed stay null until a
// setter fills them. Any object `pkey` already held is released by install.
int pkey_kem_set_params_from_id(PqPkey* pkey, int id) noexcept {
  const KemAlgorithm* alg = kem_find_by_id(id);
  if (alg == nullptr) {
    KEM_ERR(PKEY_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  auto* key = static_cast<KemKey*>(mem_zalloc(sizeof(KemKey)));
  if (key == nullptr) return 0;
  key->algorithm = alg;
  install(pkey, kPkeyKem, key);
  return 1;
}

int kem_key_set_from_seed(KemKey* key, const std::uint8_t* seed, std::size_t len) noexcept {
  auto common = [](int reason, unsigned line) {
    error_queue_push(ERR_LIB_CRYPTO, reason, "crypto/pqkey/kem_key.cpp", line);
  };
  if (key == nullptr || seed == nullptr || key->algorithm == nullptr) {
    common(ERR_NULL_ARGUMENT, __LINE__);
    return 0;
  }
  // Filling a key that already holds a half would silently replace it.
  if (key->public_key != nullptr || key->secret_key != nullptr) {
    common(ERR_NOT_CALLABLE, __LINE__);
    return 0;
  }
  const KemAlgorithm* alg = key->algorithm;
  // The length must match exactly: a 32-byte seed against a set whose keygen_seed_len is 64 is
  // rejected here with ERR_OVERFLOW.
  if (len != alg->keygen_seed_len) {
    common(ERR_OVERFLOW, __LINE__);
    return 0;
  }
  // Generation writes into local buffers, so the key stays empty if allocation or generation
  // fails. Both buffers are then released.
  std::uint8_t* pk = static_cast<std::uint8_t*>(mem_alloc(alg->public_key_len));
  std::uint8_t* sk = static_cast<std::uint8_t*>(mem_alloc(alg->secret_key_len));
  if (pk == nullptr || sk == nullptr) {
    mem_free(pk);
    mem_free(sk);
    return 0;
  }
  std::size_t pk_len = alg->public_key_len, sk_len = alg->secret_key_len;
  if (alg->method->keygen_deterministic(pk, &pk_len, sk, &sk_len, seed) != 1) {
    KEM_ERR(ERR_INTERNAL);
    mem_free(pk);
    mem_free(sk);
    return 0;
  }
  // From here the key owns pk and sk. If copying the seed fails, they are cleared again but the
  // parameter set is restored, so the key returns to its bound-but-empty state and the call can be
  // repeated.
  key->public_key = pk;
  key->secret_key = sk;
  if ((key->seed = dup(seed, len)) == nullptr) {
    const KemAlgorithm* keep = key->algorithm;
    pq_key_clear(key);
    key->algorithm = keep;
    return 0;
  }
  return 1;
}

// Expects a bound key, since `algorithm` is read directly. The length must equal the set's public
// key size. The copy is made before the old buffer is released, so on allocation failure the key
// keeps its previous public key.
int kem_key_set_raw_public_key(KemKey* key, const std::uint8_t* bytes, std::size_t len) noexcept {
  if (len != key->algorithm->public_key_len) {
    KEM_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  std::uint8_t* copy = dup(bytes, len);
  if (copy == nullptr) return 0;
  mem_free(key->public_key);
  key->public_key = copy;
  return 1;
}

// Same rules as the public setter, applied to the secret half. The public half already in the key
// is left as it is.
int kem_key_set_raw_secret_key(KemKey* key, const std::uint8_t* bytes, std::size_t len) noexcept {
  if (len != key->algorithm->secret_key_len) {
    KEM_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  std::uint8_t* copy = dup(bytes, len);
  if (copy == nullptr) return 0;
  mem_free(key->secret_key);
  key->secret_key = copy;
  return 1;
}

// Builds the record in two steps: bind the parameter set, then store the bytes. If the id is
// unknown or the length is wrong, the half-built record is freed and null is returned, carrying
// the error from the failing step.
PqPkey* pkey_kem_new_raw_public_key(int id, const std::uint8_t* bytes, std::size_t len) noexcept {
  if (bytes == nullptr) {
    KEM_ERR(ERR_NULL_ARGUMENT);
    return nullptr;
  }
  PqPkey* pkey = pq_pkey_new();
  if (pkey == nullptr) return nullptr;
  if (!pkey_kem_set_params_from_id(pkey, id) ||
      !kem_key_set_raw_public_key(static_cast<KemKey*>(pkey->key), bytes, len)) {
    pq_pkey_free(pkey);
    return nullptr;
  }
  return pkey;
}

// Refused with INVALID_OPERATION once a key is attached to the context; the set can only be chosen
// beforehand.
int pkey_ctx_kem_set_params(PqPkeyCtx* ctx, int id) noexcept {
  if (ctx == nullptr || ctx->data == nullptr) {
    KEM_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  if (ctx->pkey != nullptr) {
    KEM_ERR(PKEY_R_INVALID_OPERATION);
    return 0;
  }
  const KemAlgorithm* alg = kem_find_by_id(id);
  if (alg == nullptr) {
    KEM_ERR(PKEY_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  // Stored in the context data, where ctx_algorithm finds it ahead of any key.
  static_cast<KemCtxData*>(ctx->data)->algorithm = alg;
  return 1;
}

// ---- KEM key method ----

int pkey_kem_init(PqPkeyCtx* ctx) noexcept {
  // Zeroed data means no parameter set has been chosen yet, so ctx_algorithm falls back to the
  // context's key.
  ctx->data = mem_zalloc(sizeof(KemCtxData));
  return ctx->data != nullptr;
}

// Frees the method data that init allocated; the KEM method table uses it as its cleanup slot.
void pkey_pq_ctx_data_free(PqPkeyCtx* ctx) noexcept { mem_free(ctx->data); }

// Draws a fresh random seed and derives the key from it, so every generated key carries its seed
// and kem_asn1_priv_encode writes it in seed form. The seed is wiped from the stack whether or not
// generation succeeded.
int pkey_kem_keygen(PqPkeyCtx* ctx, PqPkey* out) noexcept {
  const KemAlgorithm* alg = ctx_algorithm(ctx);
  if (alg == nullptr || out == nullptr) return 0;
  // The stack buffer is fixed at 64 bytes, and keygen_from_seed copies keygen_seed_len bytes from
  // it. The two must therefore agree.
  CRYPTO_CHECK(alg->keygen_seed_len == 64);
  std::uint8_t seed[64];
  rand_bytes_with_additional(seed, sizeof seed, nullptr, 0);
  const int ok = keygen_from_seed(alg, out, seed);
  mem_cleanse(seed, sizeof seed);
  return ok;
}

// Two-call pattern. With a null seed, the call only reports the required seed length, even when
// `out` is null. Otherwise the given length must match exactly before the key is derived into
// `out`.
int pkey_kem_keygen_deterministic(PqPkeyCtx* ctx, PqPkey* out, const std::uint8_t* seed,
                                  std::size_t* seed_len) noexcept {
  const KemAlgorithm* alg = ctx_algorithm(ctx);
  if (alg == nullptr) return 0;
  if (seed_len == nullptr) {
    KEM_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  if (seed == nullptr) {
    *seed_len = alg->keygen_seed_len;
    return 1;
  }
  if (*seed_len != alg->keygen_seed_len) {
    KEM_ERR(PKEY_R_INVALID_PARAMETERS);
    return 0;
  }
  return out != nullptr && keygen_from_seed(alg, out, seed);
}

// With both output buffers null, the call is a size query: it reports the set's lengths and needs
// no key. Passing only one buffer fails with MISSING_PARAMETERS. Buffers larger than needed are
// accepted, and the caller's lengths are passed to the method by pointer.
int pkey_kem_encapsulate(PqPkeyCtx* ctx, std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                         std::uint8_t* shared_secret, std::size_t* shared_secret_len) noexcept {
  const KemAlgorithm* alg = ctx_algorithm(ctx);
  if (alg == nullptr) return 0;
  if (ciphertext_len == nullptr || shared_secret_len == nullptr) {
    KEM_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  if (ciphertext == nullptr && shared_secret == nullptr) {
    *ciphertext_len = alg->ciphertext_len;
    *shared_secret_len = alg->shared_secret_len;
    return 1;
  }
  if (ciphertext == nullptr || shared_secret == nullptr) {
    KEM_ERR(PKEY_R_MISSING_PARAMETERS);
    return 0;
  }
  if (*ciphertext_len < alg->ciphertext_len || *shared_secret_len < alg->shared_secret_len) {
    KEM_ERR(PKEY_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // The key is looked up only after the size checks, so a size query works on a context that has
  // parameters but no key.
  KemKey* key = ctx_kem_key(ctx);
  if (key == nullptr) return 0;
  if (key->public_key == nullptr) {
    KEM_ERR(PKEY_R_NO_KEY_SET);
    return 0;
  }
  return alg->method->encaps(ciphertext, ciphertext_len, shared_secret, shared_secret_len,
                             key->public_key);
}

// Same contract as pkey_kem_encapsulate, with a third buffer. The size query needs all three
// pointers null. The output buffers only have to be large enough, but the seed must be exactly
// encaps_seed_len bytes.
int pkey_kem_encapsulate_deterministic(PqPkeyCtx* ctx, std::uint8_t* ciphertext,
                                       std::size_t* ciphertext_len, std::uint8_t* shared_secret,
                                       std::size_t* shared_secret_len, const std::uint8_t* seed,
                                       std::size_t* seed_len) noexcept {
  const KemAlgorithm* alg = ctx_algorithm(ctx);
  if (alg == nullptr) return 0;
  if (ciphertext_len == nullptr || shared_secret_len == nullptr || seed_len == nullptr) {
    KEM_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  if (ciphertext == nullptr && shared_secret == nullptr && seed == nullptr) {
    *ciphertext_len = alg->ciphertext_len;
    *shared_secret_len = alg->shared_secret_len;
    *seed_len = alg->encaps_seed_len;
    return 1;
  }
  if (ciphertext == nullptr || shared_secret == nullptr || seed == nullptr) {
    KEM_ERR(PKEY_R_MISSING_PARAMETERS);
    return 0;
  }
  if (*ciphertext_len < alg->ciphertext_len || *shared_secret_len < alg->shared_secret_len) {
    KEM_ERR(PKEY_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (*seed_len != alg->encaps_seed_len) {
    KEM_ERR(PKEY_R_INVALID_PARAMETERS);
    return 0;
  }
  KemKey* key = ctx_kem_key(ctx);
  if (key == nullptr) return 0;
  if (key->public_key == nullptr) {
    KEM_ERR(PKEY_R_NO_KEY_SET);
    return 0;
  }
  return alg->method->encaps_deterministic(ciphertext, ciphertext_len, shared_secret,
                                           shared_secret_len, key->public_key, seed);
}

// A null shared_secret makes the call a size query. The ciphertext length must be exact, while the
// secret buffer may be larger. Decapsulation needs the secret half, so a key holding only a public
// key fails with NO_KEY_SET.
int pkey_kem_decapsulate(PqPkeyCtx* ctx, std::uint8_t* shared_secret,
                         std::size_t* shared_secret_len, const std::uint8_t* ciphertext,
                         std::size_t ciphertext_len) noexcept {
  const KemAlgorithm* alg = ctx_algorithm(ctx);
  if (alg == nullptr) return 0;
  if (shared_secret_len == nullptr) {
    KEM_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  if (shared_secret == nullptr) {
    *shared_secret_len = alg->shared_secret_len;
    return 1;
  }
  if (ciphertext == nullptr) {
    KEM_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  if (ciphertext_len != alg->ciphertext_len || *shared_secret_len < alg->shared_secret_len) {
    KEM_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  KemKey* key = ctx_kem_key(ctx);
  if (key == nullptr) return 0;
  if (key->secret_key == nullptr) {
    KEM_ERR(PKEY_R_NO_KEY_SET);
    return 0;
  }
  return alg->method->decaps(shared_secret, shared_secret_len, ciphertext, key->secret_key);
}

// The slots follow PqPkeyMethod's order. The null entries are copy, sign, sign_message, verify,
// verify_message and ctrl, which this key type leaves unfilled.
const PqPkeyMethod* kem_pkey_method() noexcept {
  static constexpr PqPkeyMethod kMethod = {kPkeyKem,
                                           pkey_kem_init,
                                           nullptr,
                                           pkey_pq_ctx_data_free,
                                           pkey_kem_keygen,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           pkey_kem_keygen_deterministic,
                                           pkey_kem_encapsulate_deterministic,
                                           pkey_kem_encapsulate,
                                           pkey_kem_decapsulate};
  return &kMethod;
}

}  // namespace crypto

// The X25519MLKEM768 hybrid TLS group as a KEM: key management holds the client's key pair (its
// share is the encoded public key) or a peer's share, and the KEM encapsulates to a client share
// (server side) or decapsulates the server's share (client side). libssl drives a group through
// these two operations when the group is announced with is-kem set.

// Our headers first: OpenSSL defines some of the same names as macros.
#include "crypto/pqkey/hybrid.h"

#include "crypto/provider/provider_internal.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <strings.h>
#include <cstring>
#include <new>

namespace crypto::prov {
namespace {

// The group's name: hkm_gen_set_params compares a requested group name against it ignoring case,
// and hkm_query_operation_name returns it for every operation id.
constexpr const char* kGroupName = "X25519MLKEM768";

// A key is in one of three states: fresh from hkm_new or from a gen without a key pair (both flags
// false), the client's own pair (both true), or a peer's share from hkm_set_params (has_pub only).
// The flags, not the arrays, say which fields hold data.
struct HybridKey {
  bool has_priv = false;
  bool has_pub = false;
  X25519MlKem768Key priv{};
  std::uint8_t pub[kX25519MlKem768ClientShareLen];
};

// The private half is wiped through the hybrid library's cleanup only when one was generated, so
// cleanup never runs on a fresh or share-only key; afterwards the key can no longer decapsulate.
void clear_private(HybridKey* key) {
  if (key->has_priv) x25519_mlkem768_key_cleanup(&key->priv);
  key->has_priv = false;
}

void* hkm_new(void*) { return new (std::nothrow) HybridKey; }
void hkm_free(void* vkey) {
  auto* key = static_cast<HybridKey*>(vkey);
  if (key == nullptr) return;
  clear_private(key);
  delete key;
}
int hkm_has(const void* vkey, int selection) {
  const auto* key = static_cast<const HybridKey*>(vkey);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_pub) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_priv) return 0;
  return 1;
}
// Key pairs match when both hold a public key and the encoded keys are equal, compared in constant
// time; a selection naming neither key half always matches.
int hkm_match(const void* va, const void* vb, int selection) {
  const auto* a = static_cast<const HybridKey*>(va);
  const auto* b = static_cast<const HybridKey*>(vb);
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  return a->has_pub && b->has_pub && same_secret(a->pub, b->pub, sizeof(a->pub));
}
// Sizes come from the share lengths, not the key's content: bits is eight times the client share
// length, and max-size is the server share length, the most hkem_encapsulate writes. Asking for
// the encoded public key of a key without one fails the whole call.
int hkm_get_params(void* vkey, OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(vkey);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 8 * static_cast<int>(kX25519MlKem768ClientShareLen)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 192))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kX25519MlKem768ServerShareLen)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr &&
      (!key->has_pub || !OSSL_PARAM_set_octet_string(p, key->pub, sizeof(key->pub))))
    return 0;
  return 1;
}
const OSSL_PARAM* hkm_gettable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}
// A peer's share replaces the whole key; only a share of the exact length is taken.
int hkm_set_params(void* vkey, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(vkey);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  // An absent share leaves the key untouched and succeeds.
  if (p == nullptr) return 1;
  const void* data = nullptr;
  size_t len = 0;
  // A share of any other length, say one byte short, is refused before the key changes, so the key
  // keeps its previous state.
  if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &len) || len != sizeof(key->pub)) return 0;
  // The private half goes first so the key never holds our secret beside a public key that is not
  // its own; from here hkem_decapsulate_init refuses this key.
  clear_private(key);
  std::memcpy(key->pub, data, len);
  key->has_pub = true;
  return 1;
}
const OSSL_PARAM* hkm_settable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

struct HybridGen {
  int selection;
};
// An absent group name is accepted; a present one must equal the group's name ignoring case, so
// "x25519mlkem768" passes and any other group fails. The context argument is unused, which lets
// gen_init check parameters before allocating.
int hkm_gen_set_params(void*, const OSSL_PARAM params[]) {
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || strcasecmp(name, kGroupName) != 0) return 0;
  }
  return 1;
}
void* hkm_gen_init(void*, int selection, const OSSL_PARAM params[]) {
  if (!hkm_gen_set_params(nullptr, params)) return nullptr;
  return new (std::nothrow) HybridGen{selection};
}
const OSSL_PARAM* hkm_gen_settable_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}
// With a key pair selected: the client's key pair. Without (libssl's "parameter generation" for
// a peer's share): an empty key that takes the share through set_params.
void* hkm_gen(void* vgen, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<HybridGen*>(vgen);
  auto* key = new (std::nothrow) HybridKey;
  if (key == nullptr) return nullptr;
  // One call fills both the private key and the encoded public key; on failure the half-built key
  // is deleted and null returned.
  if ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
    if (!x25519_mlkem768_generate(&key->priv, key->pub)) {
      delete key;
      return nullptr;
    }
    // Counted only after a successful generation; an empty key from the other branch is not
    // counted.
    bump(g_counters.key_generations);
    key->has_priv = key->has_pub = true;
  }
  return key;
}
void hkm_gen_cleanup(void* vgen) { delete static_cast<HybridGen*>(vgen); }
const char* hkm_query_operation_name(int) { return kGroupName; }

// ---------------------------------------------------------------------------------------------
// KEM

struct HybridKemOp {
  // Borrowed: the context neither references nor frees the key, and plain_dupctx copies the
  // pointer, so the key must outlive every context pointing at it.
  HybridKey* key = nullptr;
};
// Encapsulation needs only the peer's share, so a share-only key is accepted; a key with no share
// yet is refused.
int hkem_encapsulate_init(void* vctx, void* vkey, const OSSL_PARAM[]) {
  auto* key = static_cast<HybridKey*>(vkey);
  if (key == nullptr || !key->has_pub) return 0;
  static_cast<HybridKemOp*>(vctx)->key = key;
  return 1;
}
int hkem_decapsulate_init(void* vctx, void* vkey, const OSSL_PARAM[]) {
  auto* key = static_cast<HybridKey*>(vkey);
  if (key == nullptr || !key->has_priv) return 0;
  static_cast<HybridKemOp*>(vctx)->key = key;
  return 1;
}
// Server side: the client share gives our share (`out`) and the shared secret.
int hkem_encapsulate(void* vctx, unsigned char* out, size_t* outlen, unsigned char* secret,
                     size_t* secretlen) {
  auto* op = static_cast<HybridKemOp*>(vctx);
  if (op->key == nullptr || !op->key->has_pub) return 0;
  // With no output buffer this is a size query that reports both fixed lengths and succeeds.
  if (out == nullptr) {
    if (outlen != nullptr) *outlen = kX25519MlKem768ServerShareLen;
    if (secretlen != nullptr) *secretlen = kX25519MlKem768SecretLen;
    return 1;
  }
  // Both buffers must be at least the fixed sizes; the lengths written back are exactly those
  // sizes, whatever larger capacity the caller gave.
  if (secret == nullptr || outlen == nullptr || secretlen == nullptr ||
      *outlen < kX25519MlKem768ServerShareLen || *secretlen < kX25519MlKem768SecretLen)
    return 0;
  // The counter moves before the encapsulation runs, so a failed attempt is counted too.
  bump(g_counters.encapsulations);
  if (!x25519_mlkem768_encapsulate(op->key->pub, sizeof(op->key->pub), out, secret)) return 0;
  *outlen = kX25519MlKem768ServerShareLen;
  *secretlen = kX25519MlKem768SecretLen;
  return 1;
}
// Client side: the server's share gives the shared secret.
int hkem_decapsulate(void* vctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                     size_t inlen) {
  auto* op = static_cast<HybridKemOp*>(vctx);
  // Unlike in hkem_encapsulate, outlen is required even for the size query, being the only place
  // to report the secret length.
  if (op->key == nullptr || !op->key->has_priv || outlen == nullptr) return 0;
  if (out == nullptr) {
    *outlen = kX25519MlKem768SecretLen;
    return 1;
  }
  // Only the secret buffer's size is checked here; the server share and its length go to the
  // hybrid library as given.
  if (*outlen < kX25519MlKem768SecretLen) return 0;
  bump(g_counters.encapsulations);
  if (!x25519_mlkem768_decapsulate(&op->key->priv, in, inlen, out)) return 0;
  *outlen = kX25519MlKem768SecretLen;
  return 1;
}

}  // namespace

// No import, export or dup entries: the encoded public key goes in and out only through set_params
// and get_params. The zero entry ends the table.
const OSSL_DISPATCH kHybridKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(hkm_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(hkm_free)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(hkm_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(hkm_match)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(hkm_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(hkm_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(hkm_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(hkm_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(hkm_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(hkm_gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(hkm_gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(hkm_gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(hkm_gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(hkm_query_operation_name)},
    {0, nullptr}};

const OSSL_DISPATCH kHybridKemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, fn(plain_newctx<HybridKemOp>)},
    {OSSL_FUNC_KEM_FREECTX, fn(plain_freectx<HybridKemOp>)},
    {OSSL_FUNC_KEM_DUPCTX, fn(plain_dupctx<HybridKemOp>)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, fn(hkem_encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, fn(hkem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, fn(hkem_decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, fn(hkem_decapsulate)},
    {0, nullptr}};

}  // namespace crypto::prov

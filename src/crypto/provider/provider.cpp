/*
 * Implements an OpenSSL provider whose key management, key exchange and signature tables serve
 * X25519, ECDH and ECDSA over the NIST groups named below, and Ed25519, with the arithmetic
 * delegated to the project's key and signing interface. Key records (X25519Key, reused for
 * Ed25519, and EcPkey) are created and filled through key-management tables. Exchange and
 * signature contexts only borrow pointers to those records, so a key must outlive every context
 * that uses it. provider_query hands OpenSSL the algorithm arrays and provider_get_capabilities
 * announces the TLS groups. provider_load_into installs the provider into a library context before
 * that context draws random bytes, and the operations bump the counters that provider_stats reads.
 */
#include "crypto/provider/provider.h"

// Our headers first: OpenSSL defines some of the same names as macros.
#include "crypto/api/symmetric.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/ec.h"

#include "crypto/provider/provider_internal.h"

#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace crypto {

namespace prov {

// Process-wide operation counters, incremented by the operations below and read with relaxed loads
// in provider_stats.
Counters g_counters;

// "MD5-SHA1" is matched here in any case; every other name goes to the interface's digest
// registry. A null result means the name is unknown, which read_digest_param turns into failure.
const DigestMethod* digest_for_name(const char* name) {
  if (name != nullptr && strcasecmp(name, "MD5-SHA1") == 0) return md_md5_sha1();
  const api::internal::DigestEntry* e = api::internal::provider_digest_named(name);
  return e != nullptr ? e->md() : nullptr;
}

// With no digest method the digest is inferred from the input length alone: md null and digest_len
// 48 picks the registry entry of length 48. With a method set, the length is ignored. Returns
// nullopt when the registry has no match.
std::optional<api::DigestAlg> digest_alg_of(const DigestMethod* md, std::size_t digest_len) {
  const api::internal::DigestEntry* e = md == nullptr
                                            ? api::internal::provider_digest_of_length(digest_len)
                                            : api::internal::provider_digest_of(md);
  if (e == nullptr) return std::nullopt;
  return e->alg;
}

// An absent digest parameter is success and leaves *md unchanged. A present one that is not a
// string, or that names an unknown digest, fails and also leaves *md unchanged.
int read_digest_param(const OSSL_PARAM params[], const DigestMethod** md) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_ALG_PARAM_DIGEST);
  if (p == nullptr) return 1;
  const char* name = nullptr;
  if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
  const DigestMethod* found = digest_for_name(name);
  if (found == nullptr) return 0;
  *md = found;
  return 1;
}

}  // namespace prov

namespace {

using namespace prov;

// ---------------------------------------------------------------------------------------------
// X25519 key management and key exchange.

constexpr size_t kX25519Len = 32;

// Also the record of Ed25519 keys (`priv` is then the seed and `agreement` stays empty).
struct X25519Key {
  // has_pub and has_priv record which arrays hold valid bytes; the arrays themselves are not
  // initialised until a setter writes them.
  bool has_pub = false;
  bool has_priv = false;
  std::uint8_t pub[kX25519Len];
  std::uint8_t priv[kX25519Len];
  api::PKey agreement;  // X25519 with a private half: the interface's key for key agreement
};

// Takes `priv` as the private half; the interface's key gives the public half.
int x25519_set_private(X25519Key* key, const std::uint8_t* priv) {
  // The private bytes go to the interface first. Only when it accepts them and yields a 32-byte
  // public value is anything stored, so a rejected input leaves the key as it was.
  auto made = api::x25519_private_from_bytes({priv, kX25519Len});
  if (!made) return 0;
  auto pub = api::agreement_public_key(*made);
  if (!pub || pub->size() != kX25519Len) return 0;
  key->agreement = std::move(*made);
  std::memcpy(key->priv, priv, kX25519Len);
  std::memcpy(key->pub, pub->data(), kX25519Len);
  key->has_priv = key->has_pub = true;
  return 1;
}

// Accepts null. The private array is wiped before delete; the agreement key is released by its own
// destructor.
void x25519_free(void* vkey) {
  auto* key = static_cast<X25519Key*>(vkey);
  if (key == nullptr) return;
  wipe(key->priv, sizeof(key->priv));
  delete key;
}
void* x25519_new(void*) { return new (std::nothrow) X25519Key; }
// Copies only the halves that are both selected and present. The agreement key travels with the
// private half. Selecting PUBLIC_KEY on a full key gives has_pub true and has_priv false, and
// x25519_exch_init then refuses the copy.
void* x25519_dup(const void* vkey, int selection) {
  const auto* src = static_cast<const X25519Key*>(vkey);
  auto* key = new (std::nothrow) X25519Key;
  if (key == nullptr) return nullptr;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && src->has_pub) {
    std::memcpy(key->pub, src->pub, kX25519Len);
    key->has_pub = true;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && src->has_priv) {
    std::memcpy(key->priv, src->priv, kX25519Len);
    key->has_priv = true;
    key->agreement = src->agreement;
  }
  return key;
}
// A selection asking only for domain parameters passes, as does selection 0.
int x25519_has(const void* vkey, int selection) {
  const auto* key = static_cast<const X25519Key*>(vkey);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_pub) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_priv) return 0;
  return 1;  // no domain parameters to lack
}
// Keys are compared on the public value when both have one, otherwise on the private value. A
// public-only key never matches a private-only key, and a selection without key-pair bits always
// matches.
int x25519_match(const void* va, const void* vb, int selection) {
  const auto* a = static_cast<const X25519Key*>(va);
  const auto* b = static_cast<const X25519Key*>(vb);
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  if (a->has_pub && b->has_pub) return same_secret(a->pub, b->pub, kX25519Len);
  if (a->has_priv && b->has_priv) return same_secret(a->priv, b->priv, kX25519Len);
  return 0;
}
// Accepts only an octet string of exactly 32 bytes and touches nothing but the public half.
int x25519_set_pub(X25519Key* key, const OSSL_PARAM* p) {
  if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size != kX25519Len) return 0;
  std::memcpy(key->pub, p->data, kX25519Len);
  key->has_pub = true;
  return 1;
}
// A selection without key-pair bits succeeds without reading params. The private value is applied
// first and fills both halves. A public parameter is then applied whatever the selection's public
// bit and overwrites the public half. The result is 1 only if the key ends with a public value, so
// an import with neither parameter fails.
int x25519_import(void* vkey, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<X25519Key*>(vkey);
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  const OSSL_PARAM* pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
  const OSSL_PARAM* priv = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && priv != nullptr) {
    if (priv->data_type != OSSL_PARAM_OCTET_STRING || priv->data_size != kX25519Len ||
        !x25519_set_private(key, static_cast<const std::uint8_t*>(priv->data)))
      return 0;
  }
  if (pub != nullptr && !x25519_set_pub(key, pub)) return 0;
  return key->has_pub;
}
// At most two parameters plus the terminator, hence three slots. The callback sees pointers into
// the key itself, so they are valid only during the call.
int x25519_export(void* vkey, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  auto* key = static_cast<X25519Key*>(vkey);
  OSSL_PARAM params[3];
  int n = 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->has_pub) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, key->pub, kX25519Len);
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->has_priv) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, key->priv, kX25519Len);
  }
  params[n] = OSSL_PARAM_construct_end();
  return cb(params, cbarg);
}
// The same list serves import and export. A selection without key-pair bits gets null.
const OSSL_PARAM* x25519_key_types(int selection) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0), OSSL_PARAM_END};
  return (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 ? kParams : nullptr;
}
// Answers fixed values for the curve. A requested parameter that cannot be set fails the whole
// call, and so does asking for the public key of a key without one. Both public-key names return
// the same raw 32 bytes.
int x25519_get_params(void* vkey, OSSL_PARAM params[]) {
  auto* key = static_cast<X25519Key*>(vkey);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 253))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 128))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, kX25519Len))
    return 0;
  for (const char* name : {OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, OSSL_PKEY_PARAM_PUB_KEY}) {
    if ((p = OSSL_PARAM_locate(params, name)) != nullptr &&
        (!key->has_pub || !OSSL_PARAM_set_octet_string(p, key->pub, kX25519Len)))
      return 0;
  }
  return 1;
}
const OSSL_PARAM* x25519_gettable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_END};
  return kParams;
}
// Only the encoded public key is settable, and setting it turns the key into a public-only key. On
// a wrong-size value the private half is still cleared, the old public bytes remain and 0 is
// returned. Other parameters are ignored with success.
int x25519_set_params(void* vkey, const OSSL_PARAM params[]) {
  auto* key = static_cast<X25519Key*>(vkey);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) {
    // A new public value replaces the whole key.
    wipe(key->priv, sizeof(key->priv));
    key->has_priv = false;
    key->agreement = api::PKey();
    return x25519_set_pub(key, p);
  }
  return 1;
}
const OSSL_PARAM* x25519_settable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

// Generation state keeps only the selection, since X25519 offers nothing else to choose.
struct X25519Gen {
  int selection;
};
// The only group name accepted is "x25519" in any case; anything else, or a non-string, fails, and
// an absent group parameter succeeds. The context argument is unused, which is why x25519_gen_init
// can call this with null before allocating.
int x25519_gen_set_params(void*, const OSSL_PARAM params[]) {
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || strcasecmp(name, "x25519") != 0) return 0;
  }
  return 1;
}
// Parameters are checked before allocation, so a bad group name allocates nothing.
void* x25519_gen_init(void*, int selection, const OSSL_PARAM params[]) {
  if (!x25519_gen_set_params(nullptr, params)) return nullptr;
  return new (std::nothrow) X25519Gen{selection};
}
// Any template is accepted and ignored, since there are no parameters to take from it.
int x25519_gen_set_template(void*, void*) { return 1; }
const OSSL_PARAM* x25519_gen_settable_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}
// Without key-pair bits the result is an empty key with neither half. Otherwise 32 fresh random
// bytes become the private half and the public half is derived. The stack copy is wiped on both
// paths, and a failure frees the half-built key.
void* x25519_gen(void* vgen, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<X25519Gen*>(vgen);
  auto* key = new (std::nothrow) X25519Key;
  if (key == nullptr) return nullptr;
  if ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
    bump(g_counters.key_generations);
    // Any 32 random bytes are a private key (the exchange clamps them).
    std::uint8_t priv[kX25519Len];
    const bool ok = api::rand_fill(priv).has_value() && x25519_set_private(key, priv);
    wipe(priv, sizeof(priv));
    if (!ok) {
      x25519_free(key);
      return nullptr;
    }
  }
  return key;
}
void x25519_gen_cleanup(void* vgen) { delete static_cast<X25519Gen*>(vgen); }
// Every operation on these keys maps to the algorithm named "X25519", which is the key-exchange
// entry in kKeyExchanges.
const char* x25519_query_operation_name(int) { return "X25519"; }

// OpenSSL looks these functions up by id, and the table ends at the {0, nullptr} entry. Import and
// export share one type list.
const OSSL_DISPATCH kX25519KeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(x25519_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(x25519_free)},
    {OSSL_FUNC_KEYMGMT_DUP, fn(x25519_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(x25519_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(x25519_match)},
    {OSSL_FUNC_KEYMGMT_IMPORT, fn(x25519_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(x25519_key_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, fn(x25519_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, fn(x25519_key_types)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(x25519_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(x25519_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(x25519_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(x25519_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(x25519_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, fn(x25519_gen_set_template)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(x25519_gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(x25519_gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(x25519_gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(x25519_gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(x25519_query_operation_name)},
    {0, nullptr}};

// Pointers to keys borrowed at init and set_peer; the context neither owns nor frees them.
struct X25519Exchange {
  X25519Key* key = nullptr;
  X25519Key* peer = nullptr;
};
// Our key must have a private half, since derive uses its agreement key. The parameters are
// ignored.
int x25519_exch_init(void* vctx, void* vkey, const OSSL_PARAM[]) {
  auto* key = static_cast<X25519Key*>(vkey);
  if (key == nullptr || !key->has_priv) return 0;
  static_cast<X25519Exchange*>(vctx)->key = key;
  return 1;
}
// The peer needs only a public value.
int x25519_exch_set_peer(void* vctx, void* vpeer) {
  auto* peer = static_cast<X25519Key*>(vpeer);
  if (peer == nullptr || !peer->has_pub) return 0;
  static_cast<X25519Exchange*>(vctx)->peer = peer;
  return 1;
}
// Key agreement on the interface: our key with the peer's into `secret`. The interface refuses
// an all-zero X25519 result (a small-order peer value) and a peer point off the curve.
int agree(const api::PKey& mine, const std::expected<api::PKey, api::KeyRejected>& peer,
          unsigned char* secret, size_t outlen, size_t* secretlen) {
  // mine is empty when the private key could not be made, and peer holds an error when the
  // interface rejected the point; either way the call fails before any agreement.
  if (!mine || !peer) return 0;
  auto shared = api::agree_ephemeral(mine, *peer);
  if (!shared) return 0;
  // The secret is copied only if it fits in outlen. Otherwise 0 is returned with *secretlen set to
  // 0.
  const bool fits = shared->size() <= outlen;
  if (fits) std::memcpy(secret, shared->data(), shared->size());
  *secretlen = fits ? shared->size() : 0;
  return fits;  // the interface's copy is wiped on release
}

// A null secret is a size query that answers 32. A real derive needs both keys and an outlen of at
// least 32. The peer's raw bytes are turned into an interface key again on every call.
int x25519_exch_derive(void* vctx, unsigned char* secret, size_t* secretlen, size_t outlen) {
  auto* ex = static_cast<X25519Exchange*>(vctx);
  if (ex->key == nullptr || ex->peer == nullptr) return 0;
  if (secret == nullptr) {
    *secretlen = kX25519Len;
    return 1;
  }
  if (outlen < kX25519Len) return 0;
  bump(g_counters.key_exchanges);
  return agree(ex->key->agreement, api::x25519_public_from_bytes({ex->peer->pub, kX25519Len}),
               secret, outlen, secretlen);
}
const OSSL_DISPATCH kX25519ExchangeFunctions[] = {
    {OSSL_FUNC_KEYEXCH_NEWCTX, fn(plain_newctx<X25519Exchange>)},
    {OSSL_FUNC_KEYEXCH_INIT, fn(x25519_exch_init)},
    {OSSL_FUNC_KEYEXCH_SET_PEER, fn(x25519_exch_set_peer)},
    {OSSL_FUNC_KEYEXCH_DERIVE, fn(x25519_exch_derive)},
    {OSSL_FUNC_KEYEXCH_FREECTX, fn(plain_freectx<X25519Exchange>)},
    {OSSL_FUNC_KEYEXCH_DUPCTX, fn(plain_dupctx<X25519Exchange>)},
    {0, nullptr}};

// ---------------------------------------------------------------------------------------------
// P-256 and P-384 key management ("EC") and key exchange ("ECDH"). Keys of peer certificates come
// through here too (decoded by OpenSSL, imported as group and point).

const EcGroup* ec_group_for_name(const char* name) {
  // Names are matched case-insensitively against fixed alias lists. An unknown or null name gives
  // null, which makes import and generation fail.
  if (name == nullptr) return nullptr;
  for (const char* n : {"prime256v1", "P-256", "secp256r1"}) {
    if (strcasecmp(n, name) == 0) return ec_group_p256();
  }
  for (const char* n : {"secp384r1", "P-384"}) {
    if (strcasecmp(n, name) == 0) return ec_group_p384();
  }
  for (const char* n : {"secp521r1", "P-521"}) {
    if (strcasecmp(n, name) == 0) return ec_group_p521();
  }
  return nullptr;
}
// Any group other than P-256 and P-384 is named as P-521, so this expects only groups that
// ec_group_for_name can return.
const char* ec_group_tls_name(const EcGroup* g) {
  if (g == ec_group_p256()) return "prime256v1";
  return g == ec_group_p384() ? "secp384r1" : "secp521r1";
}

// Key record for the NIST groups. has_public and has_private in key say which parts are valid.
// pkey is a cache that is cleared when the public point is replaced in ecm_set_params.
struct EcPkey {
  EcKey key;  // key.group is null until a group is set
  // The interface's key for key agreement and signing, made from the private scalar at first use.
  api::PKey pkey;
};

// Same fallback as ec_group_tls_name: anything that is neither P-256 nor P-384 maps to P-521 with
// SHA-512.
api::EcdsaAlg curve_of(const EcGroup* g) {
  if (g == ec_group_p256()) return api::EcdsaAlg::kP256Sha256;
  return g == ec_group_p384() ? api::EcdsaAlg::kP384Sha384 : api::EcdsaAlg::kP521Sha512;
}

// Accepts null. ec_key_clear runs on the key material before delete; the cached interface key goes
// with the destructor.
void ecm_free(void* vkey) {
  auto* k = static_cast<EcPkey*>(vkey);
  if (k == nullptr) return;
  ec_key_clear(&k->key);
  delete k;
}
void* ecm_new(void*) { return new (std::nothrow) EcPkey; }
// The group is copied whatever the selection. The cached interface key is shared only together
// with the private half.
void* ecm_dup(const void* vkey, int selection) {
  const auto* src = static_cast<const EcPkey*>(vkey);
  auto* k = new (std::nothrow) EcPkey;
  if (k == nullptr) return nullptr;
  k->key.group = src->key.group;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && src->key.has_public) {
    k->key.pub = src->key.pub;
    k->key.has_public = true;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && src->key.has_private) {
    k->key.priv = src->key.priv;
    k->key.has_private = true;
    k->pkey = src->pkey;
  }
  return k;
}
// A null key fails every check, even selection 0.
int ecm_has(const void* vkey, int selection) {
  const auto* k = static_cast<const EcPkey*>(vkey);
  if (k == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) != 0 && k->key.group == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !k->key.has_public) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !k->key.has_private) return 0;
  return 1;
}
// Returns the length of the uncompressed encoding of the public point. It is 0 when the key has no
// group or no public point, or when the encoder returns 0.
size_t ecm_pub_octets(const EcPkey* k, std::uint8_t* out, size_t cap) {
  if (k->key.group == nullptr || !k->key.has_public) return 0;
  return ec_point_to_octets(k->key.group, &k->key.pub, EcPointForm::kUncompressed, out, cap);
}
// Keys on different groups never match, even when only domain parameters are asked for. With
// key-pair bits, two keys match only on identical uncompressed public points, so two keys without
// public points do not match.
int ecm_match(const void* va, const void* vb, int selection) {
  const auto* a = static_cast<const EcPkey*>(va);
  const auto* b = static_cast<const EcPkey*>(vb);
  if (a->key.group != b->key.group) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  std::uint8_t pa[133], pb[133];
  size_t la = ecm_pub_octets(a, pa, sizeof(pa)), lb = ecm_pub_octets(b, pb, sizeof(pb));
  return la != 0 && la == lb && std::memcmp(pa, pb, la) == 0;
}
// The group comes first because the scalar's width depends on it. A group-name parameter replaces
// any earlier group, and without a known group every import fails. Once the key has a private
// part, a supplied public key is skipped. The import succeeds only if the key ends with a public
// point.
int ecm_import(void* vkey, int selection, const OSSL_PARAM params[]) {
  auto* k = static_cast<EcPkey*>(vkey);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    k->key.group = ec_group_for_name(name);
  }
  if (k->key.group == nullptr) return 0;  // explicit curves and other groups are not ours
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  const OSSL_PARAM* priv = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && priv != nullptr) {
    BIGNUM* bn = nullptr;
    if (!OSSL_PARAM_get_BN(priv, &bn)) return 0;
    // The scalar is written big-endian and left-padded to the group's order length n. A scalar too
    // long for n bytes makes the length comparison fail.
    std::uint8_t d[66];
    const size_t n = k->key.group->order_bytes;
    int ok = BN_bn2binpad(bn, d, static_cast<int>(n)) == static_cast<int>(n) &&
             ec_key_set_private_key(&k->key, k->key.group, d, n);
    // The BIGNUM and the stack copy are cleared on both paths.
    BN_clear_free(bn);
    wipe(d, sizeof(d));
    if (!ok) return 0;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY)) {
    if (p->data_type != OSSL_PARAM_OCTET_STRING) return 0;
    if (!k->key.has_private) {
      if (!ec_key_set_public_octets(&k->key, k->key.group,
                                    static_cast<const std::uint8_t*>(p->data), p->data_size))
        return 0;
    }
  }
  return k->key.has_public;
}
// Collects the group name, public point and private scalar in a param builder and hands the result
// to the callback. Everything built, including the scalar copy, is freed and cleared before the
// callback's result is returned. A key without a group cannot be exported.
int ecm_export(void* vkey, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  auto* k = static_cast<EcPkey*>(vkey);
  if (k->key.group == nullptr) return 0;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return 0;
  std::uint8_t pub[133];
  std::uint8_t d[66];
  BIGNUM* bn = nullptr;
  int ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME,
                                           ec_group_tls_name(k->key.group), 0);
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && k->key.has_public) {
    size_t n = ecm_pub_octets(k, pub, sizeof(pub));
    ok = n != 0 && OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, n);
  }
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && k->key.has_private) {
    size_t n = 0;
    // The scalar goes out as a secure BIGNUM. bn stays null when an earlier step fails, and
    // BN_clear_free accepts null.
    ok = ec_key_private_to_bytes(&k->key, d, sizeof(d), &n) && (bn = BN_secure_new()) != nullptr &&
         BN_bin2bn(d, static_cast<int>(n), bn) != nullptr &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  ok = params != nullptr && cb(params, cbarg);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(bn);
  wipe(d, sizeof(d));
  return ok;
}
// Import and export share this list. The private key travels as a big number rather than as
// octets.
const OSSL_PARAM* ecm_key_types(int) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}
// A key without a group answers nothing and succeeds. Bits follow the group's order and security
// bits are half of that (256 gives 128). Max size comes from ecdsa_max_der_size, the same value
// ecdsa_sign reports for a size query. Point format and encoding are fixed strings.
int ecm_get_params(void* vkey, OSSL_PARAM params[]) {
  auto* k = static_cast<EcPkey*>(vkey);
  const EcGroup* g = k->key.group;
  OSSL_PARAM* p;
  if (g == nullptr) return 1;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(g->order_bits)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(g->order_bits / 2)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(ecdsa_max_der_size(g))))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, ec_group_tls_name(g)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "uncompressed"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_ENCODING)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "named_curve"))
    return 0;
  // Certificate checks ask: a key with explicit curve parameters is never imported here.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 0))
    return 0;
  // Both names return the same uncompressed point. A key without one fails the call.
  for (const char* name : {OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, OSSL_PKEY_PARAM_PUB_KEY}) {
    if ((p = OSSL_PARAM_locate(params, name)) != nullptr) {
      std::uint8_t pub[133];
      size_t n = ecm_pub_octets(k, pub, sizeof(pub));
      if (n == 0 || !OSSL_PARAM_set_octet_string(p, pub, n)) return 0;
    }
  }
  return 1;
}
const OSSL_PARAM* ecm_gettable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_END};
  return kParams;
}
// Replacing the public point drops the cached interface key. The private scalar is not changed.
// Other parameters are ignored with success.
int ecm_set_params(void* vkey, const OSSL_PARAM params[]) {
  auto* k = static_cast<EcPkey*>(vkey);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) {
    if (k->key.group == nullptr || p->data_type != OSSL_PARAM_OCTET_STRING) return 0;
    const EcGroup* g = k->key.group;
    k->pkey = api::PKey();
    return ec_key_set_public_octets(&k->key, g, static_cast<const std::uint8_t*>(p->data),
                                    p->data_size);
  }
  return 1;
}
const OSSL_PARAM* ecm_settable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

// The group stays null until it is set by name or by template, and ecm_gen refuses to run without
// it.
struct EcGen {
  int selection;
  const EcGroup* group = nullptr;
};
// An unknown group name fails; an absent one leaves the current group.
int ecm_gen_set_params(void* vgen, const OSSL_PARAM params[]) {
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    const EcGroup* g = ec_group_for_name(name);
    if (g == nullptr) return 0;
    static_cast<EcGen*>(vgen)->group = g;
  }
  return 1;
}
// EcGen{selection} leaves the group at its default null. Parameters are applied right after
// allocation, and a failure frees the context.
void* ecm_gen_init(void*, int selection, const OSSL_PARAM params[]) {
  auto* gen = new (std::nothrow) EcGen{selection};
  if (gen != nullptr && !ecm_gen_set_params(gen, params)) {
    delete gen;
    return nullptr;
  }
  return gen;
}
// Takes only the group from a template key; a template without a group is refused.
int ecm_gen_set_template(void* vgen, void* templ) {
  const EcGroup* g = static_cast<EcPkey*>(templ)->key.group;
  if (g == nullptr) return 0;
  static_cast<EcGen*>(vgen)->group = g;
  return 1;
}
const OSSL_PARAM* ecm_gen_settable_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}
// Without key-pair bits in the selection the result carries only the group.
void* ecm_gen(void* vgen, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<EcGen*>(vgen);
  if (gen->group == nullptr) return nullptr;
  auto* k = new (std::nothrow) EcPkey;
  if (k == nullptr) return nullptr;
  k->key.group = gen->group;
  if ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
    bump(g_counters.key_generations);
    if (!ec_key_generate(&k->key, gen->group)) {
      ecm_free(k);
      return nullptr;
    }
  }
  return k;
}
void ecm_gen_cleanup(void* vgen) { delete static_cast<EcGen*>(vgen); }
// The same EC key record serves both ECDH and ECDSA; other operations get null.
const char* ecm_query_operation_name(int operation_id) {
  switch (operation_id) {
    case OSSL_OP_KEYEXCH:
      return "ECDH";
    case OSSL_OP_SIGNATURE:
      return "ECDSA";
    default:
      return nullptr;
  }
}

const OSSL_DISPATCH kEcKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(ecm_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(ecm_free)},
    {OSSL_FUNC_KEYMGMT_DUP, fn(ecm_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(ecm_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(ecm_match)},
    {OSSL_FUNC_KEYMGMT_IMPORT, fn(ecm_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(ecm_key_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, fn(ecm_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, fn(ecm_key_types)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(ecm_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(ecm_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(ecm_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(ecm_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(ecm_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, fn(ecm_gen_set_template)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(ecm_gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(ecm_gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(ecm_gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(ecm_gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(ecm_query_operation_name)},
    {0, nullptr}};

// The interface's private key of `k`, made on first use (empty when `k` has no private part).
const api::PKey& interface_key(EcPkey* k) {
  // Built lazily from the scalar, which is copied to a stack buffer and wiped whatever the
  // outcome. A failed build leaves pkey empty, and the build is tried again on the next call.
  if (!k->pkey && k->key.has_private) {
    std::uint8_t d[66];
    size_t n = 0;
    if (ec_key_private_to_bytes(&k->key, d, sizeof(d), &n)) {
      auto made = api::ec_private_key_from_scalar(curve_of(k->key.group), {d, n});
      if (made) k->pkey = std::move(*made);
    }
    wipe(d, sizeof(d));
  }
  return k->pkey;
}

// Borrowed pointers, as in X25519Exchange.
struct EcdhExchange {
  EcPkey* key = nullptr;
  EcPkey* peer = nullptr;
};
int ecdh_init(void* vctx, void* vkey, const OSSL_PARAM[]) {
  auto* k = static_cast<EcPkey*>(vkey);
  if (k == nullptr || !k->key.has_private) return 0;
  static_cast<EcdhExchange*>(vctx)->key = k;
  return 1;
}
// Needs init first, because the peer's group is compared with our key's; a peer on another group
// is refused.
int ecdh_set_peer(void* vctx, void* vpeer) {
  auto* ex = static_cast<EcdhExchange*>(vctx);
  auto* peer = static_cast<EcPkey*>(vpeer);
  if (peer == nullptr || !peer->key.has_public || ex->key == nullptr ||
      peer->key.group != ex->key->key.group)
    return 0;
  ex->peer = peer;
  return 1;
}
// The secret length is the group's field size in bytes, and the size query answers it without
// computing anything. agree copies the secret only if it fits in outlen. The peer's point is
// encoded again and turned into an interface key on each derive.
int ecdh_derive(void* vctx, unsigned char* secret, size_t* secretlen, size_t outlen) {
  auto* ex = static_cast<EcdhExchange*>(vctx);
  if (ex->key == nullptr || ex->peer == nullptr) return 0;
  const size_t len = ex->key->key.group->field_bytes;
  if (secret == nullptr) {
    *secretlen = len;
    return 1;
  }
  bump(g_counters.key_exchanges);
  EcPkey* mine = ex->key;
  std::uint8_t point[133];
  const size_t n = ecm_pub_octets(ex->peer, point, sizeof(point));
  return agree(interface_key(mine),
               api::ec_public_key_from_point({point, n}, curve_of(mine->key.group)), secret, outlen,
               secretlen);
}
const OSSL_DISPATCH kEcdhFunctions[] = {
    {OSSL_FUNC_KEYEXCH_NEWCTX, fn(plain_newctx<EcdhExchange>)},
    {OSSL_FUNC_KEYEXCH_INIT, fn(ecdh_init)},
    {OSSL_FUNC_KEYEXCH_SET_PEER, fn(ecdh_set_peer)},
    {OSSL_FUNC_KEYEXCH_DERIVE, fn(ecdh_derive)},
    {OSSL_FUNC_KEYEXCH_FREECTX, fn(plain_freectx<EcdhExchange>)},
    {OSSL_FUNC_KEYEXCH_DUPCTX, fn(plain_dupctx<EcdhExchange>)},
    {0, nullptr}};

// ---------------------------------------------------------------------------------------------
// ECDSA over P-256 / P-384 with DER signatures: signing (hedged nonces) and verification, on a
// digest or on a message hashed with our digests.

struct EcdsaOp {
  // Borrowed at init; the operation never frees it.
  EcPkey* key = nullptr;
  // Null means no digest was chosen, in which case the input length alone picks the digest at sign
  // or verify time.
  const DigestMethod* md = nullptr;
  std::optional<api::DigestContext> hash;  // the message's digest while it is fed
};

void* ecdsa_newctx(void*, const char*) { return new (std::nothrow) EcdsaOp; }
void ecdsa_freectx(void* vctx) { delete static_cast<EcdsaOp*>(vctx); }
// The running hash state is copied too, so the duplicate can finish the same message on its own.
void* ecdsa_dupctx(void* vctx) {
  auto* src = static_cast<EcdsaOp*>(vctx);
  auto* op = new (std::nothrow) EcdsaOp;
  if (op == nullptr) return nullptr;
  op->key = src->key;
  op->md = src->md;
  if (src->hash) op->hash.emplace(*src->hash);
  return op;
}
// Null params succeed. A digest change is refused once a message hash is open, because the running
// hash was started with the old digest. Properties are listed as settable but are not read here.
int ecdsa_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* op = static_cast<EcdsaOp*>(vctx);
  if (params == nullptr) return 1;
  if (OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST) != nullptr && op->hash)
    return 0;  // the digest cannot change once hashing started
  return read_digest_param(params, &op->md);
}
const OSSL_PARAM* ecdsa_settable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}
// DER AlgorithmIdentifier of ecdsa-with-SHA256/384/512, for certificate and request signing.
int ecdsa_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  // The identifier is a fixed DER prefix followed by one last byte chosen from the digest. Any
  // other digest, including none, fails the call when the identifier is requested.
  auto* op = static_cast<EcdsaOp*>(vctx);
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID)) {
    static const unsigned char kPrefix[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                            0x48, 0xce, 0x3d, 0x04, 0x03};
    unsigned char der[sizeof(kPrefix) + 1];
    std::memcpy(der, kPrefix, sizeof(kPrefix));
    if (op->md == md_sha256()) {
      der[sizeof(kPrefix)] = 2;
    } else if (op->md == md_sha384()) {
      der[sizeof(kPrefix)] = 3;
    } else if (op->md == md_sha512()) {
      der[sizeof(kPrefix)] = 4;
    } else {
      return 0;
    }
    if (!OSSL_PARAM_set_octet_string(p, der, sizeof(der))) return 0;
  }
  return 1;
}
const OSSL_PARAM* ecdsa_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}
// Checks that the key has a group and the needed half. It then drops any hash left from an earlier
// digest operation before applying params, so the digest can be set again after a re-init.
int ecdsa_init(EcdsaOp* op, void* vkey, bool need_private, const OSSL_PARAM params[]) {
  auto* key = static_cast<EcPkey*>(vkey);
  if (key == nullptr || key->key.group == nullptr ||
      !(need_private ? key->key.has_private : key->key.has_public))
    return 0;
  op->key = key;
  op->hash.reset();
  return ecdsa_set_ctx_params(op, params);
}
int ecdsa_sign_init(void* vctx, void* vkey, const OSSL_PARAM params[]) {
  return ecdsa_init(static_cast<EcdsaOp*>(vctx), vkey, true, params);
}
int ecdsa_verify_init(void* vctx, void* vkey, const OSSL_PARAM params[]) {
  return ecdsa_init(static_cast<EcdsaOp*>(vctx), vkey, false, params);
}
// A null sig is a size query that needs only the key's group. With a digest set, tbs must be
// exactly that digest's length (SHA-256 demands 32 bytes); without one, the length picks the
// digest. A DER signature longer than sigsize fails.
int ecdsa_sign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
               const unsigned char* tbs, size_t tbslen) {
  auto* op = static_cast<EcdsaOp*>(vctx);
  const EcGroup* g = op->key->key.group;
  if (sig == nullptr) {
    *siglen = ecdsa_max_der_size(g);
    return 1;
  }
  if (op->md != nullptr && tbslen != op->md->md_size) return 0;
  const std::optional<api::DigestAlg> alg = digest_alg_of(op->md, tbslen);
  if (!alg) return 0;
  bump(g_counters.signatures);
  auto der = api::ecdsa_sign_digest(interface_key(op->key), *alg, {tbs, tbslen});
  if (!der || der->size() > sigsize) return 0;
  std::memcpy(sig, der->data(), der->size());
  *siglen = der->size();
  return 1;
}
// Follows the same digest rules as signing. It verifies against the public point, encoded again on
// each call, rather than the cached interface key, so public-only keys work.
int ecdsa_verify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                 size_t tbslen) {
  auto* op = static_cast<EcdsaOp*>(vctx);
  if (op->md != nullptr && tbslen != op->md->md_size) return 0;
  const std::optional<api::DigestAlg> alg = digest_alg_of(op->md, tbslen);
  if (!alg) return 0;
  bump(g_counters.verifications);
  std::uint8_t point[133];
  const size_t n = ecm_pub_octets(op->key, point, sizeof(point));
  return n != 0 && api::ecdsa_verify_digest(curve_of(op->key->key.group), *alg, {point, n},
                                            {tbs, tbslen}, {sig, siglen});
}
// Sets up hash-then-sign. An explicit digest name overrides the context's digest. When no digest
// results, including an unknown name, SHA-256 is used.
int ecdsa_digest_init(EcdsaOp* op, const char* mdname, void* vkey, bool need_private,
                      const OSSL_PARAM params[]) {
  if (!ecdsa_init(op, vkey, need_private, params)) return 0;
  if (mdname != nullptr) op->md = digest_for_name(mdname);
  if (op->md == nullptr) op->md = md_sha256();
  // The length argument 0 plays no part, since md is non-null at this point.
  const std::optional<api::DigestAlg> alg = digest_alg_of(op->md, 0);
  if (!alg) return 0;
  op->hash.emplace(*alg);
  return 1;
}
int ecdsa_digest_sign_init(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM params[]) {
  return ecdsa_digest_init(static_cast<EcdsaOp*>(vctx), mdname, vkey, true, params);
}
int ecdsa_digest_verify_init(void* vctx, const char* mdname, void* vkey,
                             const OSSL_PARAM params[]) {
  return ecdsa_digest_init(static_cast<EcdsaOp*>(vctx), mdname, vkey, false, params);
}
int ecdsa_digest_update(void* vctx, const unsigned char* data, size_t len) {
  auto* op = static_cast<EcdsaOp*>(vctx);
  if (!op->hash) return 0;
  op->hash->update({data, len});
  return 1;
}
// The size query leaves the hash open so a later final call can still finish it. The real call
// finishes and drops the hash before signing, so a second final fails until the next init.
int ecdsa_digest_sign_final(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* op = static_cast<EcdsaOp*>(vctx);
  if (!op->hash) return 0;
  if (sig == nullptr) {  // size query: the hash stays open
    *siglen = ecdsa_max_der_size(op->key->key.group);
    return 1;
  }
  const std::vector<std::uint8_t> digest = op->hash->finish();
  op->hash.reset();
  return ecdsa_sign(op, sig, siglen, sigsize, digest.data(), digest.size());
}
// The hash is finished and dropped before verification, so another message needs a new init.
int ecdsa_digest_verify_final(void* vctx, const unsigned char* sig, size_t siglen) {
  auto* op = static_cast<EcdsaOp*>(vctx);
  if (!op->hash) return 0;
  const std::vector<std::uint8_t> digest = op->hash->finish();
  op->hash.reset();
  return ecdsa_verify(op, sig, siglen, digest.data(), digest.size());
}
const OSSL_DISPATCH kEcdsaFunctions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, fn(ecdsa_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, fn(ecdsa_freectx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, fn(ecdsa_dupctx)},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, fn(ecdsa_sign_init)},
    {OSSL_FUNC_SIGNATURE_SIGN, fn(ecdsa_sign)},
    {OSSL_FUNC_SIGNATURE_VERIFY_INIT, fn(ecdsa_verify_init)},
    {OSSL_FUNC_SIGNATURE_VERIFY, fn(ecdsa_verify)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, fn(ecdsa_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, fn(ecdsa_digest_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, fn(ecdsa_digest_sign_final)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, fn(ecdsa_digest_verify_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, fn(ecdsa_digest_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, fn(ecdsa_digest_verify_final)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, fn(ecdsa_set_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, fn(ecdsa_settable_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, fn(ecdsa_get_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, fn(ecdsa_gettable_ctx_params)},
    {0, nullptr}};

// ---------------------------------------------------------------------------------------------
// Ed25519 key management and signatures (pure Ed25519 over the whole message). The key record is
// X25519's: the private part is the 32-byte seed.

constexpr size_t kEd25519SigLen = 64;

// Takes `seed` as the private seed; the interface's key pair gives the public key.
int ed25519_set_seed(X25519Key* key, const std::uint8_t* seed) {
  // The key pair is built first; the seed and public key are stored only on success. The agreement
  // member is left empty.
  auto pair = api::ed25519_key_pair_from_seed({seed, kX25519Len});
  if (!pair || pair->public_key.size() != kX25519Len) return 0;
  std::memcpy(key->priv, seed, kX25519Len);
  std::memcpy(key->pub, pair->public_key.data(), kX25519Len);
  key->has_priv = key->has_pub = true;
  return 1;
}

// With a selected private seed, the public key is derived from it, and a supplied public key must
// equal that derived value. Otherwise a public key is required and taken as given. Selections
// without key-pair bits succeed without reading params.
int ed25519_import(void* vkey, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<X25519Key*>(vkey);
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  const OSSL_PARAM* pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
  const OSSL_PARAM* priv = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && priv != nullptr) {
    if (priv->data_type != OSSL_PARAM_OCTET_STRING || priv->data_size != kX25519Len ||
        !ed25519_set_seed(key, static_cast<const std::uint8_t*>(priv->data)))
      return 0;
    // A supplied public key must be the one the seed gives.
    if (pub != nullptr &&
        (pub->data_type != OSSL_PARAM_OCTET_STRING || pub->data_size != kX25519Len ||
         !same_secret(pub->data, key->pub, kX25519Len)))
      return 0;
    return 1;
  }
  if (pub == nullptr) return 0;
  return x25519_set_pub(key, pub);
}
// The mandatory digest is reported as an empty string, in line with ed_init refusing any digest
// name. Max size is the 64-byte signature length.
int ed25519_get_params(void* vkey, OSSL_PARAM params[]) {
  auto* key = static_cast<X25519Key*>(vkey);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 256))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 128))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, kEd25519SigLen))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MANDATORY_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, ""))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PUB_KEY)) != nullptr &&
      (!key->has_pub || !OSSL_PARAM_set_octet_string(p, key->pub, kX25519Len)))
    return 0;
  return 1;
}
const OSSL_PARAM* ed25519_gettable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_END};
  return kParams;
}
// Generation parameters are ignored here, unlike X25519, which checks the group name.
void* ed25519_gen_init(void*, int selection, const OSSL_PARAM[]) {
  return new (std::nothrow) X25519Gen{selection};
}
// Works like x25519_gen, but the 32 random bytes become the seed and the public key comes from the
// Ed25519 key pair.
void* ed25519_gen(void* vgen, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<X25519Gen*>(vgen);
  auto* key = new (std::nothrow) X25519Key;
  if (key == nullptr) return nullptr;
  if ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
    bump(g_counters.key_generations);
    std::uint8_t seed[kX25519Len];
    const bool ok = api::rand_fill(seed).has_value() && ed25519_set_seed(key, seed);
    wipe(seed, sizeof(seed));
    if (!ok) {
      x25519_free(key);
      return nullptr;
    }
  }
  return key;
}
const char* ed25519_query_operation_name(int) { return "ED25519"; }

const OSSL_DISPATCH kEd25519KeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(x25519_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(x25519_free)},
    {OSSL_FUNC_KEYMGMT_DUP, fn(x25519_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(x25519_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(x25519_match)},
    {OSSL_FUNC_KEYMGMT_IMPORT, fn(ed25519_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(x25519_key_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, fn(x25519_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, fn(x25519_key_types)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(ed25519_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(ed25519_gettable_params)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(ed25519_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(ed25519_gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(x25519_gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(ed25519_query_operation_name)},
    {0, nullptr}};

// Holds only a borrowed key. There is no message state because signing and verifying are one-shot
// over the whole message.
struct Ed25519Op {
  X25519Key* key = nullptr;
};
void* ed_newctx(void*, const char*) { return new (std::nothrow) Ed25519Op; }
// A digest name is accepted only when it is null or empty. The key needs its private seed for
// signing and its public value for verifying.
int ed_init(void* vctx, const char* mdname, void* vkey, bool need_private) {
  auto* key = static_cast<X25519Key*>(vkey);
  if (mdname != nullptr && mdname[0] != '\0') return 0;  // Ed25519 hashes internally
  if (key == nullptr || !(need_private ? key->has_priv : key->has_pub)) return 0;
  static_cast<Ed25519Op*>(vctx)->key = key;
  return 1;
}
int ed_digest_sign_init(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM[]) {
  return ed_init(vctx, mdname, vkey, true);
}
int ed_digest_verify_init(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM[]) {
  return ed_init(vctx, mdname, vkey, false);
}
// A null sig is a size query answering 64. The key pair is rebuilt from the stored seed for every
// signature, and the result must be exactly 64 bytes.
int ed_digest_sign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                   const unsigned char* tbs, size_t tbslen) {
  auto* op = static_cast<Ed25519Op*>(vctx);
  if (sig == nullptr) {
    *siglen = kEd25519SigLen;
    return 1;
  }
  if (sigsize < kEd25519SigLen) return 0;
  bump(g_counters.signatures);
  auto pair = api::ed25519_key_pair_from_seed({op->key->priv, kX25519Len});
  if (!pair) return 0;
  auto made = api::ed25519_sign(*pair, {tbs, tbslen});
  if (!made || made->size() != kEd25519SigLen) return 0;
  std::memcpy(sig, made->data(), kEd25519SigLen);
  *siglen = kEd25519SigLen;
  return 1;
}
// Any signature length other than 64 fails before the interface is called.
int ed_digest_verify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                     size_t tbslen) {
  auto* op = static_cast<Ed25519Op*>(vctx);
  if (siglen != kEd25519SigLen) return 0;
  bump(g_counters.verifications);
  return api::ed25519_verify({op->key->pub, kX25519Len}, {tbs, tbslen}, {sig, siglen});
}
// A fixed DER identifier that does not depend on the context, whose pointer is unused.
int ed_get_ctx_params(void*, OSSL_PARAM params[]) {
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID)) {
    static const unsigned char kAlgId[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
    if (!OSSL_PARAM_set_octet_string(p, kAlgId, sizeof(kAlgId))) return 0;
  }
  return 1;
}
const OSSL_PARAM* ed_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}
// Only the one-shot digest sign and verify entries are present; there are no update or final
// entries.
const OSSL_DISPATCH kEd25519Functions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, fn(ed_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, fn(plain_freectx<Ed25519Op>)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, fn(plain_dupctx<Ed25519Op>)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, fn(ed_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, fn(ed_digest_sign)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, fn(ed_digest_verify_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY, fn(ed_digest_verify)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, fn(ed_get_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, fn(ed_gettable_ctx_params)},
    {0, nullptr}};

// ---------------------------------------------------------------------------------------------
// Provider entry

#define KS_PROPS "provider=keystead"

// Each name string lists colon-separated aliases, including the dotted object identifier, so a key
// found by any of these names is imported here. Every entry carries the same provider property.
const OSSL_ALGORITHM kKeymgmts[] = {
    {"X25519:1.3.101.110", KS_PROPS, kX25519KeymgmtFunctions, nullptr},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", KS_PROPS, kEcKeymgmtFunctions, nullptr},
    {"ED25519:1.3.101.112", KS_PROPS, kEd25519KeymgmtFunctions, nullptr},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", KS_PROPS, kRsaKeymgmtFunctions.data(), nullptr},
    {"RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10", KS_PROPS, kRsaPssKeymgmtFunctions.data(), nullptr},
    {"HMAC", KS_PROPS, kHmacKeymgmtFunctions, nullptr},
    {"X25519MLKEM768", KS_PROPS, kHybridKeymgmtFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kKeyExchanges[] = {{"X25519", KS_PROPS, kX25519ExchangeFunctions, nullptr},
                                        {"ECDH", KS_PROPS, kEcdhFunctions, nullptr},
                                        {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM kSignatures[] = {
    {"ECDSA", KS_PROPS, kEcdsaFunctions, nullptr},
    {"ED25519:1.3.101.112", KS_PROPS, kEd25519Functions, nullptr},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", KS_PROPS, kRsaSignatureFunctions.data(), nullptr},
    {"RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10", KS_PROPS, kRsaPssSignatureFunctions.data(),
     nullptr},
    {"HMAC", KS_PROPS, kHmacSignatureFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kKems[] = {{"X25519MLKEM768", KS_PROPS, kHybridKemFunctions, nullptr},
                                {nullptr, nullptr, nullptr, nullptr}};

// The tables are static, so OpenSSL may cache them (no_cache 0). Operations not listed get null.
const OSSL_ALGORITHM* provider_query(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_DIGEST:
      return kDigests;
    case OSSL_OP_CIPHER:
      return kCiphers;
    case OSSL_OP_MAC:
      return kMacs;
    case OSSL_OP_KDF:
      return kKdfs;
    case OSSL_OP_RAND:
      return kRands;
    case OSSL_OP_KEYMGMT:
      return kKeymgmts;
    case OSSL_OP_KEYEXCH:
      return kKeyExchanges;
    case OSSL_OP_SIGNATURE:
      return kSignatures;
    case OSSL_OP_KEM:
      return kKems;
    default:
      return nullptr;
  }
}
const OSSL_PARAM* provider_gettable_params(void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
                                       OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
                                       OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
                                       OSSL_PARAM_END};
  return kParams;
}
// Answers fixed values; status 1 is reported on every call.
int provider_get_params(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) != nullptr &&
      !OSSL_PARAM_set_utf8_ptr(p, "Keystead crypto provider"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION)) != nullptr &&
      !OSSL_PARAM_set_utf8_ptr(p, "1"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 1))
    return 0;
  return 1;
}
// Nothing to release, since provctx is null.
void provider_teardown(void*) {}

// libssl only offers a group whose key management it fetches from the provider that announces the
// group, so every group we manage keys for is announced here.
struct TlsGroup {
  // The name that appears in TLS group lists.
  const char* name;      // as TLS names it
  // Passed to the key management as its group name, so "prime256v1" and "secp384r1" must stay
  // among the names ec_group_for_name accepts.
  const char* internal;  // as the key management takes it
  const char* alg;       // key management algorithm
  unsigned int id;       // RFC 8446 NamedGroup
  unsigned int sec_bits;
  // KEM groups get a different version range in provider_get_capabilities.
  bool is_kem = false;  // TLS 1.3 only: the client's share is a KEM public key
};
// Two TLS names per NIST curve share one id and one internal name; each entry is announced
// separately.
const TlsGroup kTlsGroups[] = {
    {"x25519", "X25519", "X25519", 0x001d, 128},
    {"secp256r1", "prime256v1", "EC", 0x0017, 128},
    {"P-256", "prime256v1", "EC", 0x0017, 128},  // the NIST name, accepted in group lists
    {"secp384r1", "secp384r1", "EC", 0x0018, 192},
    {"P-384", "secp384r1", "EC", 0x0018, 192},
    {"X25519MLKEM768", "X25519MLKEM768", "X25519MLKEM768", 0x11ec, 192, true},
};

// Any capability other than TLS-GROUP gets 0. Each group's numbers are copied to locals because
// the params point at them and must stay valid for the callback. The loop stops at the first
// callback failure.
int provider_get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (strcasecmp(capability, "TLS-GROUP") != 0) return 0;
  for (const TlsGroup& g : kTlsGroups) {
    unsigned int id = g.id, sec_bits = g.sec_bits, is_kem = g.is_kem ? 1 : 0;
    // 0: no upper bound; -1: not for DTLS.
    int min_tls = g.is_kem ? 0x0304 : 0x0301, max_tls = 0;
    // Non-KEM groups start at 0x0301 for TLS and 0xfeff for DTLS, while KEM groups start at 0x0304
    // and get -1 for both DTLS bounds.
    int min_dtls = g.is_kem ? -1 : 0xfeff, max_dtls = g.is_kem ? -1 : 0;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, const_cast<char*>(g.name),
                               std::strlen(g.name)),
        OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL,
                               const_cast<char*>(g.internal), std::strlen(g.internal)),
        OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, const_cast<char*>(g.alg),
                               std::strlen(g.alg)),
        OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &id),
        OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &sec_bits),
        OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
        OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
        OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls),
        OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls),
        OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
        OSSL_PARAM_END};
    if (!cb(params, arg)) return 0;
  }
  return 1;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(provider_teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, fn(provider_gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, fn(provider_get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(provider_query)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, fn(provider_get_capabilities)},
    {0, nullptr}};

// The core handle and its functions are unused. provctx is null, so every function here receives
// null as its provider context.
int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                  void** provctx) {
  *out = kProviderFunctions;
  *provctx = nullptr;
  return 1;
}

}  // namespace

// The order matters: DRBG type before any random draw, builtin registration before the load, and
// the base provider only after ours has loaded. If either load fails, whatever did load is
// unloaded and 0 is returned. On success the handles go to *loaded when it is given.
int provider_load_into(OSSL_LIB_CTX* libctx, LoadedProviders* loaded) noexcept {
  // Before anything in the context draws random bytes, so its DRBGs are ours from the start.
  if (!RAND_set_DRBG_type(libctx, "CTR-DRBG", "provider=keystead", nullptr, nullptr)) return 0;
  if (!OSSL_PROVIDER_add_builtin(libctx, kProviderName, provider_init)) return 0;
  LoadedProviders handles;
  handles.ours = OSSL_PROVIDER_load(libctx, kProviderName);
  // Certificate and key decoding and encoding come from OpenSSL's base provider, which computes
  // nothing: the keys it decodes are imported into our key management.
  if (handles.ours != nullptr) handles.base = OSSL_PROVIDER_load(libctx, "base");
  if (handles.base == nullptr) {
    provider_unload(handles);
    return 0;
  }
  if (loaded != nullptr) *loaded = handles;
  return 1;
}

// Unloads base before ours and nulls each handle, so a second call does nothing.
void provider_unload(LoadedProviders& loaded) noexcept {
  if (loaded.base != nullptr) OSSL_PROVIDER_unload(std::exchange(loaded.base, nullptr));
  if (loaded.ours != nullptr) OSSL_PROVIDER_unload(std::exchange(loaded.ours, nullptr));
}

// Built once, on the first call, as a function-local static. A creation failure stores null, and
// that null is returned for the rest of the process. The default properties make fetches from this
// context prefer our provider.
OSSL_LIB_CTX* tls_library_context() noexcept {
  static OSSL_LIB_CTX* const ctx = []() -> OSSL_LIB_CTX* {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr) return nullptr;
    // Kept for the whole process, so the loads' references stay with it.
    LoadedProviders loaded;
    if (!provider_load_into(c, &loaded)) {
      OSSL_LIB_CTX_free(c);
      return nullptr;
    }
    if (!EVP_set_default_properties(c, kProviderPreferQuery)) {
      provider_unload(loaded);
      OSSL_LIB_CTX_free(c);
      return nullptr;
    }
    return c;
  }();
  return ctx;
}

// Returns the OPENSSL_CONF path only when it names an existing file that is not a regular file,
// such as a directory or a pipe. In that case automatic config loading is switched off before
// anything reads it. An unset, empty, missing or regular-file path gives nullopt.
std::optional<std::string> refuse_irregular_openssl_config() {
  const char* path = std::getenv("OPENSSL_CONF");
  if (path == nullptr || *path == '\0') return std::nullopt;
  // A name that is missing or unreadable OpenSSL refuses on its own, without waiting.
  struct stat st {};
  if (::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return std::string(path);
}

// Each counter is read with its own relaxed load, so the snapshot is not consistent across
// counters while operations run.
ProviderStats provider_stats() noexcept {
  return ProviderStats{
      g_counters.digest_inits.load(std::memory_order_relaxed),
      g_counters.mac_inits.load(std::memory_order_relaxed),
      g_counters.kdf_derives.load(std::memory_order_relaxed),
      g_counters.cipher_records.load(std::memory_order_relaxed),
      g_counters.rand_generates.load(std::memory_order_relaxed),
      g_counters.key_generations.load(std::memory_order_relaxed),
      g_counters.key_exchanges.load(std::memory_order_relaxed),
      g_counters.signatures.load(std::memory_order_relaxed),
      g_counters.verifications.load(std::memory_order_relaxed),
      g_counters.encapsulations.load(std::memory_order_relaxed),
  };
}

}  // namespace crypto

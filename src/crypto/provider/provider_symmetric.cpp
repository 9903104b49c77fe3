// The provider's symmetric algorithms, all on the crypto library's programming interface:
// digests, HMAC, HKDF with TLS 1.3's labelled form, the TLS 1.2 PRF, the AEAD record ciphers,
// AES-CBC (libssl's session-ticket cipher) and the random generator. Secrets live in the
// interface's objects, which wipe them; what the provider must keep itself (parameters it
// collects before a derivation, a key it may have to copy) is wiped here.

// Our headers first: OpenSSL defines some of the same names as macros.
#include "crypto/api/api.h"
#include "crypto/api/symmetric.h"
#include "crypto/core/mem.h"

#include "crypto/provider/provider_internal.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <strings.h>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace crypto::prov {

namespace {

using api::DigestAlg;

}  // namespace

// Looks the name up in the interface's provider digest table. A name that is not there gives
// nullopt, so callers can treat unknown digests as a failed parameter.
std::optional<DigestAlg> digest_alg_for_name(const char* name) {
  const api::internal::DigestEntry* e = api::internal::provider_digest_named(name);
  if (e == nullptr) return std::nullopt;
  return e->alg;
}

// When no digest parameter is present, returns 1 and leaves *alg as it was, so an earlier choice
// stays. A non-string value or an unknown name returns 0, also without touching *alg.
int read_digest_alg_param(const OSSL_PARAM params[], std::optional<DigestAlg>* alg) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_ALG_PARAM_DIGEST);
  if (p == nullptr) return 1;
  const char* name = nullptr;
  if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
  const std::optional<DigestAlg> found = digest_alg_for_name(name);
  if (!found) return 0;
  *alg = found;
  return 1;
}

namespace {

// A view of n bytes at p, with no copy and no ownership; the caller keeps the memory alive while
// the span is in use.
std::span<const std::uint8_t> bytes(const void* p, std::size_t n) {
  return {static_cast<const std::uint8_t*>(p), n};
}

// A byte string the provider holds between parameter setting and derivation; wiped whenever it
// is replaced or dropped.
class Held {
 public:
  Held() = default;
  // Copying is allowed so that contexts holding these can be duplicated. Assignment is deleted, so
  // the only way to replace a value is assign(), which wipes the old bytes first.
  Held(const Held& other) : v_(other.v_) {}
  Held& operator=(const Held&) = delete;
  ~Held() { clear(); }
  // Wipes the live bytes before dropping them. The vector keeps its capacity, so a later append
  // may reuse the wiped storage.
  void clear() {
    if (!v_.empty()) cleanse(v_.data(), v_.size());
    v_.clear();
  }
  // False when memory runs out (the old value is gone either way).
  bool assign(std::span<const std::uint8_t> b) {
    // Clearing first means a failed append leaves this empty rather than half old and half new.
    clear();
    return append(b);
  }
  // Used both for single values and for concatenating repeated parameters; append_all depends on
  // it for repeated info and seed.
  bool append(std::span<const std::uint8_t> b) {
    try {
      // Grown by hand so that no unwiped copy is left behind by a reallocation.
      if (v_.size() + b.size() > v_.capacity()) {
        std::vector<std::uint8_t> bigger;
        // Doubles the needed size to leave room for further appends. For example, size 10 and
        // capacity 10 plus 6 new bytes reserves 32.
        bigger.reserve(2 * (v_.size() + b.size()));
        bigger.assign(v_.begin(), v_.end());
        // Wipes the old storage while it is still owned here. After the swap, `bigger` holds that
        // wiped, emptied buffer and frees it on scope exit.
        clear();
        v_.swap(bigger);
      }
      v_.insert(v_.end(), b.begin(), b.end());
    } catch (const std::bad_alloc&) {
      // Any bytes already held are wiped and dropped, so the holder never keeps a partial value
      // after an allocation failure.
      clear();
      return false;
    }
    return true;
  }
  // Valid only until the next assign, append or clear, because those may move or wipe the storage.
  std::span<const std::uint8_t> span() const { return v_; }
  bool empty() const { return v_.empty(); }
  std::size_t size() const { return v_.size(); }

 private:
  std::vector<std::uint8_t> v_;
};

// Short-circuits: when the parameter is not an octet string, dst is left untouched. When the copy
// fails for lack of memory, dst ends up empty.
int read_held(const OSSL_PARAM* p, Held* dst) {
  const void* d = nullptr;
  size_t n = 0;
  return OSSL_PARAM_get_octet_string_ptr(p, &d, &n) && dst->assign(bytes(d, n));
}

// ---------------------------------------------------------------------------------------------
// Digests

struct DigestOp {
  // Empty before init and again after final. update and final test for this, so calling them
  // outside an init–final cycle fails instead of touching a stale state.
  std::optional<api::DigestContext> ctx;
};

template <DigestAlg A>
struct DigestImpl {
  // The context starts with no digest state; init must run before update.
  static void* newctx(void*) { return new (std::nothrow) DigestOp; }
  static int init(void* vctx, const OSSL_PARAM[]) {
    bump(g_counters.digest_inits);
    // emplace replaces any running state, so a second init restarts the digest from scratch.
    static_cast<DigestOp*>(vctx)->ctx.emplace(A);
    return 1;
  }
  static int update(void* vctx, const unsigned char* in, size_t inl) {
    auto* op = static_cast<DigestOp*>(vctx);
    if (!op->ctx) return 0;
    op->ctx->update(bytes(in, inl));
    return 1;
  }
  static int final(void* vctx, unsigned char* out, size_t* outl, size_t outsz) {
    auto* op = static_cast<DigestOp*>(vctx);
    // The output buffer must hold the full digest length for A. Shorter buffers fail before the
    // state is consumed, so the caller can retry with more room.
    if (!op->ctx || outsz < api::digest_output_len(A)) return 0;
    const std::vector<std::uint8_t> d = op->ctx->finish();
    // Dropping the state after finish makes any further update or final fail until the next init.
    op->ctx.reset();
    std::memcpy(out, d.data(), d.size());
    *outl = d.size();
    return 1;
  }
  static void freectx(void* vctx) { delete static_cast<DigestOp*>(vctx); }
  // The copy carries the running digest state when the source has one, so both contexts can
  // continue from the same prefix. A source that was never initialised gives an empty copy.
  static void* dupctx(void* vctx) {
    auto* op = new (std::nothrow) DigestOp;
    if (op != nullptr && static_cast<DigestOp*>(vctx)->ctx) {
      op->ctx.emplace(*static_cast<DigestOp*>(vctx)->ctx);
    }
    return op;
  }
  static int get_params(OSSL_PARAM params[]) {
    OSSL_PARAM* p;
    // Each requested property is filled from fixed per-algorithm values; a parameter whose type
    // cannot take the value fails the whole call.
    if ((p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE)) != nullptr &&
        !OSSL_PARAM_set_size_t(p, api::digest_block_len(A)))
      return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE)) != nullptr &&
        !OSSL_PARAM_set_size_t(p, api::digest_output_len(A)))
      return 0;
    // None of these digests is extendable-output, so XOF is always reported as 0.
    if ((p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_XOF)) != nullptr &&
        !OSSL_PARAM_set_int(p, 0))
      return 0;
    // Reported as 1 for every digest here.
    if ((p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_ALGID_ABSENT)) != nullptr &&
        !OSSL_PARAM_set_int(p, 1))
      return 0;
    return 1;
  }
  static const OSSL_PARAM* gettable_params(void*) {
    // The list of names and types that get_params answers. The null data pointers are descriptors
    // only.
    static const OSSL_PARAM kParams[] = {OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
                                         OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr),
                                         OSSL_PARAM_int(OSSL_DIGEST_PARAM_XOF, nullptr),
                                         OSSL_PARAM_int(OSSL_DIGEST_PARAM_ALGID_ABSENT, nullptr),
                                         OSSL_PARAM_END};
    return kParams;
  }
  // The function table the provider hands out per digest. It is instantiated once for each
  // DigestAlg listed in kDigests.
  static inline const OSSL_DISPATCH kFunctions[] = {
      {OSSL_FUNC_DIGEST_NEWCTX, fn(newctx)},
      {OSSL_FUNC_DIGEST_INIT, fn(init)},
      {OSSL_FUNC_DIGEST_UPDATE, fn(update)},
      {OSSL_FUNC_DIGEST_FINAL, fn(final)},
      {OSSL_FUNC_DIGEST_FREECTX, fn(freectx)},
      {OSSL_FUNC_DIGEST_DUPCTX, fn(dupctx)},
      {OSSL_FUNC_DIGEST_GET_PARAMS, fn(get_params)},
      {OSSL_FUNC_DIGEST_GETTABLE_PARAMS, fn(gettable_params)},
      {0, nullptr}};
};

// ---------------------------------------------------------------------------------------------
// HMAC: the interface's HMAC key holds the keyed state; each MAC runs on a copy of it.

struct MacOp {
  // Set through the digest parameter; a key cannot be made without it.
  std::optional<DigestAlg> alg;
  // The keyed state. It is kept so that a re-init with no key can start a new MAC from the same
  // key.
  std::optional<api::HmacKey> key;
  // A copy of key that absorbs data for one MAC; it is consumed and dropped by mac_final.
  std::optional<api::HmacContext> running;
};

void* mac_newctx(void*) { return new (std::nothrow) MacOp; }
void mac_freectx(void* vctx) { delete static_cast<MacOp*>(vctx); }
// Copies the digest choice, the keyed state and any MAC in progress, so the duplicate can finish
// independently of the source.
void* mac_dupctx(void* vctx) {
  auto* src = static_cast<MacOp*>(vctx);
  auto* op = new (std::nothrow) MacOp;
  if (op == nullptr) return nullptr;
  op->alg = src->alg;
  if (src->key) op->key.emplace(*src->key);
  if (src->running) op->running.emplace(*src->running);
  return op;
}
// Both states are dropped first, so any failure below leaves the context unkeyed rather than keyed
// with the old key.
int mac_set_key(MacOp* op, const unsigned char* key, size_t keylen) {
  op->running.reset();
  op->key.reset();
  // The digest must already be chosen, either earlier or in the same parameter array, because
  // mac_set_ctx_params reads the digest before the key.
  if (!op->alg) return 0;
  auto made = api::HmacKey::create(*op->alg, bytes(key, keylen));
  if (!made) return 0;
  op->key.emplace(std::move(*made));
  // The running MAC starts as a copy of the keyed state, ready for update.
  op->running.emplace(*op->key);
  return 1;
}
int mac_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* op = static_cast<MacOp*>(vctx);
  if (params == nullptr) return 1;
  // Read before the key, so an array that carries both a digest and a key is keyed with the new
  // digest.
  if (!read_digest_alg_param(params, &op->alg)) return 0;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_MAC_PARAM_KEY)) {
    const void* key = nullptr;
    size_t keylen = 0;
    if (!OSSL_PARAM_get_octet_string_ptr(p, &key, &keylen)) return 0;
    if (!mac_set_key(op, static_cast<const unsigned char*>(key), keylen)) return 0;
  }
  return 1;
}
// Parameters come first, so a digest given here applies to an explicit key passed in the same
// call.
int mac_init(void* vctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
  auto* op = static_cast<MacOp*>(vctx);
  bump(g_counters.mac_inits);
  if (!mac_set_ctx_params(op, params)) return 0;
  // An explicit key replaces the keyed state entirely; a null key reuses the stored one.
  if (key != nullptr) return mac_set_key(op, key, keylen);
  if (!op->key) return 0;
  // Same key again: a fresh copy of the keyed state.
  op->running.emplace(*op->key);
  return 1;
}
int mac_update(void* vctx, const unsigned char* in, size_t inl) {
  auto* op = static_cast<MacOp*>(vctx);
  if (!op->running) return 0;
  op->running->update(bytes(in, inl));
  return 1;
}
int mac_final(void* vctx, unsigned char* out, size_t* outl, size_t outsize) {
  auto* op = static_cast<MacOp*>(vctx);
  if (!op->running) return 0;
  // running exists only after a key was made, and making one required alg, so alg is set here.
  const size_t len = api::digest_output_len(*op->alg);
  if (outsize < len) return 0;
  const bool ok = op->running->finish({out, len}).has_value();
  // The MAC state is consumed whether or not finish succeeded; a new MAC needs mac_init again.
  op->running.reset();
  if (!ok) return 0;
  *outl = len;
  return 1;
}
// Before a digest is chosen, both sizes are reported as 0.
int mac_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  auto* op = static_cast<MacOp*>(vctx);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_MAC_PARAM_SIZE)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, op->alg ? api::digest_output_len(*op->alg) : 0))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_MAC_PARAM_BLOCK_SIZE)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, op->alg ? api::digest_block_len(*op->alg) : 0))
    return 0;
  return 1;
}
const OSSL_PARAM* mac_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_size_t(OSSL_MAC_PARAM_SIZE, nullptr),
                                       OSSL_PARAM_size_t(OSSL_MAC_PARAM_BLOCK_SIZE, nullptr),
                                       OSSL_PARAM_END};
  return kParams;
}
// The properties parameter is listed as settable, but mac_set_ctx_params does not read it.
const OSSL_PARAM* mac_settable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_MAC_PARAM_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

// ---------------------------------------------------------------------------------------------
// HMAC as a key and a signature: libssl computes TLS 1.3's resumption binders through a raw
// "HMAC" key and digest-sign. The key object holds the key bytes (wiped on release); the
// signature keys the interface's HMAC at init.

struct HmacPkey {
  // The raw key bytes, wiped when replaced or when the object is freed.
  Held key;
  // Marks that an import happened, so a zero-length imported key still counts as present.
  bool has = false;
};

void* hkeym_new(void*) { return new (std::nothrow) HmacPkey; }
void hkeym_free(void* vkey) { delete static_cast<HmacPkey*>(vkey); }
// A selection that does not ask for the private key is satisfied by any non-null key object.
int hkeym_has(const void* vkey, int selection) {
  const auto* key = static_cast<const HmacPkey*>(vkey);
  if (key == nullptr) return 0;
  return (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 || key->has;
}
// Keys match only when both hold bytes of equal length whose contents compare equal through
// same_secret. The selection argument is not consulted.
int hkeym_match(const void* va, const void* vb, int) {
  const auto* a = static_cast<const HmacPkey*>(va);
  const auto* b = static_cast<const HmacPkey*>(vb);
  return a->has && b->has && a->key.size() == b->key.size() &&
         same_secret(a->key.span().data(), b->key.span().data(), a->key.size());
}
// Imports that do not ask for the private key succeed without reading anything. Otherwise the
// private key parameter is required, and a failed read leaves `has` as it was.
int hkeym_import(void* vkey, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<HmacPkey*>(vkey);
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0) return 1;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
  if (p == nullptr || !read_held(p, &key->key)) return 0;
  key->has = true;
  return 1;
}
int hkeym_export(void* vkey, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  auto* key = static_cast<HmacPkey*>(vkey);
  // Only the private key can be exported; asking for anything else, or exporting an empty object,
  // fails.
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 || !key->has) return 0;
  // The parameter points straight at the held bytes, with no copy. It is valid only for the
  // duration of the callback.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
                             OSSL_PKEY_PARAM_PRIV_KEY,
                             const_cast<std::uint8_t*>(key->key.span().data()), key->key.size()),
                         OSSL_PARAM_construct_end()};
  return cb(params, cbarg);
}
// Serves both import and export: only the private key octet string is described, and nothing when
// the selection lacks it.
const OSSL_PARAM* hkeym_key_types(int selection) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0), OSSL_PARAM_END};
  return (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 ? kParams : nullptr;
}
// Every operation on this key type is looked up under the same name, which routes digest-sign to
// the signature table below.
const char* hkeym_query_operation_name(int) { return "HMAC"; }

struct HmacSigOp {
  // The running MAC for one digest-sign; empty before init and after a finished final.
  std::optional<api::HmacContext> running;
};
void* hsig_newctx(void*, const char*) { return new (std::nothrow) HmacSigOp; }
void hsig_freectx(void* vctx) { delete static_cast<HmacSigOp*>(vctx); }
void* hsig_dupctx(void* vctx) {
  auto* op = new (std::nothrow) HmacSigOp;
  if (op != nullptr && static_cast<HmacSigOp*>(vctx)->running) {
    op->running.emplace(*static_cast<HmacSigOp*>(vctx)->running);
  }
  return op;
}
// Any earlier MAC is dropped first, so a failed init leaves nothing to update.
int hsig_digest_sign_init(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM[]) {
  auto* op = static_cast<HmacSigOp*>(vctx);
  auto* key = static_cast<HmacPkey*>(vkey);
  op->running.reset();
  const std::optional<DigestAlg> alg = digest_alg_for_name(mdname);
  // Fails on a null key, a key object that was never imported, or a digest name the table does not
  // know.
  if (key == nullptr || !key->has || !alg) return 0;
  bump(g_counters.mac_inits);
  auto made = api::HmacKey::create(*alg, key->key.span());
  if (!made) return 0;
  // The running MAC is a copy of the freshly made keyed state; `made` itself is released when this
  // function returns.
  op->running.emplace(*made);
  return 1;
}
int hsig_digest_sign_update(void* vctx, const unsigned char* data, size_t len) {
  auto* op = static_cast<HmacSigOp*>(vctx);
  if (!op->running) return 0;
  op->running->update(bytes(data, len));
  return 1;
}
// Follows the two-call size convention: a null sig reports the length and leaves the MAC running
// for the real call.
int hsig_digest_sign_final(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* op = static_cast<HmacSigOp*>(vctx);
  if (!op->running) return 0;
  const size_t len = api::digest_output_len(op->running->algorithm());
  // A size query only; the state stays, so a later final can still produce the signature.
  if (sig == nullptr) {
    *siglen = len;
    return 1;
  }
  if (sigsize < len) return 0;
  const bool ok = op->running->finish({sig, len}).has_value();
  op->running.reset();
  if (!ok) return 0;
  *siglen = len;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Key derivation: HKDF, TLS 1.3's labelled HKDF, and the TLS 1.2 PRF share one context.

enum class KdfKind { kHkdf, kTls13, kTls1Prf };
// The integer values accepted for the mode parameter; the string form is mapped onto the same
// three.
enum KdfMode : int { kExtractAndExpand = 0, kExtractOnly = 1, kExpandOnly = 2 };

// The interface's pseudorandom keys hold at most this much.
constexpr size_t kMaxPrkLen = 64;

// One context serves all three derivations. Parameters gather here across set calls, and
// kdf_derive reads them according to kind and mode.
struct KdfOp {
  // Fixed by kdf_newctx and kept by reset, so a reset context stays the same algorithm.
  KdfKind kind;
  std::optional<DigestAlg> alg;
  int mode = kExtractAndExpand;
  Held key;   // HKDF/TLS 1.3 "key", TLS1-PRF "secret"
  Held salt;  // HKDF/TLS 1.3 "salt"
  // Tell an absent key or salt apart from an empty one; TLS 1.3 extract uses zeros for a missing
  // key and no Derive-Secret step for a missing salt.
  bool has_key = false;
  bool has_salt = false;
  Held info;                 // HKDF "info" (concatenated), TLS1-PRF "seed" (concatenated)
  Held prefix, label, data;  // TLS 1.3

  // Returns every parameter to its initial state, wiping held bytes, but leaves kind alone.
  void reset() {
    key.clear();
    salt.clear();
    info.clear();
    prefix.clear();
    label.clear();
    data.clear();
    has_key = has_salt = false;
    alg.reset();
    mode = kExtractAndExpand;
  }
};

// One instantiation per algorithm entry in kKdfs, so the kind is known from the name the caller
// fetched.
template <KdfKind K>
void* kdf_newctx(void*) {
  auto* op = new (std::nothrow) KdfOp;
  if (op != nullptr) op->kind = K;
  return op;
}
void kdf_freectx(void* vctx) { delete static_cast<KdfOp*>(vctx); }
// The copy constructor copies each Held byte string, so the duplicate owns its own copies of the
// secrets and wipes them on its own.
void* kdf_dupctx(void* vctx) {
  try {
    return new KdfOp(*static_cast<KdfOp*>(vctx));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void kdf_reset(void* vctx) { static_cast<KdfOp*>(vctx)->reset(); }

// Appends every occurrence of parameter `name` (OpenSSL lets "info" and "seed" repeat).
int append_all(const OSSL_PARAM params[], const char* name, Held* dst) {
  // When the name does not occur at all, the earlier value is kept; only a call that supplies it
  // replaces it.
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, name);
  if (p == nullptr) return 1;
  // Supplying the name at least once drops the earlier value, so values from separate set calls
  // are not concatenated.
  dst->clear();
  // Each further occurrence is searched from the entry after the last match. For example, two info
  // entries "ab" and "cd" produce "abcd".
  for (; p != nullptr; p = OSSL_PARAM_locate_const(p + 1, name)) {
    const void* d = nullptr;
    size_t n = 0;
    if (!OSSL_PARAM_get_octet_string_ptr(p, &d, &n) || !dst->append(bytes(d, n))) return 0;
  }
  return 1;
}

// Each recognised parameter overwrites its field. A failure part way leaves the earlier fields of
// this call already applied.
int kdf_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* op = static_cast<KdfOp*>(vctx);
  if (params == nullptr) return 1;
  if (!read_digest_alg_param(params, &op->alg)) return 0;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_MODE)) {
    // The mode may come as a case-insensitive name or as an integer in the range of KdfMode; any
    // other value fails the call.
    if (p->data_type == OSSL_PARAM_UTF8_STRING) {
      const char* s = static_cast<const char*>(p->data);
      if (strcasecmp(s, "EXTRACT_AND_EXPAND") == 0) {
        op->mode = kExtractAndExpand;
      } else if (strcasecmp(s, "EXTRACT_ONLY") == 0) {
        op->mode = kExtractOnly;
      } else if (strcasecmp(s, "EXPAND_ONLY") == 0) {
        op->mode = kExpandOnly;
      } else {
        return 0;
      }
    } else {
      int m = 0;
      if (!OSSL_PARAM_get_int(p, &m) || m < kExtractAndExpand || m > kExpandOnly) return 0;
      op->mode = m;
    }
  }
  // TLS1-PRF calls its input secret "secret" while the other kinds call it "key"; both land in
  // op->key.
  const char* key_name = op->kind == KdfKind::kTls1Prf ? OSSL_KDF_PARAM_SECRET : OSSL_KDF_PARAM_KEY;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, key_name)) {
    if (!read_held(p, &op->key)) return 0;
    op->has_key = true;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_SALT)) {
    if (!read_held(p, &op->salt)) return 0;
    op->has_salt = true;
  }
  // Likewise "seed" for TLS1-PRF and "info" otherwise, both concatenated into op->info.
  if (!append_all(params, op->kind == KdfKind::kTls1Prf ? OSSL_KDF_PARAM_SEED : OSSL_KDF_PARAM_INFO,
                  &op->info))
    return 0;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_PREFIX)) {
    if (!read_held(p, &op->prefix)) return 0;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_LABEL)) {
    if (!read_held(p, &op->label)) return 0;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_DATA)) {
    if (!read_held(p, &op->data)) return 0;
  }
  return 1;
}

// HKDF-Expand of a pseudorandom key given as bytes (at most 64 of them).
int expand(DigestAlg alg, std::span<const std::uint8_t> prk,
           std::span<const std::span<const std::uint8_t>> info, unsigned char* out, size_t outlen) {
  // The interface's pseudorandom key holds at most kMaxPrkLen bytes, so longer input is refused
  // before building one.
  if (prk.size() > kMaxPrkLen) return 0;
  // Wraps caller-supplied bytes as a pseudorandom key without an extract step; this serves
  // expand-only HKDF and the TLS 1.3 labels.
  const api::Prk key = api::Prk::new_less_safe(alg, prk);
  return key.expand(info, {out, outlen}).has_value();
}

// HKDF-Expand-Label of TLS 1.3: info = length(2) | len(prefix|label)(1) | prefix | label |
// len(data)(1) | data.
int tls13_expand_label(DigestAlg alg, std::span<const std::uint8_t> prk, const Held& prefix,
                       const Held& label, std::span<const std::uint8_t> data, unsigned char* out,
                       size_t out_len) {
  const size_t label_len = prefix.size() + label.size();
  // Each bound matches its length field: two bytes for the output length and one byte each for the
  // label and the context.
  if (out_len > 0xffff || label_len > 255 || data.size() > 255) return 0;
  // For example, out_len 32 with a 6-byte prefix and a 3-byte label gives head {0x00, 0x20, 0x09}.
  const std::uint8_t head[3] = {static_cast<std::uint8_t>(out_len >> 8),
                                static_cast<std::uint8_t>(out_len),
                                static_cast<std::uint8_t>(label_len)};
  const std::uint8_t data_len = static_cast<std::uint8_t>(data.size());
  // The pieces are passed as a list, so the info string is never built in one buffer.
  const std::span<const std::uint8_t> info[] = {
      head, prefix.span(), label.span(), {&data_len, 1}, data};
  return expand(alg, prk, info, out, out_len);
}

// The caller has already checked op->alg, so it can be dereferenced here.
int kdf_derive_tls13(KdfOp* op, unsigned char* out, size_t outlen) {
  const DigestAlg alg = *op->alg;
  const size_t mdlen = api::digest_output_len(alg);
  // Expand-only: op->key is the secret, and prefix, label and data form the HkdfLabel.
  if (op->mode == kExpandOnly) {
    if (!op->has_key) return 0;
    return tls13_expand_label(alg, op->key.span(), op->prefix, op->label, op->data.span(), out,
                              outlen);
  }
  // Only extract-only remains valid, and its output is exactly one digest length;
  // extract-and-expand is refused for this kind.
  if (op->mode != kExtractOnly || outlen != mdlen) return 0;
  // Extract step of the key schedule: a missing input secret is a string of zeros; a previous
  // secret first goes through Derive-Secret(prev, label, Hash("")).
  std::array<std::uint8_t, kMaxPrkLen> zeros{};
  // With no key, the input keying material is mdlen zero bytes taken from the zeroed array.
  const std::span<const std::uint8_t> ikm =
      op->has_key ? op->key.span() : std::span<const std::uint8_t>(zeros.data(), mdlen);
  std::array<std::uint8_t, kMaxPrkLen> salt{};
  size_t salt_len = 0;
  if (op->has_salt) {
    // The context of that Derive-Secret is the hash of the empty string under the same digest.
    const std::vector<std::uint8_t> empty_hash = api::digest(alg, {});
    if (!tls13_expand_label(alg, op->salt.span(), op->prefix, op->label, empty_hash, salt.data(),
                            mdlen)) {
      cleanse(salt.data(), salt.size());
      return 0;
    }
    salt_len = mdlen;
  }
  // Without a salt, salt_len stays 0 and the extract runs with an empty salt.
  const bool ok =
      api::hkdf_extract_into(alg, {salt.data(), salt_len}, ikm, {out, mdlen}).has_value();
  // The derived salt is wiped on success too, since it is secret material in a stack array.
  cleanse(salt.data(), salt.size());
  return ok;
}

// Parameters passed here are applied first, so a single derive call can carry all of its inputs.
int kdf_derive(void* vctx, unsigned char* out, size_t outlen, const OSSL_PARAM params[]) {
  auto* op = static_cast<KdfOp*>(vctx);
  // A zero-length request fails, as does one with no digest chosen.
  if (!kdf_set_ctx_params(op, params) || !op->alg || outlen == 0) return 0;
  bump(g_counters.kdf_derives);
  const DigestAlg alg = *op->alg;
  switch (op->kind) {
    case KdfKind::kTls1Prf: {
      // TLS1-PRF needs both a secret and a non-empty seed.
      if (!op->has_key || op->info.empty()) return 0;
      // The seed arrives as one concatenation of label and seeds; P_hash reads it whole.
      auto prf = api::tls12_prf(alg, op->key.span(), op->info.span(), {}, {}, outlen);
      if (!prf) return 0;
      // The result has exactly outlen bytes, because that length was requested from the interface.
      std::memcpy(out, prf->data(), outlen);
      return 1;  // the interface's copy is wiped on release
    }
    case KdfKind::kTls13:
      return kdf_derive_tls13(op, out, outlen);
    case KdfKind::kHkdf: {
      if (!op->has_key) return 0;
      const size_t mdlen = api::digest_output_len(alg);
      // Extract-only writes exactly one digest length to out; a smaller buffer is refused.
      if (op->mode == kExtractOnly) {
        if (outlen < mdlen) return 0;
        return api::hkdf_extract_into(alg, op->salt.span(), op->key.span(), {out, mdlen})
            .has_value();
      }
      const std::span<const std::uint8_t> info[] = {op->info.span()};
      // Expand-only takes the key as the pseudorandom key, so it is limited to kMaxPrkLen bytes by
      // expand.
      if (op->mode == kExpandOnly) return expand(alg, op->key.span(), info, out, outlen);
      // Extract-and-expand: extract with the salt (empty when none was set), then expand into the
      // whole output.
      auto prk = api::Prk::extract(alg, op->salt.span(), op->key.span());
      return prk && prk->expand(info, {out, outlen}).has_value();
    }
  }
  return 0;
}
int kdf_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  auto* op = static_cast<KdfOp*>(vctx);
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_KDF_PARAM_SIZE)) {
    // SIZE_MAX means any length may be requested. Only extract-only HKDF and TLS 1.3 have one
    // fixed size, the digest length.
    size_t size = SIZE_MAX;
    if (op->kind != KdfKind::kTls1Prf && op->mode == kExtractOnly) {
      // That fixed size cannot be reported before a digest is chosen.
      if (!op->alg) return 0;
      size = api::digest_output_len(*op->alg);
    }
    return OSSL_PARAM_set_size_t(p, size);
  }
  return 1;
}
const OSSL_PARAM* kdf_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_size_t(OSSL_KDF_PARAM_SIZE, nullptr),
                                       OSSL_PARAM_END};
  return kParams;
}
template <KdfKind K>
const OSSL_PARAM* kdf_settable_ctx_params(void*, void*) {
  // Shared by HKDF and TLS13-KDF. The mode appears twice so that both its string and its integer
  // forms are advertised.
  static const OSSL_PARAM kHkdf[] = {OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_MODE, nullptr, 0),
                                     OSSL_PARAM_int(OSSL_KDF_PARAM_MODE, nullptr),
                                     OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_PROPERTIES, nullptr, 0),
                                     OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, nullptr, 0),
                                     OSSL_PARAM_octet_string(OSSL_KDF_PARAM_KEY, nullptr, 0),
                                     OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SALT, nullptr, 0),
                                     OSSL_PARAM_octet_string(OSSL_KDF_PARAM_INFO, nullptr, 0),
                                     OSSL_PARAM_octet_string(OSSL_KDF_PARAM_PREFIX, nullptr, 0),
                                     OSSL_PARAM_octet_string(OSSL_KDF_PARAM_LABEL, nullptr, 0),
                                     OSSL_PARAM_octet_string(OSSL_KDF_PARAM_DATA, nullptr, 0),
                                     OSSL_PARAM_END};
  static const OSSL_PARAM kPrf[] = {OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_PROPERTIES, nullptr, 0),
                                    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, nullptr, 0),
                                    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SECRET, nullptr, 0),
                                    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SEED, nullptr, 0),
                                    OSSL_PARAM_END};
  // TLS1-PRF advertises only its own names, secret and seed.
  return K == KdfKind::kTls1Prf ? kPrf : kHkdf;
}
template <KdfKind K>
struct KdfImpl {
  // All three KDFs share every function here except newctx and the settable list, which depend on
  // K.
  static inline const OSSL_DISPATCH kFunctions[] = {
      {OSSL_FUNC_KDF_NEWCTX, fn(kdf_newctx<K>)},
      {OSSL_FUNC_KDF_DUPCTX, fn(kdf_dupctx)},
      {OSSL_FUNC_KDF_FREECTX, fn(kdf_freectx)},
      {OSSL_FUNC_KDF_RESET, fn(kdf_reset)},
      {OSSL_FUNC_KDF_DERIVE, fn(kdf_derive)},
      {OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, fn(kdf_settable_ctx_params<K>)},
      {OSSL_FUNC_KDF_SET_CTX_PARAMS, fn(kdf_set_ctx_params)},
      {OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, fn(kdf_gettable_ctx_params)},
      {OSSL_FUNC_KDF_GET_CTX_PARAMS, fn(kdf_get_ctx_params)},
      {0, nullptr}};
};

// ---------------------------------------------------------------------------------------------
// AEAD record ciphers on the interface's AEAD keys. The streaming form (AAD updates, one data
// update, final, tag) is what TLS 1.3 records use; the TLS 1.2 form (a 13-byte record header set
// as "tlsaad", then one update over the whole record) is what TLS 1.2 records use.

constexpr size_t kNonceLen = api::AeadKey::kNonceLen;
// Every tag is produced and accepted only at this full length; shorter tags are refused when set.
constexpr size_t kTagLen = api::AeadKey::kTagLen;
// The TLS 1.2 additional data: 8 bytes of sequence number, then type, version and a 2-byte length
// at offsets 11 and 12.
constexpr size_t kTlsAadLen = 13;
// The per-record part of a GCM nonce in TLS 1.2, carried at the front of each record.
constexpr size_t kGcmExplicitIvLen = 8;
// The part of a GCM nonce fixed for the connection; the explicit part fills the rest of kNonceLen.
constexpr size_t kGcmFixedIvLen = 4;

// State for one AEAD context: the key, the nonce, the AAD gathered so far and a tag, plus the TLS
// 1.2 record header once one is set.
struct CipherOp {
  api::AeadKey::Alg alg;
  size_t key_len;
  // True for both AES-GCM entries and false for ChaCha20-Poly1305; it selects the TLS 1.2 record
  // layout.
  bool gcm;
  // The keyed AEAD. It is not copied with the context but rebuilt from `key` by cipher_dupctx.
  std::optional<api::AeadKey> aead;
  std::array<std::uint8_t, 32> key{};  // kept to key a duplicate context
  int enc = 1;
  // The nonce, meaningful only when iv_set. For TLS 1.2 GCM it holds the fixed part followed by
  // the sender's next explicit part.
  std::uint8_t iv[kNonceLen];
  bool iv_set = false;
  // Additional data accumulated by update calls with a null output, used once the message is
  // processed.
  std::vector<std::uint8_t> aad;
  std::uint8_t tag[kTagLen];
  bool tag_set = false;   // decrypt: the expected tag was supplied
  bool tag_made = false;  // encrypt: a tag was produced
  // Set once the message, or the empty message at final, has gone through; later data or AAD is
  // refused.
  bool data_done = false;
  // TLS 1.2 record state.
  std::uint8_t tls_aad[kTlsAadLen];
  bool tls_aad_set = false;
  // The record's plaintext length, taken from the TLS 1.2 header.
  size_t tls_payload_len = 0;

  CipherOp() = default;
  // Copies everything except aead, which stays empty here; cipher_dupctx rebuilds it from the
  // copied key bytes.
  CipherOp(const CipherOp& o)
      : alg(o.alg),
        key_len(o.key_len),
        gcm(o.gcm),
        key(o.key),
        enc(o.enc),
        iv_set(o.iv_set),
        aad(o.aad),
        tag_set(o.tag_set),
        tag_made(o.tag_made),
        data_done(o.data_done),
        tls_aad_set(o.tls_aad_set),
        tls_payload_len(o.tls_payload_len) {
    std::memcpy(iv, o.iv, sizeof(iv));
    std::memcpy(tag, o.tag, sizeof(tag));
    std::memcpy(tls_aad, o.tls_aad, sizeof(tls_aad));
  }
  // Wipes the key copy and the nonce; aad and the tag are released without a wipe.
  ~CipherOp() {
    cleanse(key.data(), key.size());
    cleanse(iv, sizeof(iv));
  }
};

// Seals or opens `len` bytes from `in` into `out` (the interface works in place).
int cipher_process(CipherOp* op, std::uint8_t* out, const std::uint8_t* in, size_t len,
                   const std::uint8_t* nonce, const std::uint8_t* ad, size_t ad_len) {
  bump(g_counters.cipher_records);
  // The interface seals and opens in place, so the input is first moved into out. memmove also
  // allows out and in to overlap.
  if (len > 0 && out != in) std::memmove(out, in, len);
  const std::span<std::uint8_t> io(out, len);
  const std::span<const std::uint8_t, kNonceLen> n(nonce, kNonceLen);
  if (op->enc) {
    // Sealing yields the tag separately; it is kept in op->tag for the tag getter or for appending
    // to a TLS record.
    auto tag = op->aead->seal_in_place(n, bytes(ad, ad_len), io);
    if (!tag) return 0;
    std::memcpy(op->tag, tag->data(), kTagLen);
    op->tag_made = true;
    return 1;
  }
  // Opening checks against op->tag, so the expected tag must be stored before this call.
  return op->aead->open_in_place(n, bytes(ad, ad_len), io, {op->tag, kTagLen}).has_value();
}

template <api::AeadKey::Alg A, size_t KeyLen>
void* cipher_newctx(void*) {
  auto* op = new (std::nothrow) CipherOp;
  if (op == nullptr) return nullptr;
  op->alg = A;
  // Both AES variants run GCM; only ChaCha20-Poly1305 uses the other TLS 1.2 nonce layout.
  op->gcm = A != api::AeadKey::Alg::kChaCha20Poly1305;
  op->key_len = KeyLen;
  return op;
}
void cipher_freectx(void* vctx) { delete static_cast<CipherOp*>(vctx); }
// Copies the plain state, then makes a fresh AEAD key from the saved key bytes when the source was
// keyed.
void* cipher_dupctx(void* vctx) {
  auto* src = static_cast<CipherOp*>(vctx);
  CipherOp* op = nullptr;
  try {
    op = new CipherOp(*src);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // A key that fails to build again drops the whole duplicate rather than returning an unkeyed
  // one.
  if (src->aead) {
    auto k = api::AeadKey::create(op->alg, {op->key.data(), op->key_len});
    if (!k) {
      delete op;
      return nullptr;
    }
    op->aead.emplace(std::move(*k));
  }
  return op;
}

int cipher_set_ctx_params(void* vctx, const OSSL_PARAM params[]);

int cipher_init(CipherOp* op, int enc, const unsigned char* key, size_t keylen,
                const unsigned char* iv, size_t ivlen, const OSSL_PARAM params[]) {
  // Every init starts a new message: AAD, tags and the one-message flag are reset, and any pending
  // TLS header is dropped.
  op->enc = enc;
  op->aad.clear();
  op->tag_set = op->tag_made = op->data_done = false;
  op->tls_aad_set = false;
  // A new key replaces the old one. A wrong length leaves the context unkeyed, so update fails
  // until a good key is set.
  if (key != nullptr) {
    op->aead.reset();
    if (keylen != op->key_len) return 0;
    auto k = api::AeadKey::create(op->alg, bytes(key, keylen));
    if (!k) return 0;
    op->aead.emplace(std::move(*k));
    // Kept only to rebuild the key in a duplicate context, and wiped by the destructor.
    std::memcpy(op->key.data(), key, keylen);
  }
  // A null IV keeps the earlier nonce and iv_set, so an init that only re-keys reuses it.
  if (iv != nullptr) {
    if (ivlen != kNonceLen) return 0;
    std::memcpy(op->iv, iv, kNonceLen);
    op->iv_set = true;
  }
  // Parameters come last, so a tag or TLS header given here applies to the message this init
  // starts.
  return cipher_set_ctx_params(op, params);
}
int cipher_encrypt_init(void* vctx, const unsigned char* key, size_t keylen,
                        const unsigned char* iv, size_t ivlen, const OSSL_PARAM params[]) {
  return cipher_init(static_cast<CipherOp*>(vctx), 1, key, keylen, iv, ivlen, params);
}
int cipher_decrypt_init(void* vctx, const unsigned char* key, size_t keylen,
                        const unsigned char* iv, size_t ivlen, const OSSL_PARAM params[]) {
  return cipher_init(static_cast<CipherOp*>(vctx), 0, key, keylen, iv, ivlen, params);
}

// One TLS 1.2 record. GCM: in = explicit nonce(8) | payload | tag space(16); the nonce is the
// 4-byte fixed part and the explicit part, which the sender draws from a counter.
// ChaCha20-Poly1305: in = payload | tag space(16); the nonce is the IV XOR the record sequence
// number.
int cipher_tls_record(CipherOp* op, unsigned char* out, size_t* outl, size_t outsize,
                      const unsigned char* in, size_t inl) {
  // The header is used for one record only; the next update runs the streaming path unless a new
  // header is set.
  op->tls_aad_set = false;
  std::uint8_t nonce[kNonceLen];
  // Starts from the stored IV; the part after the fixed part is replaced by the explicit nonce
  // (GCM) or XORed with the sequence number (ChaCha).
  std::memcpy(nonce, op->iv, kNonceLen);
  size_t head = 0;
  if (op->gcm) {
    head = kGcmExplicitIvLen;
    // The record length must agree with the header's payload length, and out must hold the whole
    // record.
    if (inl != op->tls_payload_len + kGcmExplicitIvLen + kTagLen || outsize < inl) return 0;
    if (op->enc) {
      // The sender writes its current explicit nonce at the front of the record; the nonce already
      // holds these bytes from op->iv.
      std::memcpy(out, op->iv + kGcmFixedIvLen, kGcmExplicitIvLen);
    } else {
      // The receiver takes the explicit part from the record itself.
      std::memcpy(nonce + kGcmFixedIvLen, in, kGcmExplicitIvLen);
    }
  } else {
    if (inl != op->tls_payload_len + kTagLen || outsize < inl) return 0;
    // The sequence number is the first 8 bytes of the stored header, XORed into the nonce's last 8
    // bytes.
    for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= op->tls_aad[i];
  }
  const size_t plen = op->tls_payload_len;
  int ok;
  if (op->enc) {
    // Only the payload is sealed, with the 13-byte header (length rewritten to the plaintext
    // length) as additional data.
    ok = cipher_process(op, out + head, in + head, plen, nonce, op->tls_aad, kTlsAadLen);
    if (ok) std::memcpy(out + head + plen, op->tag, kTagLen);
    // For example, an explicit part ending 00 ff becomes 01 00: the loop runs from the last byte
    // back to the fixed part and stops at the first byte that does not wrap to zero.
    if (ok && op->gcm) {
      // Next explicit nonce: the invocation field counts up (big-endian).
      for (size_t i = kNonceLen; i-- > kGcmFixedIvLen;) {
        if (++op->iv[i] != 0) break;
      }
    }
    *outl = inl;
  } else {
    // The tag comes from the record's tail before opening, because cipher_process checks op->tag.
    std::memcpy(op->tag, in + head + plen, kTagLen);
    ok = cipher_process(op, out + head, in + head, plen, nonce, op->tls_aad, kTlsAadLen);
    *outl = plen;
  }
  // On failure no output length is reported, whatever was written into out.
  if (!ok) *outl = 0;
  return ok;
}

int cipher_update(void* vctx, unsigned char* out, size_t* outl, size_t outsize,
                  const unsigned char* in, size_t inl) {
  auto* op = static_cast<CipherOp*>(vctx);
  if (!op->aead) return 0;
  // A pending TLS 1.2 header turns this call into a whole-record operation.
  if (op->tls_aad_set) return cipher_tls_record(op, out, outl, outsize, in, inl);
  // A null output marks the input as additional data; it is gathered until the message comes.
  if (out == nullptr) {  // additional data
    // Additional data after the message would not be covered by the tag, so it is refused.
    if (op->data_done) return 0;
    try {
      op->aad.insert(op->aad.end(), in, in + inl);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    *outl = inl;
    return 1;
  }
  // The message itself, in one piece: the one-shot AEAD needs all of it at once.
  if (op->data_done || !op->iv_set || outsize < inl) return 0;
  // Opening needs the expected tag, set beforehand through the tag parameter.
  if (!op->enc && !op->tag_set) return 0;
  // Marked before processing, so even a failed open leaves the message used; a retry needs a new
  // init.
  op->data_done = true;
  if (!cipher_process(op, out, in, inl, op->iv, op->aad.data(), op->aad.size())) {
    *outl = 0;
    return 0;
  }
  *outl = inl;
  return 1;
}
// No bytes are ever output here; the tag is read through the tag parameter.
int cipher_final(void* vctx, unsigned char*, size_t* outl, size_t) {
  auto* op = static_cast<CipherOp*>(vctx);
  *outl = 0;
  if (!op->aead || !op->iv_set) return 0;
  // With no message update, the empty message is processed now so the tag still covers the
  // additional data.
  if (!op->data_done) {  // empty message: only the tag over the additional data
    if (!op->enc && !op->tag_set) return 0;
    op->data_done = true;
    std::uint8_t none = 0;
    // A zero-length run over a dummy byte; the in-place copy is skipped because len is 0.
    return cipher_process(op, &none, &none, 0, op->iv, op->aad.data(), op->aad.size());
  }
  return 1;
}
// The one-shot entry behaves exactly like update, including the null-output AAD form.
int cipher_oneshot(void* vctx, unsigned char* out, size_t* outl, size_t outsize,
                   const unsigned char* in, size_t inl) {
  return cipher_update(vctx, out, outl, outsize, in, inl);
}

int cipher_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* op = static_cast<CipherOp*>(vctx);
  if (params == nullptr) return 1;
  // Only the interface's nonce length is accepted; nothing is stored.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_IVLEN)) {
    size_t n = 0;
    if (!OSSL_PARAM_get_size_t(p, &n) || n != kNonceLen) return 0;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TAG)) {
    if (p->data_type != OSSL_PARAM_OCTET_STRING) return 0;
    // A null tag sets only the tag length, and only the full length is accepted.
    if (p->data == nullptr) {
      if (p->data_size != kTagLen) return 0;  // only full-length tags
    } else {
      // A tag value is accepted only when decrypting, and only at full length.
      if (op->enc || p->data_size != kTagLen) return 0;
      std::memcpy(op->tag, p->data, kTagLen);
      op->tag_set = true;
    }
  }
  // The TLS 1.2 header: stored, its length field checked and rewritten, and the next update
  // handles one whole record.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD)) {
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size != kTlsAadLen) return 0;
    std::memcpy(op->tls_aad, p->data, kTlsAadLen);
    // The 2-byte length at the end of the header is the record length on the wire.
    size_t len = (size_t{op->tls_aad[11]} << 8) | op->tls_aad[12];
    // For example, a GCM header received with length 296 leaves 296 − 8 − 16 = 272, and 272 is
    // written back as 0x01 0x10.
    if (op->gcm) {  // the header counts the explicit nonce; a received one the tag as well
      if (len < kGcmExplicitIvLen) return 0;
      len -= kGcmExplicitIvLen;
    }
    // A received length counts the tag, which is not part of the plaintext.
    if (!op->enc) {
      if (len < kTagLen) return 0;
      len -= kTagLen;
    }
    // The header used as additional data carries the plaintext length, not the wire length.
    op->tls_aad[11] = static_cast<std::uint8_t>(len >> 8);
    op->tls_aad[12] = static_cast<std::uint8_t>(len);
    op->tls_payload_len = len;
    op->tls_aad_set = true;
  }
  // A full nonce is taken as is; for GCM a 4-byte fixed part is also accepted, with the explicit
  // part filled as below.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED)) {
    if (p->data_type != OSSL_PARAM_OCTET_STRING) return 0;
    if (p->data_size == kNonceLen) {
      std::memcpy(op->iv, p->data, kNonceLen);
    } else if (op->gcm && p->data_size == kGcmFixedIvLen) {
      // When decrypting, the bytes after the fixed part are left as they are; each record supplies
      // its own explicit part.
      std::memcpy(op->iv, p->data, kGcmFixedIvLen);
      // The sender's explicit part starts at a random value and counts up from there.
      if (op->enc &&
          !api::rand_fill({op->iv + kGcmFixedIvLen, kNonceLen - kGcmFixedIvLen}).has_value())
        return 0;
    } else {
      return 0;
    }
    // Either accepted form makes the nonce usable for records.
    op->iv_set = true;
  }
  // Only the cipher's own key length is accepted; the key length cannot be changed.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN)) {
    size_t n = 0;
    if (!OSSL_PARAM_get_size_t(p, &n) || n != op->key_len) return 0;
  }
  return 1;
}
int cipher_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  auto* op = static_cast<CipherOp*>(vctx);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, op->key_len))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, kNonceLen))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAGLEN)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, kTagLen))
    return 0;
  // Reports the tag length as the pad value.
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, kTagLen))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAG)) != nullptr) {
    // The tag can be read only after an encryption produced one, into an octet buffer of 1 to
    // kTagLen bytes.
    if (!op->enc || !op->tag_made || p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size == 0 ||
        p->data_size > kTagLen)
      return 0;
    // A shorter buffer receives the leading bytes of the tag.
    std::memcpy(p->data, op->tag, p->data_size);
    p->return_size = p->data_size;
  }
  return 1;
}
const OSSL_PARAM* cipher_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
      OSSL_PARAM_END};
  return kParams;
}
const OSSL_PARAM* cipher_settable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
      OSSL_PARAM_END};
  return kParams;
}

// The fixed properties of a cipher: mode, key, IV and block lengths, and the flags libssl asks.
int cipher_params(OSSL_PARAM params[], unsigned mode, size_t key_len, size_t iv_len,
                  size_t block_size, int aead) {
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE)) != nullptr &&
      !OSSL_PARAM_set_uint(p, mode))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, key_len))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, iv_len))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, block_size))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD)) != nullptr &&
      !OSSL_PARAM_set_int(p, aead))
    return 0;
  // CUSTOM_IV follows the AEAD flag: set for the AEAD ciphers, clear for CBC.
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_CUSTOM_IV)) != nullptr &&
      !OSSL_PARAM_set_int(p, aead))
    return 0;
  // Each property in this list is reported as 0 for every cipher here.
  for (const char* zero :
       {OSSL_CIPHER_PARAM_CTS, OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, OSSL_CIPHER_PARAM_HAS_RAND_KEY}) {
    if ((p = OSSL_PARAM_locate(params, zero)) != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
  }
  return 1;
}
// ChaCha20-Poly1305 reports stream mode and the AES variants GCM mode; both report block size 1
// and the interface's nonce length.
template <api::AeadKey::Alg A, size_t KeyLen>
int cipher_get_params(OSSL_PARAM params[]) {
  return cipher_params(
      params,
      A == api::AeadKey::Alg::kChaCha20Poly1305 ? EVP_CIPH_STREAM_CIPHER : EVP_CIPH_GCM_MODE,
      KeyLen, kNonceLen, 1, 1);
}
const OSSL_PARAM* cipher_gettable_params(void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
                                       OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                       OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
                                       OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
                                       OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
                                       OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
                                       OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
                                       OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
                                       OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
                                       OSSL_PARAM_END};
  return kParams;
}
// One table per AEAD algorithm and key length; only newctx and get_params vary with the template
// arguments.
template <api::AeadKey::Alg A, size_t KeyLen>
struct AeadImpl {
  static inline const OSSL_DISPATCH kFunctions[] = {
      {OSSL_FUNC_CIPHER_NEWCTX, fn(cipher_newctx<A, KeyLen>)},
      {OSSL_FUNC_CIPHER_FREECTX, fn(cipher_freectx)},
      {OSSL_FUNC_CIPHER_DUPCTX, fn(cipher_dupctx)},
      {OSSL_FUNC_CIPHER_ENCRYPT_INIT, fn(cipher_encrypt_init)},
      {OSSL_FUNC_CIPHER_DECRYPT_INIT, fn(cipher_decrypt_init)},
      {OSSL_FUNC_CIPHER_UPDATE, fn(cipher_update)},
      {OSSL_FUNC_CIPHER_FINAL, fn(cipher_final)},
      {OSSL_FUNC_CIPHER_CIPHER, fn(cipher_oneshot)},
      {OSSL_FUNC_CIPHER_GET_PARAMS, fn(cipher_get_params<A, KeyLen>)},
      {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, fn(cipher_gettable_params)},
      {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, fn(cipher_get_ctx_params)},
      {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, fn(cipher_gettable_ctx_params)},
      {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, fn(cipher_set_ctx_params)},
      {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, fn(cipher_settable_ctx_params)},
      {0, nullptr}};
};

// ---------------------------------------------------------------------------------------------
// AES-CBC with PKCS #7 padding (switchable), streamed: libssl seals and opens session tickets with
// AES-256-CBC. Whole blocks go through the interface; the chaining value is the last ciphertext
// block.

constexpr size_t kBlock = 16;

// State for streamed CBC: the key, the chaining value, and a buffer that holds input short of a
// block, or one whole block held back when decrypting with padding.
struct CbcOp {
  size_t key_len = 0;
  std::array<std::uint8_t, 32> key{};
  bool keyed = false;
  int enc = 1;
  std::array<std::uint8_t, kBlock> iv{};
  bool iv_set = false;
  std::array<std::uint8_t, kBlock> buf{};  // input short of a block, or the held-back last block
  size_t buf_len = 0;
  // Padding is on by default; with it off, input must come in whole blocks and final adds or
  // strips nothing.
  bool pad = true;

  ~CbcOp() {
    cleanse(key.data(), key.size());
    cleanse(buf.data(), buf.size());
  }
};

// The key length is fixed per algorithm entry; init accepts no other.
template <size_t KeyLen>
void* cbc_newctx(void*) {
  auto* op = new (std::nothrow) CbcOp;
  if (op != nullptr) op->key_len = KeyLen;
  return op;
}
void cbc_freectx(void* vctx) { delete static_cast<CbcOp*>(vctx); }
// The default copy duplicates the key, the chaining value and the buffered bytes, so the duplicate
// can continue the stream.
void* cbc_dupctx(void* vctx) { return new (std::nothrow) CbcOp(*static_cast<CbcOp*>(vctx)); }

int cbc_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* op = static_cast<CbcOp*>(vctx);
  if (params == nullptr) return 1;
  // Any nonzero value turns padding on.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING)) {
    unsigned v = 0;
    if (!OSSL_PARAM_get_uint(p, &v)) return 0;
    op->pad = v != 0;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN)) {
    size_t n = 0;
    if (!OSSL_PARAM_get_size_t(p, &n) || n != op->key_len) return 0;
  }
  return 1;
}
int cbc_init(CbcOp* op, int enc, const unsigned char* key, size_t keylen, const unsigned char* iv,
             size_t ivlen, const OSSL_PARAM params[]) {
  op->enc = enc;
  // Every init drops buffered input and starts a new stream.
  op->buf_len = 0;
  // A null key or IV keeps the earlier one, so an init that only sets parameters reuses both.
  if (key != nullptr) {
    if (keylen != op->key_len) return 0;
    std::memcpy(op->key.data(), key, keylen);
    op->keyed = true;
  }
  if (iv != nullptr) {
    if (ivlen != kBlock) return 0;
    std::memcpy(op->iv.data(), iv, kBlock);
    op->iv_set = true;
  }
  return cbc_set_ctx_params(op, params);
}
int cbc_encrypt_init(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                     size_t ivlen, const OSSL_PARAM params[]) {
  return cbc_init(static_cast<CbcOp*>(vctx), 1, key, keylen, iv, ivlen, params);
}
int cbc_decrypt_init(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                     size_t ivlen, const OSSL_PARAM params[]) {
  return cbc_init(static_cast<CbcOp*>(vctx), 0, key, keylen, iv, ivlen, params);
}

// Whole blocks from `in` to `out`, moving the chaining value on.
int cbc_blocks(CbcOp* op, std::uint8_t* out, const std::uint8_t* in, size_t len) {
  // len is always a multiple of kBlock here; zero is a no-op that leaves the chaining value
  // unchanged.
  if (len == 0) return 1;
  std::uint8_t next[kBlock];
  if (!op->enc) std::memcpy(next, in + len - kBlock, kBlock);  // before an in-place overwrite
  // The full array is 32 bytes, but only key_len of them form the key.
  const std::span<const std::uint8_t> key(op->key.data(), op->key_len);
  const std::span<const std::uint8_t, kBlock> iv(op->iv);
  const bool ok = op->enc ? api::aes_cbc_encrypt(key, iv, bytes(in, len), {out, len}).has_value()
                          : api::aes_cbc_decrypt(key, iv, bytes(in, len), {out, len}).has_value();
  if (!ok) return 0;
  // The next chaining value is the last ciphertext block: the output when encrypting, or the input
  // block saved above when decrypting.
  std::memcpy(op->iv.data(), op->enc ? out + len - kBlock : next, kBlock);
  return 1;
}

// Outputs only whole blocks and keeps the rest in buf. Each call writes at most take bytes, which
// outsize must cover.
int cbc_update(void* vctx, unsigned char* out, size_t* outl, size_t outsize,
               const unsigned char* in, size_t inl) {
  auto* op = static_cast<CbcOp*>(vctx);
  *outl = 0;
  if (!op->keyed || !op->iv_set) return 0;
  const size_t total = op->buf_len + inl;
  // For example, 5 buffered bytes plus 30 new makes 35, so take is 32 and 3 bytes remain buffered.
  size_t take = total / kBlock * kBlock;
  // Decrypting with padding: the last whole block waits for final, which strips the padding.
  if (!op->enc && op->pad && take == total && take > 0) take -= kBlock;
  // Fails before any processing, so nothing is consumed when out is too small.
  if (outsize < take) return 0;
  size_t done = 0;
  if (take > 0) {
    // Complete the buffered block first, then the rest straight from the input.
    size_t from_in = take;
    if (op->buf_len > 0) {
      // Tops the buffer up to a whole block from the input. When buf already holds a full
      // held-back block, fill is 0.
      const size_t fill = kBlock - op->buf_len;
      std::memcpy(op->buf.data() + op->buf_len, in, fill);
      if (!cbc_blocks(op, out, op->buf.data(), kBlock)) return 0;
      in += fill;
      inl -= fill;
      // One of the take bytes came from the buffered block, so that many fewer come straight from
      // the input.
      from_in = take - kBlock;
      op->buf_len = 0;
      done = kBlock;
    }
    if (!cbc_blocks(op, out + done, in, from_in)) return 0;
    in += from_in;
    inl -= from_in;
    done += from_in;
  }
  // Whatever is left is under one block, or exactly one block held back for final; either fits in
  // buf.
  std::memcpy(op->buf.data() + op->buf_len, in, inl);
  op->buf_len += inl;
  *outl = done;
  return 1;
}
// Adds or checks the PKCS #7 padding and flushes the last block.
int cbc_final(void* vctx, unsigned char* out, size_t* outl, size_t outsize) {
  auto* op = static_cast<CbcOp*>(vctx);
  *outl = 0;
  if (!op->keyed || !op->iv_set) return 0;
  // Without padding, final succeeds only when no partial block is left.
  if (!op->pad) return op->buf_len == 0;
  if (op->enc) {
    if (outsize < kBlock) return 0;
    // The pad byte is the count of bytes missing from a block: 13 buffered bytes get three 0x03
    // bytes, and an empty buffer gets a whole block of 0x10.
    const auto fill = static_cast<std::uint8_t>(kBlock - op->buf_len);
    std::memset(op->buf.data() + op->buf_len, fill, fill);
    if (!cbc_blocks(op, out, op->buf.data(), kBlock)) return 0;
    op->buf_len = 0;
    *outl = kBlock;
    return 1;
  }
  // Decrypting needs exactly the held-back last block; anything else is input that was not a
  // multiple of the block size.
  if (op->buf_len != kBlock) return 0;
  std::uint8_t block[kBlock];
  if (!cbc_blocks(op, block, op->buf.data(), kBlock)) return 0;
  op->buf_len = 0;
  // Every padding byte is checked, without a branch on where the padding starts.
  const std::uint8_t n = block[kBlock - 1];
  // A pad count of 0 or more than a block can never be valid.
  unsigned bad = static_cast<unsigned>(n == 0) | static_cast<unsigned>(n > kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    // Marks the last n positions of the block; each of them must equal n.
    const unsigned in_pad = static_cast<unsigned>(i >= kBlock - n);
    bad |= in_pad & static_cast<unsigned>(block[i] != n);
  }
  // The plaintext bytes of the last block; it is used only once `bad` is clear.
  const size_t keep = kBlock - n;
  if (bad != 0 || outsize < keep) {
    cleanse(block, sizeof(block));
    return 0;
  }
  std::memcpy(out, block, keep);
  cleanse(block, sizeof(block));
  *outl = keep;
  return 1;
}
// The one-shot entry behaves exactly like update, so final must still be called for padding.
int cbc_oneshot(void* vctx, unsigned char* out, size_t* outl, size_t outsize,
                const unsigned char* in, size_t inl) {
  return cbc_update(vctx, out, outl, outsize, in, inl);
}
int cbc_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  auto* op = static_cast<CbcOp*>(vctx);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, op->key_len))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, kBlock))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING)) != nullptr &&
      !OSSL_PARAM_set_uint(p, op->pad ? 1 : 0))
    return 0;
  // Both names return the current chaining value, which update and final move on.
  for (const char* name : {OSSL_CIPHER_PARAM_IV, OSSL_CIPHER_PARAM_UPDATED_IV}) {
    if ((p = OSSL_PARAM_locate(params, name)) != nullptr &&
        !OSSL_PARAM_set_octet_string(p, op->iv.data(), kBlock))
      return 0;
  }
  return 1;
}
const OSSL_PARAM* cbc_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
      OSSL_PARAM_END};
  return kParams;
}
const OSSL_PARAM* cbc_settable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
                                       OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                       OSSL_PARAM_END};
  return kParams;
}
template <size_t KeyLen>
int cbc_get_params(OSSL_PARAM params[]) {
  // CBC reports a 16-byte IV and block, and 0 for the AEAD and custom-IV flags.
  return cipher_params(params, EVP_CIPH_CBC_MODE, KeyLen, kBlock, kBlock, 0);
}
template <size_t KeyLen>
struct CbcImpl {
  static inline const OSSL_DISPATCH kFunctions[] = {
      {OSSL_FUNC_CIPHER_NEWCTX, fn(cbc_newctx<KeyLen>)},
      {OSSL_FUNC_CIPHER_FREECTX, fn(cbc_freectx)},
      {OSSL_FUNC_CIPHER_DUPCTX, fn(cbc_dupctx)},
      {OSSL_FUNC_CIPHER_ENCRYPT_INIT, fn(cbc_encrypt_init)},
      {OSSL_FUNC_CIPHER_DECRYPT_INIT, fn(cbc_decrypt_init)},
      {OSSL_FUNC_CIPHER_UPDATE, fn(cbc_update)},
      {OSSL_FUNC_CIPHER_FINAL, fn(cbc_final)},
      {OSSL_FUNC_CIPHER_CIPHER, fn(cbc_oneshot)},
      {OSSL_FUNC_CIPHER_GET_PARAMS, fn(cbc_get_params<KeyLen>)},
      {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, fn(cipher_gettable_params)},
      {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, fn(cbc_get_ctx_params)},
      {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, fn(cbc_gettable_ctx_params)},
      {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, fn(cbc_set_ctx_params)},
      {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, fn(cbc_settable_ctx_params)},
      {0, nullptr}};
};

// ---------------------------------------------------------------------------------------------
// Random generator: every DRBG of the library context draws from the interface's random fill
// (our generator: thread-safe, seeding itself, never failing); the parent OpenSSL hands us is
// not needed. Additional input from a caller is not mixed in: our generator takes no outside
// input, and libssl passes none.

struct RandOp {
  // Moves to ready on instantiate and back on uninstantiate; generate works only when ready.
  int state = EVP_RAND_STATE_UNINITIALISED;
};
constexpr unsigned kRandStrength = 256;
// Reported as the maximum request, 65536 bytes; generate itself does not check outlen against it.
constexpr size_t kRandMaxRequest = 1 << 16;

void* rand_newctx(void*, void*, const OSSL_DISPATCH*) { return new (std::nothrow) RandOp; }
int rand_instantiate(void* vctx, unsigned int strength, int, const unsigned char*, size_t,
                     const OSSL_PARAM[]) {
  // Requests stronger than 256 bits are refused; weaker ones are served at the same strength.
  if (strength > kRandStrength) return 0;
  static_cast<RandOp*>(vctx)->state = EVP_RAND_STATE_READY;
  return 1;
}
int rand_uninstantiate(void* vctx) {
  static_cast<RandOp*>(vctx)->state = EVP_RAND_STATE_UNINITIALISED;
  return 1;
}
int rand_generate(void* vctx, unsigned char* out, size_t outlen, unsigned int strength, int,
                  const unsigned char*, size_t) {
  // Generating from an uninstantiated context, or asking for more than 256 bits of strength,
  // fails.
  if (static_cast<RandOp*>(vctx)->state != EVP_RAND_STATE_READY || strength > kRandStrength)
    return 0;
  bump(g_counters.rand_generates);
  // The output comes straight from the interface's fill; the prediction-resistance flag and
  // additional input are ignored.
  return api::rand_fill({out, outlen}).has_value();
}
int rand_reseed(void*, int, const unsigned char*, size_t, const unsigned char*, size_t) {
  return 1;  // our generator reseeds on its own schedule
}
// The lock hooks do nothing and report success.
int rand_enable_locking(void*) { return 1; }
int rand_lock(void*) { return 1; }
void rand_unlock(void*) {}
int rand_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<RandOp*>(vctx)->state))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH)) != nullptr &&
      !OSSL_PARAM_set_uint(p, kRandStrength))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST)) != nullptr &&
      !OSSL_PARAM_set_size_t(p, kRandMaxRequest))
    return 0;
  return 1;
}
const OSSL_PARAM* rand_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
                                       OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
                                       OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
                                       OSSL_PARAM_END};
  return kParams;
}

}  // namespace

// Every algorithm in the tables below carries this property string, so callers can fetch this
// provider's implementations by it.
#define KS_PROPS "provider=keystead"

// Each entry lists colon-separated names and aliases for one digest, with the function table for
// its DigestAlg.
const OSSL_ALGORITHM kDigests[] = {{"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1", KS_PROPS,
                                    DigestImpl<DigestAlg::kSha256>::kFunctions, nullptr},
                                   {"SHA2-384:SHA-384:SHA384:2.16.840.1.101.3.4.2.2", KS_PROPS,
                                    DigestImpl<DigestAlg::kSha384>::kFunctions, nullptr},
                                   {"SHA2-512:SHA-512:SHA512:2.16.840.1.101.3.4.2.3", KS_PROPS,
                                    DigestImpl<DigestAlg::kSha512>::kFunctions, nullptr},
                                   {"SHA2-224:SHA-224:SHA224:2.16.840.1.101.3.4.2.4", KS_PROPS,
                                    DigestImpl<DigestAlg::kSha224>::kFunctions, nullptr},
                                   {"SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26", KS_PROPS,
                                    DigestImpl<DigestAlg::kSha1>::kFunctions, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr}};
// Three AEAD entries and two CBC entries; the key lengths in the templates must match those in the
// names.
const OSSL_ALGORITHM kCiphers[] = {
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", KS_PROPS,
     AeadImpl<api::AeadKey::Alg::kAes128Gcm, 16>::kFunctions, nullptr},
    {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", KS_PROPS,
     AeadImpl<api::AeadKey::Alg::kAes256Gcm, 32>::kFunctions, nullptr},
    {"ChaCha20-Poly1305", KS_PROPS, AeadImpl<api::AeadKey::Alg::kChaCha20Poly1305, 32>::kFunctions,
     nullptr},
    {"AES-128-CBC:AES128:2.16.840.1.101.3.4.1.2", KS_PROPS, CbcImpl<16>::kFunctions, nullptr},
    {"AES-256-CBC:AES256:2.16.840.1.101.3.4.1.42", KS_PROPS, CbcImpl<32>::kFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

// The MAC table; the key is set through init or the key parameter.
const OSSL_DISPATCH kHmacFunctions[] = {
    {OSSL_FUNC_MAC_NEWCTX, fn(mac_newctx)},
    {OSSL_FUNC_MAC_DUPCTX, fn(mac_dupctx)},
    {OSSL_FUNC_MAC_FREECTX, fn(mac_freectx)},
    {OSSL_FUNC_MAC_INIT, fn(mac_init)},
    {OSSL_FUNC_MAC_UPDATE, fn(mac_update)},
    {OSSL_FUNC_MAC_FINAL, fn(mac_final)},
    {OSSL_FUNC_MAC_GET_CTX_PARAMS, fn(mac_get_ctx_params)},
    {OSSL_FUNC_MAC_GETTABLE_CTX_PARAMS, fn(mac_gettable_ctx_params)},
    {OSSL_FUNC_MAC_SET_CTX_PARAMS, fn(mac_set_ctx_params)},
    {OSSL_FUNC_MAC_SETTABLE_CTX_PARAMS, fn(mac_settable_ctx_params)},
    {0, nullptr}};

// The key management for raw HMAC keys; import and export describe their types with the same
// function.
const OSSL_DISPATCH kHmacKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(hkeym_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(hkeym_free)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(hkeym_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(hkeym_match)},
    {OSSL_FUNC_KEYMGMT_IMPORT, fn(hkeym_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(hkeym_key_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, fn(hkeym_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, fn(hkeym_key_types)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(hkeym_query_operation_name)},
    {0, nullptr}};
// Only digest-sign is offered, which is the form libssl uses for the binders.
const OSSL_DISPATCH kHmacSignatureFunctions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, fn(hsig_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, fn(hsig_freectx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, fn(hsig_dupctx)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, fn(hsig_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, fn(hsig_digest_sign_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, fn(hsig_digest_sign_final)},
    {0, nullptr}};

// One MAC, HMAC, with the digest chosen through a parameter.
const OSSL_ALGORITHM kMacs[] = {{"HMAC", KS_PROPS, kHmacFunctions, nullptr},
                                {nullptr, nullptr, nullptr, nullptr}};
// The three KDFs share one context type; the template argument fixes each one's kind.
const OSSL_ALGORITHM kKdfs[] = {
    {"HKDF", KS_PROPS, KdfImpl<KdfKind::kHkdf>::kFunctions, nullptr},
    {"TLS13-KDF", KS_PROPS, KdfImpl<KdfKind::kTls13>::kFunctions, nullptr},
    {"TLS1-PRF", KS_PROPS, KdfImpl<KdfKind::kTls1Prf>::kFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

// The random generator's table; its locking entries are the no-ops above.
const OSSL_DISPATCH kRandFunctions[] = {
    {OSSL_FUNC_RAND_NEWCTX, fn(rand_newctx)},
    {OSSL_FUNC_RAND_FREECTX, fn(plain_freectx<RandOp>)},
    {OSSL_FUNC_RAND_INSTANTIATE, fn(rand_instantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, fn(rand_uninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, fn(rand_generate)},
    {OSSL_FUNC_RAND_RESEED, fn(rand_reseed)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, fn(rand_enable_locking)},
    {OSSL_FUNC_RAND_LOCK, fn(rand_lock)},
    {OSSL_FUNC_RAND_UNLOCK, fn(rand_unlock)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, fn(rand_get_ctx_params)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, fn(rand_gettable_ctx_params)},
    {0, nullptr}};
// Registered as a CTR-DRBG, but every draw comes from the interface's random fill.
const OSSL_ALGORITHM kRands[] = {{"CTR-DRBG", KS_PROPS, kRandFunctions, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr}};

}  // namespace crypto::prov

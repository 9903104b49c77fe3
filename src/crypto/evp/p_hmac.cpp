// The HMAC key type (855): a raw secret held for HMAC, with no DER forms. It stores a raw key
// given by the caller, hands it back, reports a fixed size and releases it. Its operation
// contexts generate such keys from a pending key set by control, and carry the HMAC state that a
// digest context marked for HMAC (digest-then-sign) feeds and finishes.

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/evp/evp.h"
#include "crypto/hmac/hmac.h"

namespace crypto {
namespace {

// Key record held in EVP_PKEY::key for HMAC keys. key is a heap copy of the secret, owned by the
// record; an empty secret is stored as a null pointer with key_len 0.
struct HmacRawKey {
  uint8_t* key;
  size_t key_len;
};

// The secret can be set only once: an object that already holds a record is refused with 0 and is
// not overwritten. The bytes are copied, so the caller keeps its buffer. If the copy fails, the
// half-built record is freed and the object is left without a key.
int hmac_set_priv_raw(EVP_PKEY* pkey, const uint8_t* bytes, size_t len) {
  if (pkey->key != nullptr) return 0;  // nothing replaced
  auto* k = static_cast<HmacRawKey*>(mem_zalloc(sizeof(HmacRawKey)));
  if (k == nullptr) return 0;
  if (len != 0) {
    k->key = static_cast<uint8_t*>(mem_dup(bytes, len));
    if (k->key == nullptr) {
      mem_free(k);
      return 0;
    }
  }
  k->key_len = len;
  pkey->key = k;
  return 1;
}

// With out null the call only reports the secret length. Otherwise *out_len is the room in out:
// for a 32-byte secret, room 16 fails with 0, and room 64 sets *out_len to 32 and copies 32 bytes.
// An object with no record fails.
int hmac_get_priv_raw(const EVP_PKEY* pkey, uint8_t* out, size_t* out_len) {
  const auto* k = static_cast<const HmacRawKey*>(pkey->key);
  if (k == nullptr || out_len == nullptr) return 0;
  if (out == nullptr) {
    *out_len = k->key_len;
    return 1;
  }
  if (*out_len < k->key_len) return 0;
  *out_len = k->key_len;
  if (k->key_len != 0) std::memcpy(out, k->key, k->key_len);
  return 1;
}

// Reports 64 for every key, whatever its length or the digest chosen later.
size_t hmac_size(const EVP_PKEY*) { return 64; }

// Releases the secret and then the record. An object that never received a key is left alone.
void hmac_free(EVP_PKEY* pkey) {
  auto* k = static_cast<HmacRawKey*>(pkey->key);
  if (k == nullptr) return;
  mem_free(k->key);  // the library allocator wipes
  mem_free(k);
}

// Only size, release and raw get/set are filled; every other hook stays zero from
// value-initialisation, so this type has no encode or decode path.
KeyMethod make_method() {
  KeyMethod m{};
  m.type_id = EVP_PKEY_HMAC;
  m.short_name = "HMAC";
  m.description = "Karvel HMAC method";
  m.output_size = hmac_size;
  m.free_key = hmac_free;
  m.set_priv_raw = hmac_set_priv_raw;
  m.get_priv_raw = hmac_get_priv_raw;
  return m;
}

// ---- Context hooks ------------------------------------------------------------------------------

constexpr int kCtrlHmacKey = 4118;
// Upper bound on a pending key length, checked by the key control. The "key" string control also
// caps its length at this value before passing it on.
constexpr size_t kMaxPendingKey = 0x7fff;

// Per-context data. md is set by the digest control and used later when keying hmac. hmac is the
// running MAC state that the digest-context hooks below feed. key and key_len hold the pending
// secret, owned here and replaced by each key control.
struct HmacCtxData {
  const DigestMethod* md;
  HmacCtx hmac;
  uint8_t* key;
  size_t key_len;
};

HmacCtxData* data_of(const PKeyCtx* ctx) { return static_cast<HmacCtxData*>(ctx->data); }

// Zero-filled, so md, key and the MAC state start empty; cleanup relies on key being null until a
// key control sets it.
int ctx_init(PKeyCtx* ctx) {
  auto* d = static_cast<HmacCtxData*>(mem_zalloc(sizeof(HmacCtxData)));
  if (d == nullptr) return 0;
  ctx->data = d;
  return 1;
}

// Wipes the MAC state before freeing, and nulls ctx->data so a second cleanup returns early.
void ctx_cleanup(PKeyCtx* ctx) {
  HmacCtxData* d = data_of(ctx);
  if (d == nullptr) return;
  hmac_ctx_cleanse(&d->hmac);
  mem_free(d->key);  // wiped by the allocator
  mem_free(d);
  ctx->data = nullptr;
}

// Deep-copies the pending key so the two contexts never share a buffer, and clones the running MAC
// state so a copy made mid-message can finish on its own. If the key copy fails, dst is left with
// no data.
int ctx_copy(PKeyCtx* dst, PKeyCtx* src) {
  const HmacCtxData* s = data_of(src);
  auto* d = static_cast<HmacCtxData*>(mem_zalloc(sizeof(HmacCtxData)));
  if (d == nullptr) return 0;
  d->md = s->md;
  if (s->key != nullptr && s->key_len != 0) {
    d->key = static_cast<uint8_t*>(mem_dup(s->key, s->key_len));
    if (d->key == nullptr) {
      mem_free(d);
      dst->data = nullptr;
      return 0;
    }
    d->key_len = s->key_len;
  }
  hmac_ctx_copy(&d->hmac, &s->hmac);
  dst->data = d;
  return 1;
}

// Copies the pending key into a new key object, so the context can be reused or freed afterwards.
// With no pending key, the new key is empty. If setting the type on out fails, the copy is
// released and nothing is attached.
int ctx_keygen(PKeyCtx* ctx, EVP_PKEY* out) {
  if (out == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  const HmacCtxData* d = data_of(ctx);
  if (d == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, EVP_R_OPERATON_NOT_INITIALIZED);
    return 0;
  }
  auto* k = static_cast<HmacRawKey*>(mem_zalloc(sizeof(HmacRawKey)));
  if (k == nullptr) return 0;
  if (d->key != nullptr) {
    k->key = static_cast<uint8_t*>(mem_dup(d->key, d->key_len));
    if (k->key == nullptr) {
      mem_free(k);
      return 0;
    }
    k->key_len = d->key_len;
  }
  if (!evp_pkey_set_type(out, EVP_PKEY_HMAC)) {
    mem_free(k->key);
    mem_free(k);
    return 0;
  }
  out->key = k;
  return 1;
}

// For the key command, p1 is a length and p2 the bytes. A length outside 0..kMaxPendingKey gives
// -2. A null p2 or a zero length clears the pending key. The old buffer is freed only after the
// new copy succeeds, so a failed allocation keeps the previous key.
int ctx_ctrl(PKeyCtx* ctx, int command, int p1, void* p2) {
  HmacCtxData* d = data_of(ctx);
  switch (command) {
    case EVP_PKEY_CTRL_MD:
      d->md = static_cast<const DigestMethod*>(p2);
      return 1;
    case kCtrlHmacKey: {
      if (p1 < 0 || static_cast<size_t>(p1) > kMaxPendingKey) return -2;
      uint8_t* copy = nullptr;
      if (p2 != nullptr && p1 != 0) {
        copy = static_cast<uint8_t*>(mem_dup(p2, static_cast<size_t>(p1)));
        if (copy == nullptr) return 0;
      }
      mem_free(d->key);
      d->key = copy;
      d->key_len = copy != nullptr ? static_cast<size_t>(p1) : 0;
      return 1;
    }
    default:
      CRYPTO_PUT_ERROR(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return -2;
  }
}

// "key" uses the value text itself as the secret. "hexkey" decodes hex into a temporary buffer,
// which is freed after the control because the control keeps its own copy. Unknown names give -2;
// a null value gives 0.
int ctx_ctrl_str(PKeyCtx* ctx, const char* name, const char* value) {
  if (value == nullptr) return 0;
  if (std::strcmp(name, "key") == 0) {
    const size_t len = string_length_bounded(value, kMaxPendingKey);
    return pkey_ctx_ctrl(ctx, EVP_PKEY_HMAC, EVP_PKEY_OP_KEYGEN, kCtrlHmacKey,
                         static_cast<int>(len), const_cast<char*>(value));
  }
  if (std::strcmp(name, "hexkey") == 0) {
    size_t len = 0;
    uint8_t* bytes = hex_to_bytes(value, &len);
    if (bytes == nullptr) return 0;
    const int r = pkey_ctx_ctrl(ctx, EVP_PKEY_HMAC, EVP_PKEY_OP_KEYGEN, kCtrlHmacKey,
                                static_cast<int>(len), bytes);
    mem_free(bytes);
    return r;
  }
  return -2;
}

PKeyCtxMethod make_ctx_method() {
  PKeyCtxMethod m{};
  m.type_id = EVP_PKEY_HMAC;
  m.init = ctx_init;
  m.copy = ctx_copy;
  m.cleanup = ctx_cleanup;
  m.keygen = ctx_keygen;
  m.ctrl = ctx_ctrl;
  m.ctrl_str = ctx_ctrl_str;
  return m;
}

// ---- The digest context's side of HMAC signing
// ---------------------------------------------------

HmacCtxData* signing_data(const DigestCtx* ctx) {
  // The HMAC data lives on the operation context attached to the digest context. A digest context
  // without one yields null, which the update and final hooks turn into failure.
  const auto* p = static_cast<const PKeyCtx*>(ctx->pctx);
  return p == nullptr ? nullptr : data_of(p);
}

// Keys the HMAC state with the context key and the digest chosen by control 1; run by
// digest_init_ex on a digest context marked for HMAC.
int digest_key_hmac(DigestCtx* ctx) {
  // Needs both the context data, for md and the MAC state, and the key record of the context's
  // key; if either is missing the call fails before any keying.
  HmacCtxData* d = signing_data(ctx);
  const auto* p = static_cast<const PKeyCtx*>(ctx->pctx);
  const auto* k =
      p == nullptr || p->pkey == nullptr ? nullptr : static_cast<const HmacRawKey*>(p->pkey->key);
  if (d == nullptr || k == nullptr) return 0;
  return hmac_init_ex(&d->hmac, k->key, k->key_len, d->md, nullptr);
}

}  // namespace

int hmac_digest_update(DigestCtx* ctx, const void* data, size_t len) {
  HmacCtxData* d = signing_data(ctx);
  return d != nullptr && HMAC_Update(&d->hmac, data, len);
}

int hmac_digest_final(DigestCtx* ctx, uint8_t* out, unsigned* out_len) {
  HmacCtxData* d = signing_data(ctx);
  return d != nullptr && HMAC_Final(&d->hmac, out, out_len);
}

// The keying hook is registered without reference to ctx; the flag and the update hook are what
// make this particular context feed the MAC state.
void hmac_digest_install(DigestCtx* ctx) {
  digest_set_hmac_key_hook(digest_key_hmac);
  ctx->flags |= EVP_MD_CTX_HMAC;
  ctx->update = hmac_digest_update;
}

// Built once on the first call and shared by every caller afterwards.
const PKeyCtxMethod* hmac_pkey_ctx_method() {
  static const PKeyCtxMethod kMethod = make_ctx_method();
  return &kMethod;
}

const KeyMethod* hmac_key_method() {
  static const KeyMethod kMethod = make_method();
  return &kMethod;
}

// Fails for types without a raw private setter. The new object is freed if setting its type or its
// key fails, so null is the only failure result.
EVP_PKEY* pkey_new_raw_private_key(int type_id, const uint8_t* bytes, size_t len) {
  const KeyMethod* m = key_method_find(type_id);
  if (m == nullptr || m->set_priv_raw == nullptr) return nullptr;
  EVP_PKEY* key = pkey_new();
  if (key == nullptr) return nullptr;
  if (!evp_pkey_set_type(key, type_id) || !m->set_priv_raw(key, bytes, len)) {
    pkey_free(key);
    return nullptr;
  }
  return key;
}

// Dispatches through the object's key method; an object with no method or no raw getter gives 0.
int pkey_get_raw_private_key(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  if (key == nullptr || key->key_method == nullptr || key->key_method->get_priv_raw == nullptr) {
    return 0;
  }
  return key->key_method->get_priv_raw(key, out, out_len);
}

}  // namespace crypto

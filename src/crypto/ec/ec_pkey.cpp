// The EC key type's operation method (id 408).
#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/core/obj.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/curve_pkey.h"

namespace crypto {

namespace {

// Per-context state: md is the digest set through PKEY_CTRL_MD, and gen_group is the curve chosen
// for parameter or key generation.
struct EcPkeyData {
  const DigestMethod* md = nullptr;
  const EcGroup* gen_group = nullptr;
};

int fail(int reason) {
  CRYPTO_PUT_ERROR(ERR_LIB_EVP, reason);
  return 0;
}

EcPkeyData* data_of(CurvePkeyCtx* ctx) { return static_cast<EcPkeyData*>(ctx->data); }

// Returns the EC part only for a key of type PKEY_EC that has a group, and null otherwise. Every
// operation below starts from this one test.
const EcKey* ec_key_of(const CurveKey* key) {
  return key != nullptr && key->type == PKEY_EC && key->ec.group != nullptr ? &key->ec : nullptr;
}

int ec_init(CurvePkeyCtx* ctx) {
  ctx->data = new (std::nothrow) EcPkeyData{};
  return ctx->data != nullptr;
}

// The copy gets its own data block holding the same digest and group pointers. A source without
// data leaves the copy in default empty state.
int ec_copy(CurvePkeyCtx* dst, const CurvePkeyCtx* src) {
  auto* d = new (std::nothrow) EcPkeyData{};
  if (d == nullptr) return 0;
  if (src->data != nullptr) *d = *static_cast<const EcPkeyData*>(src->data);
  dst->data = d;
  return 1;
}

void ec_cleanup(CurvePkeyCtx* ctx) { delete data_of(ctx); }

// An explicitly chosen curve takes precedence over the group of the context's key.
const EcGroup* generation_group(CurvePkeyCtx* ctx) {
  EcPkeyData* d = data_of(ctx);
  if (d != nullptr && d->gen_group != nullptr) return d->gen_group;
  const EcKey* k = ec_key_of(ctx->key);
  return k != nullptr ? k->group : nullptr;
}

int ec_keygen(CurvePkeyCtx* ctx, CurveKey* out) {
  const EcGroup* g = generation_group(ctx);
  if (g == nullptr) return fail(pkey_reason::kNoParametersSet);
  // The new key is generated separately, so out is untouched on failure. fresh is cleared once its
  // contents are in out.
  EcKey fresh;
  if (!ec_key_generate(&fresh, g)) return 0;
  ec_key_clear(&out->ec);
  out->type = PKEY_EC;
  out->ec = fresh;
  ec_key_clear(&fresh);
  return 1;
}

int ec_paramgen(CurvePkeyCtx* ctx, CurveKey* out) {
  EcPkeyData* d = data_of(ctx);
  if (d == nullptr || d->gen_group == nullptr) return fail(pkey_reason::kNoParametersSet);
  // Only the group is set: out becomes an EC key with parameters but no key material.
  ec_key_clear(&out->ec);
  out->type = PKEY_EC;
  out->ec.group = d->gen_group;
  return 1;
}

int ec_sign(CurvePkeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
            size_t digest_len) {
  const EcKey* key = ec_key_of(ctx->key);
  if (key == nullptr) return fail(pkey_reason::kKeysNotSet);
  const size_t max = ecdsa_max_der_size(key->group);
  // A null buffer asks for the size, which is the largest DER signature for the group.
  if (sig == nullptr) {
    *sig_len = max;
    return 1;
  }
  // The buffer must hold the longest encoding even when this signature comes out shorter.
  if (*sig_len < max) return fail(pkey_reason::kBufferTooSmall);
  // A key whose secret lives elsewhere may sign straight to DER.
  if (key->key_method != nullptr && key->key_method->sign_der != nullptr) {
    // len starts at the buffer's capacity, and the method writes back the actual length.
    size_t len = max;
    if (!key->key_method->sign_der(digest, digest_len, sig, &len, key)) return 0;
    *sig_len = len;
    return 1;
  }
  EcdsaSignature s;
  if (!ecdsa_sign_digest(key, digest, digest_len, &s)) return 0;
  size_t len = 0;
  const int ok = ecdsa_sig_to_der(key->group, &s, sig, max, &len);
  // The signature values are wiped from the stack whether or not encoding succeeded.
  mem_cleanse(&s, sizeof(s));
  if (!ok) return 0;
  *sig_len = len;
  return 1;
}

int ec_verify(CurvePkeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
              size_t digest_len) {
  const EcKey* key = ec_key_of(ctx->key);
  if (key == nullptr) return fail(pkey_reason::kKeysNotSet);
  EcdsaSignature s;
  if (!ecdsa_sig_from_der(key->group, sig, sig_len, &s)) return 0;
  // Only the one canonical DER form of (r, s) is accepted.
  uint8_t again[160];
  size_t len = 0;
  if (!ecdsa_sig_to_der(key->group, &s, again, sizeof(again), &len) || len != sig_len ||
      std::memcmp(again, sig, len) != 0) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, pkey_reason::kInternalError);
    return 0;
  }
  return ecdsa_verify_digest(key, digest, digest_len, &s);
}

int ec_derive(CurvePkeyCtx* ctx, uint8_t* out, size_t* out_len) {
  const EcKey* key = ec_key_of(ctx->key);
  const EcKey* peer = ec_key_of(ctx->peer_key);
  // The peer key must carry a public point.
  if (key == nullptr || peer == nullptr || !peer->has_public) {
    return fail(pkey_reason::kKeysNotSet);
  }
  if (out == nullptr) {
    *out_len = key->group->field_bytes;
    return 1;
  }
  // The two groups are compared by pointer.
  if (peer->group != key->group) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kIncompatibleObjects);
    return 0;
  }
  // The raw x-coordinate; a caller asking for fewer bytes gets its leading bytes.
  uint8_t secret[EC_MAX_BYTES];
  size_t len = 0;
  const int ok = ecdh_compute_shared(key, &peer->pub, secret, sizeof(secret), &len);
  if (ok) {
    len = std::min(len, *out_len);
    std::memcpy(out, secret, len);
    *out_len = len;
  }
  mem_cleanse(secret, sizeof(secret));
  return ok;
}

bool digest_allowed(const DigestMethod* md) {
  // A null digest maps to 0, falls to the default case and is rejected.
  switch (md == nullptr ? 0 : digest_method_id(md)) {
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha512_224:
    case NID_sha512_256:
    case NID_sha3_224:
    case NID_sha3_256:
    case NID_sha3_384:
    case NID_sha3_512:
      return true;
    default:
      return false;
  }
}

int ec_ctrl(CurvePkeyCtx* ctx, int command, int p1, void* p2) {
  EcPkeyData* d = data_of(ctx);
  if (d == nullptr) return fail(pkey_reason::kCommandNotSupported);
  switch (command) {
    case PKEY_CTRL_MD: {
      auto* md = static_cast<const DigestMethod*>(p2);
      if (!digest_allowed(md)) return fail(pkey_reason::kInvalidDigestType);
      d->md = md;
      return 1;
    }
    case PKEY_CTRL_GET_MD:
      *static_cast<const DigestMethod**>(p2) = d->md;
      return 1;
    // Accepted with nothing stored; the peer key is read from ctx->peer_key.
    case PKEY_CTRL_PEER_KEY:
      return 1;
    case PKEY_CTRL_EC_PARAMGEN_CURVE_NID: {
      const EcGroup* g = ec_group_by_nid(p1);
      // An unknown curve id fails without an error being queued here.
      if (g == nullptr) return 0;
      d->gen_group = g;
      return 1;
    }
    default:
      return fail(pkey_reason::kCommandNotSupported);
  }
}

// The four NIST names are matched first. Any other string is tried as an object short name, then
// as a long name, and the result stays NID_undef when neither matches.
int curve_text_to_nid(const char* value) {
  if (std::strcmp(value, "P-224") == 0) return NID_secp224r1;
  if (std::strcmp(value, "P-256") == 0) return NID_X9_62_prime256v1;
  if (std::strcmp(value, "P-384") == 0) return NID_secp384r1;
  if (std::strcmp(value, "P-521") == 0) return NID_secp521r1;
  int nid = short_name_to_nid(value);
  if (nid == NID_undef) nid = long_name_to_nid(value);
  return nid;
}

int ec_ctrl_str(CurvePkeyCtx* ctx, const char* name, const char* value) {
  // -2 is returned for missing strings and for every name this method does not handle.
  if (name == nullptr || value == nullptr) return -2;
  if (std::strcmp(name, "ec_paramgen_curve") == 0) {
    const int nid = curve_text_to_nid(value);
    if (nid == NID_undef) return fail(pkey_reason::kIllegalOrUnsupportedPaddingMode);
    // As the checked control path: an operation must have started, and be key or parameter
    // generation.
    if (ctx->operation == 0) return fail(pkey_reason::kNoOperationSet);
    if (ctx->operation != PKEY_OP_KEYGEN && ctx->operation != PKEY_OP_PARAMGEN) {
      return fail(pkey_reason::kInvalidOperation);
    }
    return ec_ctrl(ctx, PKEY_CTRL_EC_PARAMGEN_CURVE_NID, nid, nullptr);
  }
  if (std::strcmp(name, "ec_param_enc") == 0) {
    // Only named-curve encoding is accepted; any other value gets -2.
    return std::strcmp(value, "named_curve") == 0 ? 1 : -2;
  }
  return -2;
}

// The slot order follows CurvePkeyMethod; the two null slots are operations this method does not
// provide.
const CurvePkeyMethod kEcMethod = {
    PKEY_EC,   ec_init, ec_copy,   ec_cleanup,  ec_keygen, ec_sign,     nullptr,
    ec_verify, nullptr, ec_derive, ec_paramgen, ec_ctrl,   ec_ctrl_str,
};

}  // namespace

const CurvePkeyMethod* ec_pkey_method() { return &kEcMethod; }

// Builds a context bound to method and key. If the method's init returns zero or less, the context
// is deleted and null is returned.
CurvePkeyCtx* curve_pkey_ctx_new(const CurvePkeyMethod* method, CurveKey* key) {
  auto* ctx = new (std::nothrow) CurvePkeyCtx{};
  if (ctx == nullptr) return nullptr;
  ctx->method = method;
  ctx->key = key;
  if (method->init != nullptr && method->init(ctx) <= 0) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

void curve_pkey_ctx_free(CurvePkeyCtx* ctx) {
  if (ctx == nullptr) return;
  // The method's cleanup frees its per-context data before the context itself is deleted.
  if (ctx->method != nullptr && ctx->method->cleanup != nullptr) ctx->method->cleanup(ctx);
  delete ctx;
}

}  // namespace crypto

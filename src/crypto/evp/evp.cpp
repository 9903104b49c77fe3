// Key objects, operation contexts, the operation state machine and the control gate.

#include <new>

#include "crypto/bn/prime.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/core/refcount.h"
#include "crypto/digest/digest.h"
#include "crypto/evp/evp.h"
#include "crypto/rsa/rsa.h"

// Records an error under the EVP library with the given reason; the routines below push at most
// one of these on each failing path, and hooks may push their own.
#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

constexpr int kCtrlEcCurve = 4109;

// The nine records filled at first use come first, in their fixed order, then the three constant
// ones (X25519, DH, DSA).
const PKeyCtxMethod* ctx_method_find(int type_id) {
  // Walks a fixed list of supported type ids; an id outside the list matches nothing and falls
  // through to the null return.
  for (const int id : {EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_EC, EVP_PKEY_HKDF, EVP_PKEY_HMAC,
                       EVP_PKEY_ED25519, EVP_PKEY_KEM, EVP_PKEY_PQDSA, EVP_PKEY_ED25519PH,
                       EVP_PKEY_X25519, EVP_PKEY_DH, EVP_PKEY_DSA}) {
    if (id != type_id) continue;
    // KEM and PQDSA share one lookup that takes the id, and every id not named in a case (EC,
    // Ed25519, Ed25519ph, X25519) reaches the curve lookup through default.
    switch (id) {
      case EVP_PKEY_RSA:
        return rsa_pkey_ctx_method();
      case EVP_PKEY_RSA_PSS:
        return rsa_pss_pkey_ctx_method();
      case EVP_PKEY_HKDF:
        return hkdf_pkey_ctx_method();
      case EVP_PKEY_HMAC:
        return hmac_pkey_ctx_method();
      case EVP_PKEY_KEM:
      case EVP_PKEY_PQDSA:
        return pq_pkey_ctx_method(id);
      case EVP_PKEY_DH:
        return dh_pkey_ctx_method();
      case EVP_PKEY_DSA:
        return dsa_pkey_ctx_method();
      default:
        return curve_pkey_ctx_method(id);
    }
  }
  // Unknown type: callers turn this into UNSUPPORTED_ALGORITHM.
  return nullptr;
}

// Frees the type's key record but leaves type_id and key_method bound, so callers that rebind or
// destroy the object clear those themselves.
void release_key(EVP_PKEY* key) {
  // The free hook runs only when the method, the hook and the record all exist; otherwise the
  // record pointer is just dropped.
  if (key->key_method != nullptr && key->key_method->free_key != nullptr && key->key != nullptr) {
    key->key_method->free_key(key);
  }
  key->key = nullptr;
}

// Builds a context either from a key (its bound type wins over `type_id`) or from a bare type id;
// the context holds its own reference to the key.
PKeyCtx* ctx_create(EVP_PKEY* key, int type_id, void* engine) {
  if (key != nullptr) {
    // A key never bound to a type yields null with no error recorded.
    if (key->key_method == nullptr) return nullptr;
    type_id = key->key_method->type_id;
  }
  const PKeyCtxMethod* method = ctx_method_find(type_id);
  if (method == nullptr) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    error_add_data_format("algorithm %d", type_id);
    return nullptr;
  }
  // Zeroed memory leaves operation 0 (no operation started), no peer key, no data and no progress
  // callback until set.
  auto* ctx = static_cast<PKeyCtx*>(mem_zalloc(sizeof(PKeyCtx)));
  if (ctx == nullptr) return nullptr;
  ctx->engine = engine;
  ctx->method = method;
  if (key != nullptr) {
    pkey_up_ref(key);
    ctx->pkey = key;
  }
  // A refusing init hook undoes everything: the key reference taken above is dropped (pkey_free
  // ignores null) and the memory is freed without running cleanup.
  if (method->init != nullptr && method->init(ctx) <= 0) {
    pkey_free(ctx->pkey);
    mem_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// ---- Key objects --------------------------------------------------------------------------------

const KeyMethod* key_method_find(int type_id) {
  // RSA and RSA-PSS are matched by their records' own type ids; the remaining types are tried in
  // order, and the first lookup that answers decides.
  for (const KeyMethod* m : {rsa_key_method(), rsa_pss_key_method()}) {
    if (m->type_id == type_id) return m;
  }
  if (const KeyMethod* m = pq_key_method(type_id)) return m;
  if (type_id == EVP_PKEY_HMAC) return hmac_key_method();
  if (type_id == EVP_PKEY_DSA) return dsa_key_method();
  if (type_id == EVP_PKEY_DH) return dh_key_method();
  // Every id not claimed above gets whatever the curve lookup returns, which callers check for
  // null.
  return curve_key_method(type_id);
}

EVP_PKEY* pkey_new() {
  void* mem = mem_zalloc(sizeof(EVP_PKEY));
  if (mem == nullptr) return nullptr;
  // Constructs the object in the zeroed block so the atomic counter is a live object; pkey_free
  // runs the destructor before releasing the memory to match.
  auto* key = new (mem) EVP_PKEY{};
  // The creator holds the first reference; type_id stays 0 (unbound) until a type is set or copied
  // in.
  key->ref_count.store(1);
  return key;
}

// Always succeeds; the caller must pass a live object.
int pkey_up_ref(EVP_PKEY* key) {
  refcount_inc(&key->ref_count);
  return 1;
}

void pkey_free(EVP_PKEY* key) {
  // Null is ignored, and only the call that drops the last reference tears the object down.
  if (key == nullptr || !refcount_dec_and_test(&key->ref_count)) return;
  release_key(key);
  key->type_id = 0;
  key->key_method = nullptr;
  key->~EVP_PKEY();
  mem_free(key);
}

int pkey_id(const EVP_PKEY* key) { return key->type_id; }

int evp_pkey_set_type(EVP_PKEY* key, int type_id) {
  // Rebinding always releases the key held before, even when the new type turns out unknown.
  if (key != nullptr && key->key != nullptr) {
    release_key(key);
    key->key_method = nullptr;
    key->type_id = 0;
  }
  // With key null this only checks that the type is known, returning 1 or 0 accordingly.
  const KeyMethod* method = key_method_find(type_id);
  if (method == nullptr) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    error_add_data_format("algorithm %d", type_id);
    return 0;
  }
  if (key == nullptr) return 1;
  release_key(key);
  key->type_id = type_id;
  key->key_method = method;
  return 1;
}

int evp_pkey_assign_rsa(EVP_PKEY* key, RsaKey* rsa) {
  // Returns 0 for a null record without recording an error and without touching the object; on
  // success the object takes the record over, and a failure before that leaves it with the caller.
  if (rsa == nullptr) return 0;
  if (!evp_pkey_set_type(key, EVP_PKEY_RSA)) return 0;
  key->key = rsa;
  return 1;
}

int pkey_assign_dsa(EVP_PKEY* key, DsaKey* dsa) {
  if (dsa == nullptr) return 0;
  if (!evp_pkey_set_type(key, EVP_PKEY_DSA)) return 0;
  key->key = dsa;
  return 1;
}

int pkey_assign_dh(EVP_PKEY* key, DhKey* dh) {
  // Unlike the RSA and DSA forms, a null record here records a null-argument error under the
  // generic library.
  if (dh == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (!evp_pkey_set_type(key, EVP_PKEY_DH)) return 0;
  key->key = dh;
  return 1;
}

DsaKey* pkey_get0_dsa(const EVP_PKEY* key) {
  // Only exact type 116 qualifies; the record is returned without a reference.
  if (key->type_id != EVP_PKEY_DSA) {
    EVP_PUSH(EVP_R_EXPECTING_A_DSA_KEY);
    return nullptr;
  }
  return static_cast<DsaKey*>(key->key);
}

int pkey_key_method_hook(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  if (key == nullptr || key->key_method == nullptr || key->key_method->get_raw_public == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return key->key_method->get_raw_public(key, out, out_len);
}

EVP_PKEY* pkey_new_raw_key(int type_id, void* /*engine*/, const uint8_t* bytes, size_t len) {
  // Only the three 25519-family ids are accepted here, so the curve lookup below is known to give
  // a method.
  if (type_id != EVP_PKEY_X25519 && type_id != EVP_PKEY_ED25519 && type_id != EVP_PKEY_ED25519PH) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    return nullptr;
  }
  const KeyMethod* m = curve_key_method(type_id);
  EVP_PKEY* key = pkey_new();
  if (key == nullptr) return nullptr;
  key->key_method = m;
  key->type_id = type_id;
  // A rejected length or encoding destroys the half-built object; its record is freed only if the
  // hook had bound one.
  if (m->set_raw_public == nullptr || !m->set_raw_public(key, bytes, len)) {
    pkey_free(key);
    return nullptr;
  }
  return key;
}

int pkey_assign(EVP_PKEY* key, int type_id, void* record) {
  if (type_id == EVP_PKEY_RSA) return evp_pkey_assign_rsa(key, static_cast<RsaKey*>(record));
  if (type_id == EVP_PKEY_DSA) return pkey_assign_dsa(key, static_cast<DsaKey*>(record));
  if (type_id == EVP_PKEY_DH) return pkey_assign_dh(key, static_cast<DhKey*>(record));
  if (type_id == EVP_PKEY_EC) return evp_pkey_assign_ec_key(key, static_cast<EcKey*>(record));
  // Types without a dedicated assign form are bound generically; a null record still rebinds the
  // type, leaving an object of the new type with no record, before 0 is returned.
  if (!evp_pkey_set_type(key, type_id)) return 0;
  key->key = record;
  return record != nullptr;
}

RsaKey* pkey_get0_rsa(const EVP_PKEY* key) {
  // Both RSA and RSA-PSS objects hold an RsaKey record, so either type is accepted; no reference
  // is taken.
  if (key->type_id != EVP_PKEY_RSA && key->type_id != EVP_PKEY_RSA_PSS) {
    EVP_PUSH(EVP_R_EXPECTING_AN_RSA_KEY);
    return nullptr;
  }
  return static_cast<RsaKey*>(key->key);
}

int pkey_bits(const EVP_PKEY* key) {
  // 0 stands for an unknown size: null key, unbound object or a type without the hook.
  if (key == nullptr || key->key_method == nullptr || key->key_method->key_bits == nullptr) {
    return 0;
  }
  return key->key_method->key_bits(key);
}

size_t pkey_size(const EVP_PKEY* key) {
  if (key == nullptr || key->key_method == nullptr || key->key_method->output_size == nullptr) {
    return 0;
  }
  return key->key_method->output_size(key);
}

// -1 for different types and -2 when the type cannot compare; only then is the type's hook asked,
// so it always sees two keys of one type.
int pkey_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (a->type_id != b->type_id) return -1;
  if (a->key_method == nullptr || a->key_method->compare_public == nullptr) return -2;
  return a->key_method->compare_public(a, b);
}

int pkey_missing_parameters(const EVP_PKEY* key) {
  // Types without the hook never report missing parameters, so this is 0 for RSA-like types and
  // for null keys.
  const KeyMethod* m = key == nullptr ? nullptr : key->key_method;
  return m != nullptr && m->parameters_missing != nullptr && m->parameters_missing(key) != 0;
}

int pkey_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (a->type_id != b->type_id) return -1;
  if (a->key_method == nullptr || a->key_method->compare_parameters == nullptr) return -2;
  return a->key_method->compare_parameters(a, b);
}

// Order matters: bind an unbound target first, let a record-less source explain itself, then copy
// into a bare target or require equal parameters.
int pkey_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  // Type 0 marks an unbound object (see pkey_new); it takes the source's method and type, or stays
  // at 0 if the source is unbound too.
  if (to->type_id == 0) {
    release_key(to);
    to->key_method = from->key_method;
    to->type_id = from->key_method != nullptr ? from->key_method->type_id : 0;
  } else if (to->type_id != from->type_id) {
    EVP_PUSH(EVP_R_DIFFERENT_KEY_TYPES);
    return 0;
  }
  if (from->key == nullptr && from->key_method != nullptr &&
      from->key_method->copy_parameters != nullptr) {
    // A source without a key record has nothing to copy; its type names the cause (the curve
    // type: NO_KEY_SET), rather than a generic "missing parameters".
    return from->key_method->copy_parameters(to, from);
  }
  // A source that lacks parameters can give none, whatever the target holds.
  if (pkey_missing_parameters(from)) {
    EVP_PUSH(EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  if (pkey_missing_parameters(to)) {
    const KeyMethod* m = from->key_method;
    // Without a copy hook this fails with no error recorded.
    return m != nullptr && m->copy_parameters != nullptr ? m->copy_parameters(to, from) : 0;
  }
  // Both already have parameters: success only when they compare equal (1), e.g. two DH keys on
  // the same group; 0 or a negative answer falls to DIFFERENT_PARAMETERS.
  if (to->type_id == from->type_id && to->key_method != nullptr &&
      to->key_method->compare_parameters != nullptr &&
      to->key_method->compare_parameters(to, from) == 1) {
    return 1;
  }
  EVP_PUSH(EVP_R_DIFFERENT_PARAMETERS);
  return 0;
}

// ---- Contexts -----------------------------------------------------------------------------------

PKeyCtx* pkey_ctx_new(EVP_PKEY* key, void* engine) {
  // A null key yields null without recording an error.
  if (key == nullptr) return nullptr;
  return ctx_create(key, 0, engine);
}

PKeyCtx* pkey_ctx_new_id(int type_id, void* engine) { return ctx_create(nullptr, type_id, engine); }

// Only types with a copy hook can be duplicated; the duplicate shares the source's operation and
// takes its own references on both keys.
PKeyCtx* pkey_ctx_dup(PKeyCtx* ctx) {
  if (ctx->method == nullptr || ctx->method->copy == nullptr) return nullptr;
  auto* dup = static_cast<PKeyCtx*>(mem_zalloc(sizeof(PKeyCtx)));
  if (dup == nullptr) return nullptr;
  dup->method = ctx->method;
  dup->engine = ctx->engine;
  dup->operation = ctx->operation;
  if (ctx->pkey != nullptr) pkey_up_ref(dup->pkey = ctx->pkey);
  if (ctx->peer_key != nullptr) pkey_up_ref(dup->peer_key = ctx->peer_key);
  if (ctx->method->copy(dup, ctx) >= 1) return dup;
  // Clearing the method keeps the type's cleanup hook off a duplicate whose copy failed, while
  // pkey_ctx_free still drops the two key references taken above.
  dup->method = nullptr;
  pkey_ctx_free(dup);
  EVP_PUSH(6);
  return nullptr;
}

void pkey_ctx_free(PKeyCtx* ctx) {
  if (ctx == nullptr) return;
  if (ctx->method != nullptr && ctx->method->cleanup != nullptr) ctx->method->cleanup(ctx);
  pkey_free(ctx->pkey);
  pkey_free(ctx->peer_key);
  mem_free(ctx);
}

int pkey_ctx_ctrl(PKeyCtx* ctx, int type_id, int op_mask, int command, int p1, void* p2) {
  // The gate runs four checks in order: a ctrl hook exists, the type matches, an operation has
  // been started, and that operation is in the mask.
  if (ctx == nullptr || ctx->method == nullptr || ctx->method->ctrl == nullptr) {
    EVP_PUSH(EVP_R_COMMAND_NOT_SUPPORTED);
    return 0;
  }
  // -1 accepts any type. Example: pkey_ctx_set_ec_curve on an RSA context asks for 408 against
  // method type 6 and fails here.
  if (type_id != -1 && type_id != ctx->method->type_id) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  // Controls need a prior *_init call, since a fresh or reset context has operation 0.
  if (ctx->operation == 0) {
    EVP_PUSH(EVP_R_NO_OPERATION_SET);
    return 0;
  }
  // -1 accepts any operation. Example: pkey_ctx_set_md's mask is 8|16|32 = 56; a context in key
  // generation (4) gives 56 & 4 = 0 and is refused.
  if (op_mask != -1 && (op_mask & ctx->operation) == 0) {
    EVP_PUSH(EVP_R_INVALID_OPERATION);
    return 0;
  }
  return ctx->method->ctrl(ctx, command, p1, p2);
}

int pkey_ctx_ctrl_str(PKeyCtx* ctx, const char* name, const char* value) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->method->ctrl_str == nullptr) {
    EVP_PUSH(EVP_R_COMMAND_NOT_SUPPORTED);
    // Unlike the other routines this reports -2, and it applies no type or operation checks.
    return -2;
  }
  return ctx->method->ctrl_str(ctx, name, value);
}

int pkey_ctx_md(PKeyCtx* ctx, int op_mask, int command, const char* name) {
  // A null name and an unknown name both end as INVALID_DIGEST_TYPE before the gate is reached.
  const DigestMethod* md = name == nullptr ? nullptr : digest_by_name(name);
  if (md == nullptr) {
    EVP_PUSH(EVP_R_INVALID_DIGEST_TYPE);
    return 0;
  }
  // The digest travels as the untyped p2 pointer, hence the const_cast.
  return pkey_ctx_ctrl(ctx, -1, op_mask, command, 0, const_cast<DigestMethod*>(md));
}

int pkey_ctx_set_md(PKeyCtx* ctx, const DigestMethod* md) {
  return pkey_ctx_ctrl(ctx, -1, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY | EVP_PKEY_OP_VERIFYRECOVER,
                       EVP_PKEY_CTRL_MD, 0, const_cast<DigestMethod*>(md));
}

int pkey_ctx_set_ec_curve(PKeyCtx* ctx, int curve_id) {
  return pkey_ctx_ctrl(ctx, EVP_PKEY_EC, EVP_PKEY_OP_PARAMGEN | EVP_PKEY_OP_KEYGEN, kCtrlEcCurve,
                       curve_id, nullptr);
}

namespace {
// Records its own error on refusal, so callers return 0 without adding one.
bool is_rsa_ctx(const PKeyCtx* ctx) {
  if (ctx != nullptr && ctx->method != nullptr &&
      (ctx->method->type_id == EVP_PKEY_RSA || ctx->method->type_id == EVP_PKEY_RSA_PSS)) {
    return true;
  }
  EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  return false;
}
}  // namespace

int pkey_ctx_set_rsa_padding(PKeyCtx* ctx, int mode) {
  if (!is_rsa_ctx(ctx)) return 0;
  return pkey_ctx_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_RSA_PADDING, mode, nullptr);
}

int pkey_ctx_set_rsa_pss_saltlen(PKeyCtx* ctx, int salt_len) {
  if (!is_rsa_ctx(ctx)) return 0;
  return pkey_ctx_ctrl(ctx, -1, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY,
                       EVP_PKEY_CTRL_RSA_PSS_SALTLEN, salt_len, nullptr);
}

int pkey_ctx_set_rsa_mgf1_md(PKeyCtx* ctx, const DigestMethod* md) {
  if (!is_rsa_ctx(ctx)) return 0;
  // 0xF8 is 8+16+32+64+128: signing, both verifications, encryption and decryption.
  return pkey_ctx_ctrl(ctx, -1, 0xF8, EVP_PKEY_CTRL_RSA_MGF1_MD, 0, const_cast<DigestMethod*>(md));
}

int pkey_ctx_set_rsa_oaep_md(PKeyCtx* ctx, const DigestMethod* md) {
  if (!is_rsa_ctx(ctx)) return 0;
  // The gate's type check names RSA, so an RSA-PSS context passes is_rsa_ctx but is refused by the
  // gate.
  return pkey_ctx_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT,
                       EVP_PKEY_CTRL_RSA_OAEP_MD, 0, const_cast<DigestMethod*>(md));
}

// ---- Operations ---------------------------------------------------------------------------------

int pkey_keygen_init(PKeyCtx* ctx) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->method->keygen == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  // Starting an operation replaces whatever operation the context had before.
  ctx->operation = EVP_PKEY_OP_KEYGEN;
  return 1;
}

namespace {

// Key and parameter generation share their checks and the handling of the output object: a
// fresh object is made when the caller gives none, and a failing hook drops one reference on the
// object (even the caller's) and clears the caller's pointer.
int generate(PKeyCtx* ctx, EVP_PKEY** out, int op, bool param) {
  if (ctx == nullptr || ctx->method == nullptr ||
      (param ? ctx->method->paramgen : ctx->method->keygen) == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  // The context must be in exactly this operation, so the paramgen hook cannot run under keygen or
  // vice versa.
  if (ctx->operation != op) {
    EVP_PUSH(EVP_R_OPERATON_NOT_INITIALIZED);
    return 0;
  }
  // A null output slot fails without an error recorded.
  if (out == nullptr) return 0;
  if (*out == nullptr && (*out = pkey_new()) == nullptr) {
    EVP_PUSH(6);
    return 0;
  }
  // Any non-zero hook result counts as success and is reported as 1.
  if ((param ? ctx->method->paramgen : ctx->method->keygen)(ctx, *out) != 0) return 1;
  pkey_free(*out);
  *out = nullptr;
  return 0;
}

int gencb_forward(int event, int n, BnGencb* cb) {
  // The record's arg is the context stored by pkey_ctx_gencb; the report is saved before the
  // callback runs so the callback can read it from progress_info.
  auto* ctx = static_cast<PKeyCtx*>(cb->arg);
  ctx->progress_info[0] = event;
  ctx->progress_info[1] = n;
  return ctx->gen_callback(ctx);
}

}  // namespace

BnGencb* pkey_ctx_gencb(PKeyCtx* ctx, BnGencb* storage) {
  // `storage` is filled in place and returned, so it must outlive the generation that uses the
  // record.
  if (ctx->gen_callback == nullptr) return nullptr;
  *storage = BnGencb{1, ctx, gencb_forward};
  return storage;
}

int pkey_keygen(PKeyCtx* ctx, EVP_PKEY** out) {
  return generate(ctx, out, EVP_PKEY_OP_KEYGEN, false);
}

int pkey_keygen_deterministic(PKeyCtx* ctx, EVP_PKEY** out, const uint8_t* seed, size_t* seed_len) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->method->keygen_deterministic == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  if (ctx->operation != EVP_PKEY_OP_KEYGEN) {
    EVP_PUSH(EVP_R_OPERATON_NOT_INITIALIZED);
    return 0;
  }
  // Length query: the hook gets null output and seed and only fills *seed_len; `out` is neither
  // checked nor touched.
  if (seed == nullptr) return ctx->method->keygen_deterministic(ctx, nullptr, nullptr, seed_len);
  if (out == nullptr) return 0;
  if (*out == nullptr && (*out = pkey_new()) == nullptr) {
    EVP_PUSH(6);
    return 0;
  }
  // Same output handling as generate: a failing hook drops one reference on the object and clears
  // the caller's pointer.
  if (ctx->method->keygen_deterministic(ctx, *out, seed, seed_len) != 0) return 1;
  pkey_free(*out);
  *out = nullptr;
  return 0;
}

int pkey_paramgen_init(PKeyCtx* ctx) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->method->paramgen == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  ctx->operation = EVP_PKEY_OP_PARAMGEN;
  return 1;
}

int pkey_paramgen(PKeyCtx* ctx, EVP_PKEY** out) {
  return generate(ctx, out, EVP_PKEY_OP_PARAMGEN, true);
}

namespace {

// Starts an operation: the hook must exist; an optional set-up hook may refuse.
int op_init(PKeyCtx* ctx, bool has_hook, int (*setup)(PKeyCtx*), int op) {
  // Refusal leaves the previous operation in place.
  if (ctx == nullptr || ctx->method == nullptr || !has_hook) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  // Set before the setup hook runs so the hook sees the operation it is preparing.
  ctx->operation = op;
  if (setup != nullptr && setup(ctx) == 0) {
    // A refusing setup leaves no operation, so later controls stop at NO_OPERATION_SET.
    ctx->operation = 0;
    return 0;
  }
  return 1;
}

// Callers pass ctx and its method unchecked, so these must already exist; a context left in
// another operation is refused with OPERATON_NOT_INITIALIZED.
bool op_check(const PKeyCtx* ctx, bool has_hook, int op) {
  if (!has_hook) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return false;
  }
  if (ctx->operation != op) {
    EVP_PUSH(EVP_R_OPERATON_NOT_INITIALIZED);
    return false;
  }
  return true;
}

}  // namespace

int pkey_sign_init(PKeyCtx* ctx) {
  // The hook test and the setup hook are worked out here, before op_init's own null checks run.
  return op_init(ctx, ctx && ctx->method && ctx->method->sign,
                 ctx ? ctx->method->sign_init : nullptr, EVP_PKEY_OP_SIGN);
}

int pkey_sign(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
              size_t digest_len) {
  if (!op_check(ctx, ctx->method->sign != nullptr, EVP_PKEY_OP_SIGN)) return 0;
  return ctx->method->sign(ctx, sig, sig_len, digest, digest_len);
}

int pkey_verify_init(PKeyCtx* ctx) {
  // A type with only verify_message can start verification, yet pkey_verify then fails its own
  // check because it needs verify.
  return op_init(ctx, ctx && ctx->method && (ctx->method->verify || ctx->method->verify_message),
                 ctx ? ctx->method->verify_init : nullptr, EVP_PKEY_OP_VERIFY);
}

int pkey_verify(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
                size_t digest_len) {
  if (!op_check(ctx, ctx->method->verify != nullptr, EVP_PKEY_OP_VERIFY)) return 0;
  return ctx->method->verify(ctx, sig, sig_len, digest, digest_len);
}

int pkey_verify_recover_init(PKeyCtx* ctx) {
  // Verify-recover, encrypt, decrypt and derive have no setup hook, so starting them only records
  // the operation.
  return op_init(ctx, ctx && ctx->method && ctx->method->verify_recover, nullptr,
                 EVP_PKEY_OP_VERIFYRECOVER);
}

int pkey_verify_recover(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* sig,
                        size_t sig_len) {
  if (!op_check(ctx, ctx->method->verify_recover != nullptr, EVP_PKEY_OP_VERIFYRECOVER)) return 0;
  return ctx->method->verify_recover(ctx, out, out_len, sig, sig_len);
}

int pkey_encrypt_init(PKeyCtx* ctx) {
  return op_init(ctx, ctx && ctx->method && ctx->method->encrypt, nullptr, EVP_PKEY_OP_ENCRYPT);
}

int pkey_encrypt(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len) {
  if (!op_check(ctx, ctx->method->encrypt != nullptr, EVP_PKEY_OP_ENCRYPT)) return 0;
  return ctx->method->encrypt(ctx, out, out_len, in, in_len);
}

int pkey_decrypt_init(PKeyCtx* ctx) {
  return op_init(ctx, ctx && ctx->method && ctx->method->decrypt, nullptr, EVP_PKEY_OP_DECRYPT);
}

int pkey_decrypt(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len) {
  if (!op_check(ctx, ctx->method->decrypt != nullptr, EVP_PKEY_OP_DECRYPT)) return 0;
  return ctx->method->decrypt(ctx, out, out_len, in, in_len);
}

int pkey_derive_init(PKeyCtx* ctx) {
  return op_init(ctx, ctx && ctx->method && ctx->method->derive, nullptr, EVP_PKEY_OP_DERIVE);
}

int pkey_derive_set_peer(PKeyCtx* ctx, EVP_PKEY* peer) {
  const PKeyCtxMethod* m = ctx == nullptr ? nullptr : ctx->method;
  // Peers are accepted by types that derive, encrypt or decrypt, and the type's ctrl hook must
  // exist to vet them.
  if (m == nullptr || (m->derive == nullptr && m->encrypt == nullptr && m->decrypt == nullptr) ||
      m->ctrl == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  if (ctx->operation != EVP_PKEY_OP_ENCRYPT && ctx->operation != EVP_PKEY_OP_DECRYPT &&
      ctx->operation != EVP_PKEY_OP_DERIVE) {
    EVP_PUSH(EVP_R_OPERATON_NOT_INITIALIZED);
    return 0;
  }
  // First pass (p1 = 0) lets the type vet the peer: 0 or less refuses it, 2 means the type stored
  // it itself and the generic checks are skipped.
  const int check = m->ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 0, peer);
  if (check <= 0) return 0;
  if (check == 2) return 1;  // the type has checked and taken the peer itself
  if (ctx->pkey == nullptr) {
    EVP_PUSH(EVP_R_NO_KEY_SET);
    return 0;
  }
  // A null peer or one of another type than the context key ends here.
  if (peer == nullptr || ctx->pkey->type_id != peer->type_id) {
    EVP_PUSH(EVP_R_DIFFERENT_KEY_TYPES);
    return 0;
  }
  // A peer without parameters of its own is taken on the context key's; otherwise the two must
  // share them (a comparison that cannot decide, a negative answer, lets the type's own check
  // judge).
  const KeyMethod* km = ctx->pkey->key_method;
  if (!pkey_missing_parameters(peer) && km != nullptr && km->compare_parameters != nullptr &&
      km->compare_parameters(ctx->pkey, peer) == 0) {
    EVP_PUSH(EVP_R_DIFFERENT_PARAMETERS);
    return 0;
  }
  // The new reference is taken before the old one is dropped, so passing the peer already held
  // does not destroy it.
  pkey_up_ref(peer);
  pkey_free(ctx->peer_key);
  ctx->peer_key = peer;
  // Second pass (p1 = 1) tells the type the peer is now stored; a refusal drops the stored
  // reference and leaves no peer.
  if (m->ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 1, peer) >= 1) return 1;
  pkey_free(ctx->peer_key);
  ctx->peer_key = nullptr;
  return 0;
}

int pkey_derive(PKeyCtx* ctx, uint8_t* out, size_t* out_len) {
  // Needs a prior pkey_derive_init; a peer is not checked here, the type's derive hook judges
  // that.
  if (!op_check(ctx, ctx->method->derive != nullptr, EVP_PKEY_OP_DERIVE)) return 0;
  return ctx->method->derive(ctx, out, out_len);
}

}  // namespace crypto

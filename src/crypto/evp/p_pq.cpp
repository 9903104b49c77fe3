// The lattice key types in the framework: KEM (970, ML-KEM) and PQ DSA (993, ML-DSA). The key
// record is the post-quantum key object (crypto/pqkey/pq_key.h: the parameter set and the key
// bytes); the context hooks forward to the post-quantum context methods over a context record
// kept as the framework context's data (its key mirrored before each call).

#include <cstring>
#include <new>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/evp/evp.h"
#include "crypto/pqkey/pq_key.h"

#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

// A null object yields a null record, which the encode and raw hooks below report as a missing
// parameter set.
PqPkey* pq_of(const EVP_PKEY* key) {
  return key == nullptr ? nullptr : static_cast<PqPkey*>(key->key);
}

// ---- Key hooks ----------------------------------------------------------------------------------

using DecodeFn = int (*)(PqPkey*, const CBS*, const CBS*, const CBS*) noexcept;
using EncodeFn = int (*)(CBB*, const PqPkey*) noexcept;

// Decodes into a fresh record and attaches it only on success, so a failed parse frees the record
// and leaves out untouched.
int decode_into(EVP_PKEY* out, DecodeFn fn, CBS* oid, CBS* params, CBS* key) {
  PqPkey* pq = pq_pkey_new();
  if (pq == nullptr) return 0;
  if (!fn(pq, oid, params, key)) {
    pq_pkey_free(pq);
    return 0;
  }
  out->key = pq;
  return 1;
}

// Refuses an object without a record, pushing a no-parameters error, before the encoder ever sees
// it.
int encode_from(CBB* out, const EVP_PKEY* key, EncodeFn fn) {
  if (pq_of(key) == nullptr) {
    EVP_PUSH(EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  return fn(out, pq_of(key));
}

// The KEM and PQ DSA codecs differ only in the ASN.1 routine they hand to the shared helpers. The
// private decoders ignore their final, public-key argument.
int kem_decode_public(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key) {
  return decode_into(out, kem_asn1_pub_decode, oid, params, key);
}
int kem_decode_private(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key, CBS*) {
  return decode_into(out, kem_asn1_priv_decode, oid, params, key);
}
int kem_encode_public(CBB* out, const EVP_PKEY* key) {
  return encode_from(out, key, kem_asn1_pub_encode);
}
int kem_encode_private(CBB* out, const EVP_PKEY* key) {
  return encode_from(out, key, kem_asn1_priv_encode);
}
int dsa_decode_public(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key) {
  return decode_into(out, pqdsa_asn1_pub_decode, oid, params, key);
}
int dsa_decode_private(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key, CBS*) {
  return decode_into(out, pqdsa_asn1_priv_decode, oid, params, key);
}
int dsa_encode_public(CBB* out, const EVP_PKEY* key) {
  return encode_from(out, key, pqdsa_asn1_pub_encode);
}
int dsa_encode_private(CBB* out, const EVP_PKEY* key) {
  return encode_from(out, key, pqdsa_asn1_priv_encode);
}
// Both types compare public keys with the same routine over their records.
int pq_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  return pq_asn1_pub_cmp(pq_of(a), pq_of(b));
}
size_t dsa_output_size(const EVP_PKEY* key) { return pqdsa_asn1_size(pq_of(key)); }
int dsa_key_bits(const EVP_PKEY* key) { return static_cast<int>(pqdsa_asn1_bits(pq_of(key))); }
// Nulls key->key after releasing the record, so the object no longer points at freed memory.
void pq_free_key(EVP_PKEY* key) {
  pq_pkey_free(pq_of(key));
  key->key = nullptr;
}

// Raw keys and seeds: a key object without a key record has no parameter set yet.
using RawFn = int (*)(const PqPkey*, uint8_t*, size_t*) noexcept;
// Uses the same guard as encode_from. out and out_len are passed straight through, so length-query
// behaviour belongs to the record routine.
int raw_from(const EVP_PKEY* key, uint8_t* out, size_t* out_len, RawFn fn) {
  if (pq_of(key) == nullptr) {
    EVP_PUSH(EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  return fn(pq_of(key), out, out_len);
}
int kem_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* len) {
  return raw_from(key, out, len, kem_asn1_get_priv_raw);
}
int kem_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* len) {
  return raw_from(key, out, len, kem_asn1_get_pub_raw);
}
int kem_get_private_seed(const EVP_PKEY* key, uint8_t* out, size_t* len) {
  return raw_from(key, out, len, kem_asn1_get_priv_seed);
}
int dsa_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* len) {
  return raw_from(key, out, len, pqdsa_asn1_get_priv_raw);
}
int dsa_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* len) {
  return raw_from(key, out, len, pqdsa_asn1_get_pub_raw);
}
int dsa_get_private_seed(const EVP_PKEY* key, uint8_t* out, size_t* len) {
  return raw_from(key, out, len, pqdsa_asn1_get_priv_seed);
}
// KEM keys compare by parameter set.
int kem_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  return kem_asn1_param_cmp(pq_of(a), pq_of(b));
}

// Each entry carries the arc of its parameter sets (2.16.840.1.101.3.4.4 and .3): the 9-byte
// identifiers of the sets never equal it, so the parsers find the entries through the object ids
// of the sets, and an identifier that is the bare arc reaches the entry's decoder, which refuses
// it.
const KeyMethod kKemKeyMethod = {EVP_PKEY_KEM,
                                 {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04},
                                 8,
                                 "KEM",
                                 "NIMBRA-LC KEM method",
                                 kem_decode_public,
                                 kem_encode_public,
                                 pq_compare_public,
                                 kem_decode_private,
                                 kem_encode_private,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 pq_free_key,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 kem_get_raw_private,
                                 nullptr,
                                 nullptr,
                                 kem_compare_parameters,
                                 nullptr,
                                 kem_get_raw_public,
                                 nullptr,
                                 kem_get_private_seed};
// Positional initialiser in KeyMethod's declaration order, so a hook in the wrong place changes
// its role. Unlike the KEM table, it fills the output-size and bit-count slots and leaves the
// parameter-compare slot empty.
const KeyMethod kPqdsaKeyMethod = {EVP_PKEY_PQDSA,
                                   {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03},
                                   8,
                                   "PQ DSA",
                                   "NIMBRA-LC PQ DSA method",
                                   dsa_decode_public,
                                   dsa_encode_public,
                                   pq_compare_public,
                                   dsa_decode_private,
                                   dsa_encode_private,
                                   nullptr,
                                   dsa_output_size,
                                   dsa_key_bits,
                                   pq_free_key,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   dsa_get_raw_private,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   dsa_get_raw_public,
                                   nullptr,
                                   dsa_get_private_seed};

// ---- Context hooks ------------------------------------------------------------------------------

const PqPkeyMethod* pq_method(int type_id) {
  // Any type other than KEM gets the PQ DSA methods, so callers must pass only these two types.
  return type_id == EVP_PKEY_KEM ? kem_pkey_method() : pqdsa_pkey_method();
}

// Copies the framework object's current record into the context record before each forwarded call,
// so a key attached or replaced after init is the one the lower-level method sees. ctx->data must
// already have been set by pq_init.
PqPkeyCtx* sync(PKeyCtx* ctx) {
  auto* c = static_cast<PqPkeyCtx*>(ctx->data);
  c->pkey = pq_of(ctx->pkey);
  return c;
}

// The context record starts with the key's record, which is null without a key, and no method
// data; the lower-level init fills in the rest. On failure nothing is attached to ctx.
int pq_init(PKeyCtx* ctx) {
  auto* c = new (std::nothrow) PqPkeyCtx{pq_of(ctx->pkey), nullptr};
  if (c == nullptr) return 0;
  if (!pq_method(ctx->method->type_id)->init(c)) {
    delete c;
    return 0;
  }
  ctx->data = c;
  return 1;
}

// The lower-level cleanup releases its method data before the record itself is deleted. ctx->data
// is nulled, so a repeated cleanup does nothing.
void pq_cleanup(PKeyCtx* ctx) {
  auto* c = static_cast<PqPkeyCtx*>(ctx->data);
  if (c == nullptr) return;
  pq_method(ctx->method->type_id)->cleanup(c);
  delete c;
  ctx->data = nullptr;
}

// Only the PQ DSA table sets this hook. The new record takes dst's key, and src is synced first so
// the copy reads src's current key.
int pq_copy(PKeyCtx* dst, PKeyCtx* src) {
  const PqPkeyMethod* m = pq_method(src->method->type_id);
  if (m->copy == nullptr) return 0;
  auto* c = new (std::nothrow) PqPkeyCtx{pq_of(dst->pkey), nullptr};
  if (c == nullptr) return 0;
  if (!m->copy(c, sync(src))) {
    m->cleanup(c);  // a failed copy may leave the new method data behind
    delete c;
    return 0;
  }
  dst->data = c;
  return 1;
}

// The type is set on out before generating. The new record is attached only after the lower-level
// keygen has filled it.
int pq_keygen(PKeyCtx* ctx, EVP_PKEY* out) {
  PqPkeyCtx* c = sync(ctx);
  if (!evp_pkey_set_type(out, ctx->method->type_id)) return 0;
  PqPkey* pq = pq_pkey_new();
  if (pq == nullptr) return 0;
  if (!pq_method(ctx->method->type_id)->keygen(c, pq)) {
    pq_pkey_free(pq);
    return 0;
  }
  out->key = pq;
  return 1;
}

// Signing and verifying always go to the PQ DSA methods; these hooks appear only in the PQ DSA
// context table.
int pq_sign(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* in, size_t in_len) {
  return pqdsa_pkey_method()->sign(sync(ctx), sig, sig_len, in, in_len);
}
int pq_verify(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* in, size_t in_len) {
  return pqdsa_pkey_method()->verify(sync(ctx), sig, sig_len, in, in_len);
}
int pq_sign_message(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                    size_t msg_len) {
  return pqdsa_pkey_method()->sign_message(sync(ctx), sig, sig_len, msg, msg_len);
}
int pq_verify_message(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                      size_t msg_len) {
  return pqdsa_pkey_method()->verify_message(sync(ctx), sig, sig_len, msg, msg_len);
}
// The ML-DSA context-string control; KEM contexts have no control hook.
int pq_ctrl(PKeyCtx* ctx, int command, int p1, void* p2) {
  return pqdsa_pkey_method()->ctrl(sync(ctx), command, p1, p2);
}
// The encapsulation hooks appear only in the KEM table and call the KEM methods directly.
int pq_encapsulate(PKeyCtx* ctx, uint8_t* ct, size_t* ct_len, uint8_t* ss, size_t* ss_len) {
  return kem_pkey_method()->encapsulate(sync(ctx), ct, ct_len, ss, ss_len);
}
int pq_decapsulate(PKeyCtx* ctx, uint8_t* ss, size_t* ss_len, const uint8_t* ct, size_t ct_len) {
  return kem_pkey_method()->decapsulate(sync(ctx), ss, ss_len, ct, ct_len);
}
int pq_encapsulate_deterministic(PKeyCtx* ctx, uint8_t* ct, size_t* ct_len, uint8_t* ss,
                                 size_t* ss_len, const uint8_t* seed, size_t* seed_len) {
  return kem_pkey_method()->encapsulate_deterministic(sync(ctx), ct, ct_len, ss, ss_len, seed,
                                                      seed_len);
}
// As pq_keygen, from the caller's seed; a null seed is a length query that touches no object.
int pq_keygen_deterministic(PKeyCtx* ctx, EVP_PKEY* out, const uint8_t* seed, size_t* seed_len) {
  PqPkeyCtx* c = sync(ctx);
  const PqPkeyMethod* m = kem_pkey_method();
  if (seed == nullptr) return m->keygen_deterministic(c, nullptr, nullptr, seed_len);
  PqPkey* pq = pq_pkey_new();
  if (pq == nullptr) return 0;
  // Unlike pq_keygen, the type is set only after generation succeeds, so a failed generation
  // leaves out's type as it was.
  if (!m->keygen_deterministic(c, pq, seed, seed_len) ||
      !evp_pkey_set_type(out, ctx->method->type_id)) {
    pq_pkey_free(pq);
    return 0;
  }
  out->key = pq;
  return 1;
}

// KEM contexts get no copy, sign, verify or control hook; fields not assigned stay null from
// value-initialisation.
PKeyCtxMethod make_kem_ctx_method() {
  PKeyCtxMethod r{};
  r.type_id = EVP_PKEY_KEM;
  r.init = pq_init;
  r.cleanup = pq_cleanup;
  r.keygen = pq_keygen;
  r.encapsulate = pq_encapsulate;
  r.decapsulate = pq_decapsulate;
  r.keygen_deterministic = pq_keygen_deterministic;
  r.encapsulate_deterministic = pq_encapsulate_deterministic;
  return r;
}
// PQ DSA contexts get copy and control hooks but no encapsulation or deterministic hooks.
PKeyCtxMethod make_pqdsa_ctx_method() {
  PKeyCtxMethod r{};
  r.type_id = EVP_PKEY_PQDSA;
  r.init = pq_init;
  r.copy = pq_copy;
  r.cleanup = pq_cleanup;
  r.keygen = pq_keygen;
  r.sign = pq_sign;
  r.verify = pq_verify;
  r.ctrl = pq_ctrl;
  r.sign_message = pq_sign_message;
  r.verify_message = pq_verify_message;
  return r;
}

// The algorithm OIDs: 2.16.840.1.101.3.4.4.{1,2,3} (ML-KEM) and 2.16.840.1.101.3.4.3.{17,18,19}
// (ML-DSA).
constexpr uint8_t kNistAlgs[7] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04};

}  // namespace

// Returns the key method for a framework type, or null for any other type.
const KeyMethod* pq_key_method(int type_id) {
  switch (type_id) {
    case EVP_PKEY_KEM:
      return &kKemKeyMethod;
    case EVP_PKEY_PQDSA:
      return &kPqdsaKeyMethod;
    default:
      return nullptr;
  }
}

// Accepts only 9-byte identifiers that start with the shared 7-byte prefix, then chooses by the
// last two bytes. An 8th byte of 0x04 with a last byte of 1, 2 or 3 selects KEM; 0x03 with 17, 18
// or 19 selects PQ DSA. An 8-byte identifier, or 0x04 followed by 4, returns null.
const KeyMethod* pq_key_method_for_oid(const uint8_t* oid, size_t len) {
  if (len != 9 || std::memcmp(oid, kNistAlgs, sizeof(kNistAlgs)) != 0) return nullptr;
  if (oid[7] == 0x04 && oid[8] >= 1 && oid[8] <= 3) return &kKemKeyMethod;
  if (oid[7] == 0x03 && oid[8] >= 17 && oid[8] <= 19) return &kPqdsaKeyMethod;
  return nullptr;
}

// Both tables are built on the first call and shared afterwards.
const PKeyCtxMethod* pq_pkey_ctx_method(int type_id) {
  static const PKeyCtxMethod kKemCtx = make_kem_ctx_method();
  static const PKeyCtxMethod kPqdsaCtx = make_pqdsa_ctx_method();
  switch (type_id) {
    case EVP_PKEY_KEM:
      return &kKemCtx;
    case EVP_PKEY_PQDSA:
      return &kPqdsaCtx;
    default:
      return nullptr;
  }
}

// Reads the id of the bound parameter set through the key's type. It returns 0 when there is no
// record, no inner key or no algorithm, or when the type is neither KEM nor PQ DSA.
int pkey_pq_params_id(const EVP_PKEY* key) {
  const PqPkey* pq = pq_of(key);
  if (pq == nullptr || pq->key == nullptr) return 0;
  if (key->type_id == EVP_PKEY_PQDSA) {
    const auto* k = static_cast<const PqdsaKey*>(pq->key);
    return k->algorithm != nullptr ? k->algorithm->id : 0;
  }
  if (key->type_id == EVP_PKEY_KEM) {
    const auto* k = static_cast<const KemKey*>(pq->key);
    return k->algorithm != nullptr ? k->algorithm->id : 0;
  }
  return 0;
}

namespace {
// A key object of `type` bound to parameter set `id` through `bind`, without key bytes.
EVP_PKEY* new_bound(int type, int id, int (*bind)(PqPkey*, int) noexcept) {
  EVP_PKEY* key = pkey_new();
  if (key == nullptr) return nullptr;
  PqPkey* pq = pq_pkey_new();
  // A failed record allocation or type set frees whichever of the two exists; pq_pkey_free may
  // receive a null record here.
  if (pq == nullptr || !evp_pkey_set_type(key, type)) {
    pq_pkey_free(pq);
    pkey_free(key);
    return nullptr;
  }
  // The record is attached before binding, so on a failed bind the code relies on pkey_free alone,
  // with no separate pq_pkey_free.
  key->key = pq;
  if (!bind(pq, id)) {
    pkey_free(key);
    return nullptr;
  }
  return key;
}

// Gives an existing object a fresh key record of parameter set `id`, releasing its previous key.
int rebind(EVP_PKEY* key, int type, int id, int (*bind)(PqPkey*, int) noexcept) {
  PqPkey* pq = pq_pkey_new();
  if (pq == nullptr) return 0;
  // The record is bound before the type is set, and is attached only when both succeed, so a
  // failure leaves key->key as it was.
  if (!bind(pq, id) || !evp_pkey_set_type(key, type)) {
    pq_pkey_free(pq);
    return 0;
  }
  key->key = pq;
  return 1;
}
}  // namespace

int pkey_kem_set_params(EVP_PKEY* key, int id) {
  return rebind(key, EVP_PKEY_KEM, id, pkey_kem_set_params_from_id);
}
int pkey_pqdsa_set_params(EVP_PKEY* key, int id) {
  return rebind(key, EVP_PKEY_PQDSA, id, pkey_pqdsa_set_params_from_id);
}

// New objects that carry a parameter set and no key bytes.
EVP_PKEY* pkey_kem_new(int id) { return new_bound(EVP_PKEY_KEM, id, pkey_kem_set_params_from_id); }
EVP_PKEY* pkey_pqdsa_new(int id) {
  return new_bound(EVP_PKEY_PQDSA, id, pkey_pqdsa_set_params_from_id);
}

// Builds the record from the raw public bytes first. The framework object is created only for a
// valid record, and both are freed if a later step fails.
EVP_PKEY* pkey_kem_new_raw_public(int id, const uint8_t* bytes, size_t len) {
  PqPkey* pq = pkey_kem_new_raw_public_key(id, bytes, len);
  if (pq == nullptr) return nullptr;
  EVP_PKEY* key = pkey_new();
  if (key == nullptr || !evp_pkey_set_type(key, EVP_PKEY_KEM)) {
    pq_pkey_free(pq);
    pkey_free(key);
    return nullptr;
  }
  key->key = pq;
  return key;
}

// A parameter set can be chosen on a context only while it has no key; with a key attached the
// call fails with an invalid-operation error. The final call resolves to the overload that takes
// the context record.
int pkey_ctx_kem_set_params(PKeyCtx* ctx, int id) {
  if (ctx == nullptr || ctx->data == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (ctx->pkey != nullptr) {
    EVP_PUSH(EVP_R_INVALID_OPERATION);
    return 0;
  }
  return pkey_ctx_kem_set_params(static_cast<PqPkeyCtx*>(ctx->data), id);
}

// Contexts whose table lacks the hook, such as PQ DSA ones, fail with an unsupported-operation
// error. Any non-zero hook result is reported as 1.
int pkey_encapsulate(PKeyCtx* ctx, uint8_t* ct, size_t* ct_len, uint8_t* ss, size_t* ss_len) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->method->encapsulate == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return ctx->method->encapsulate(ctx, ct, ct_len, ss, ss_len) != 0 ? 1 : 0;
}

// Same gate and 0/1 normalisation as pkey_encapsulate; seed and seed_len pass through unchanged.
int pkey_encapsulate_deterministic(PKeyCtx* ctx, uint8_t* ct, size_t* ct_len, uint8_t* ss,
                                   size_t* ss_len, const uint8_t* seed, size_t* seed_len) {
  if (ctx == nullptr || ctx->method == nullptr ||
      ctx->method->encapsulate_deterministic == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return ctx->method->encapsulate_deterministic(ctx, ct, ct_len, ss, ss_len, seed, seed_len) != 0
             ? 1
             : 0;
}

// Same gate and 0/1 normalisation as pkey_encapsulate, for the decapsulation hook.
int pkey_decapsulate(PKeyCtx* ctx, uint8_t* ss, size_t* ss_len, const uint8_t* ct, size_t ct_len) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->method->decapsulate == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return ctx->method->decapsulate(ctx, ss, ss_len, ct, ct_len) != 0 ? 1 : 0;
}

}  // namespace crypto

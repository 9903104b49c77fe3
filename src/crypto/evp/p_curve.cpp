// The curve key types in the framework: EC (408), X25519 (948), Ed25519 (949), Ed25519ph (997).
// The key record is a CurveKey; the context hooks forward to the curve code's CurvePkeyMethod over
// a CurvePkeyCtx kept as the context's data, mirrored from the framework context before each call.

#include <algorithm>
#include <new>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/curve25519/curve25519_pkey.h"
#include "crypto/ec/curve_pkey.h"
#include "crypto/ec/ec.h"
#include "crypto/evp/evp.h"

#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

// A null object gives null. Otherwise `key->key` is cast to CurveKey with no type check, so the
// result is meaningful only for objects whose record was attached by this file.
CurveKey* curve_of(const EVP_PKEY* key) {
  return key == nullptr ? nullptr : static_cast<CurveKey*>(key->key);
}

// Only these four type ids map to a curve method table and any other id gives null.
// make_ctx_method dereferences the result, so it must only be called with one of these four ids.
const CurvePkeyMethod* curve_method(int type_id) {
  switch (type_id) {
    case EVP_PKEY_EC:
      return ec_pkey_method();
    case EVP_PKEY_X25519:
      return x25519_pkey_method();
    case EVP_PKEY_ED25519:
      return ed25519_pkey_method();
    case EVP_PKEY_ED25519PH:
      return ed25519ph_pkey_method();
    default:
      return nullptr;
  }
}

// ---- Key hooks ----------------------------------------------------------------------------------

CurveKey* attach_new(EVP_PKEY* out) {
  // The record takes the object's current `type_id` and overwrites `out->key` without releasing
  // any previous value. Callers therefore use it on objects with no record yet, such as those from
  // bound_object or freshly typed by keygen.
  auto* key = new (std::nothrow) CurveKey{};
  if (key == nullptr) return nullptr;
  key->type = out->type_id;
  out->key = key;
  return key;
}

// The record is attached before decoding, so after a failed decode it remains on the object for
// the caller to free along with the object.
int ec_decode_public_der(EVP_PKEY* out, const uint8_t* der, size_t len) {
  CurveKey* key = attach_new(out);
  return key != nullptr && ec_pub_decode_spki(&key->ec, der, len);
}

int ec_decode_private_der(EVP_PKEY* out, const uint8_t* der, size_t len) {
  CurveKey* key = attach_new(out);
  return key != nullptr && ec_pkcs8_decode(&key->ec, der, len);
}

// The 25519 DER decoders receive the freshly attached record, whose type was copied from the
// object's type id.
int raw_decode_public_der(EVP_PKEY* out, const uint8_t* der, size_t len) {
  CurveKey* key = attach_new(out);
  return key != nullptr && raw25519_pub_decode(key, der, len);
}

int raw_decode_private_der(EVP_PKEY* out, const uint8_t* der, size_t len) {
  CurveKey* key = attach_new(out);
  return key != nullptr && raw25519_priv_decode(key, der, len);
}

template <typename Encode>
int encode_into(CBB* out, Encode encode) {
  // The callback writes into a 512-byte stack buffer and is given that capacity. The `len` bytes
  // are copied into `out` only after the callback succeeds. A failure of either the callback or
  // the append pushes ENCODE_ERR and returns 0.
  uint8_t buf[512];
  size_t len = 0;
  if (!encode(buf, sizeof(buf), &len) || !cbb_add_bytes(out, buf, len)) {
    EVP_PUSH(EVP_R_ENCODE_ERR);
    return 0;
  }
  return 1;
}

int ec_encode_public(CBB* out, const EVP_PKEY* key) {
  return encode_into(out, [&](uint8_t* b, size_t cap, size_t* len) {
    return ec_pub_encode_spki(&curve_of(key)->ec, b, cap, len);
  });
}
int ec_encode_private(CBB* out, const EVP_PKEY* key) {
  return encode_into(out, [&](uint8_t* b, size_t cap, size_t* len) {
    return ec_pkcs8_encode(&curve_of(key)->ec, b, cap, len);
  });
}
int raw_encode_public(CBB* out, const EVP_PKEY* key) {
  return encode_into(out, [&](uint8_t* b, size_t cap, size_t* len) {
    return raw25519_pub_encode(curve_of(key), b, cap, len);
  });
}
int raw_encode_private(CBB* out, const EVP_PKEY* key) {
  return encode_into(out, [&](uint8_t* b, size_t cap, size_t* len) {
    // False asks for the private encoding without the public key. raw_encode_private_with_public
    // below passes true, and that flag is the only difference between the two.
    return raw25519_priv_encode(curve_of(key), false, b, cap, len);
  });
}

int raw_encode_private_with_public(CBB* out, const EVP_PKEY* key) {
  return encode_into(out, [&](uint8_t* b, size_t cap, size_t* len) {
    return raw25519_priv_encode(curve_of(key), true, b, cap, len);
  });
}

int curve_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  // Both public keys are encoded with their own methods into fixed 512-byte buffers. The result is
  // -2 if either encoding fails, 1 for identical bytes and 0 otherwise.
  uint8_t x[512], y[512];
  size_t xl = 0, yl = 0;
  CBB ca, cb;
  if (!cbb_init_fixed(&ca, x, sizeof(x)) || !cbb_init_fixed(&cb, y, sizeof(y)) ||
      !a->key_method->encode_public(&ca, a) || !b->key_method->encode_public(&cb, b)) {
    return -2;
  }
  xl = cbb_len(&ca);
  yl = cbb_len(&cb);
  // Lengths are compared before any content, so encodings of 10 and 12 bytes give 0 without a byte
  // being read. Since an encoding includes the algorithm, keys of different types compare unequal.
  return xl == yl && std::equal(x, x + xl, y);
}

// An EC object may hold a key without a curve yet (or no key record at all): 0 for both.
size_t ec_output_size(const EVP_PKEY* key) {
  const CurveKey* k = curve_of(key);
  return k == nullptr ? 0 : ecdsa_max_der_len(&k->ec);
}
int ec_key_bits(const EVP_PKEY* key) {
  const CurveKey* k = curve_of(key);
  if (k == nullptr || k->ec.group == nullptr) {
    // The error queue is cleared before returning 0, so an EC object without a curve reports no
    // error. Any errors queued earlier by the caller are also discarded.
    error_queue_clear();
    return 0;
  }
  return static_cast<int>(k->ec.group->order_bits);
}
// These sizes do not depend on the key: 64 bytes for Ed25519 and Ed25519ph outputs, and 32 for
// X25519. All three 25519 types report 253 bits.
size_t ed_output_size(const EVP_PKEY*) { return 64; }
size_t x_output_size(const EVP_PKEY*) { return 32; }
int bits_253(const EVP_PKEY*) { return 253; }
// Only the EC table uses this hook. The 25519 tables leave the opaque slot null.
int not_opaque(const EVP_PKEY*) { return 0; }

void curve_free_key(EVP_PKEY* key) {
  CurveKey* k = curve_of(key);
  if (k == nullptr) return;
  // An EC key assigned with its own method (evp_pkey_assign_ec_key) is finished here, with the
  // object's copy, since the caller's record was released without it.
  if (k->ec.key_method != nullptr && k->ec.key_method->finish != nullptr) {
    k->ec.key_method->finish(&k->ec);
  }
  // After any finish hook, the EC fields are cleared, the raw bytes are wiped and the record is
  // deleted. Resetting `key->key` makes a second call find null and return early.
  ec_key_clear(&k->ec);
  cleanse(&k->raw, sizeof(k->raw));
  delete k;
  key->key = nullptr;
}

// Raw public keys of the 25519 types.
int ed_set_raw_public(EVP_PKEY* key, const uint8_t* bytes, size_t len) {
  // Each raw setter attaches a new record first, so it expects an object with no record yet. The
  // ed and x variants differ only in the curve routine they call.
  CurveKey* k = attach_new(key);
  return k != nullptr && ed25519_set_pub_raw(k, bytes, len);
}
int x_set_raw_public(EVP_PKEY* key, const uint8_t* bytes, size_t len) {
  CurveKey* k = attach_new(key);
  return k != nullptr && x25519_set_pub_raw(k, bytes, len);
}
int ed_set_raw_private(EVP_PKEY* key, const uint8_t* bytes, size_t len) {
  CurveKey* k = attach_new(key);
  // The private setters pass null and 0 as the last two arguments to the curve routine.
  return k != nullptr && ed25519_set_priv_raw(k, bytes, len, nullptr, 0);
}
int x_set_raw_private(EVP_PKEY* key, const uint8_t* bytes, size_t len) {
  CurveKey* k = attach_new(key);
  return k != nullptr && x25519_set_priv_raw(k, bytes, len, nullptr, 0);
}
int raw_get_private(const EVP_PKEY* key, uint8_t* out, size_t* len) {
  const CurveKey* k = curve_of(key);
  // The raw getters are shared by all three 25519 tables. An object without a record gives 0;
  // otherwise the curve routine fills `out` and `len`.
  return k != nullptr && raw25519_get_priv(k, out, len);
}
int raw_get_public(const EVP_PKEY* key, uint8_t* out, size_t* len) {
  const CurveKey* k = curve_of(key);
  return k != nullptr && raw25519_get_pub(k, out, len);
}

// The curve is an EC key's only domain parameter.
int ec_parameters_missing(const EVP_PKEY* key) {
  const CurveKey* k = curve_of(key);
  // An object with no record also counts as missing its parameters, so this returns 1 for it.
  return k == nullptr || k->ec.group == nullptr;
}

int ec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  const CurveKey* src = curve_of(from);
  // The two errors distinguish a source with no record from a source that has a record but no
  // curve.
  if (src == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (src->ec.group == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  CurveKey* dst = curve_of(to);
  // A destination without a record gets one attached, typed with the destination's own type id.
  if (dst == nullptr && (dst = attach_new(to)) == nullptr) return 0;
  // If the destination already has the same curve, its key is kept and only the group is set. If
  // the source has curve B and the destination holds a key on curve A, that key is cleared first
  // and the destination ends with B and no key.
  if (dst->ec.group != nullptr && dst->ec.group->curve_name != src->ec.group->curve_name) {
    // A key on another curve keeps no point or scalar of the old one.
    ec_key_clear(&dst->ec);
  }
  // The group pointer itself is assigned, so both objects refer to the same group.
  dst->ec.group = src->ec.group;
  return 1;
}

int ec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  const CurveKey* x = curve_of(a);
  const CurveKey* y = curve_of(b);
  // The result is -2 when either side lacks a record or a curve. Otherwise it is 1 for equal curve
  // names and 0 for different ones.
  if (x == nullptr || y == nullptr || x->ec.group == nullptr || y->ec.group == nullptr) return -2;
  return x->ec.group->curve_name == y->ec.group->curve_name;
}

// These tables are positional aggregates filled in KeyMethod's field order, so moving an entry
// changes which hook runs. The EC table ends after the three parameter hooks, and every later slot
// is value-initialised to null.
const KeyMethod kEcKeyMethod = {EVP_PKEY_EC,
                                {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01},
                                7,
                                "EC",
                                "Karvel EC algorithm",
                                nullptr,
                                ec_encode_public,
                                curve_compare_public,
                                nullptr,
                                ec_encode_private,
                                not_opaque,
                                ec_output_size,
                                ec_key_bits,
                                curve_free_key,
                                ec_decode_public_der,
                                ec_decode_private_der,
                                nullptr,
                                nullptr,
                                ec_parameters_missing,
                                ec_copy_parameters,
                                ec_compare_parameters};
// The X25519 and Ed25519 tables differ only in type, OID, names, output size and raw setters. Both
// fill the raw-key and with-public slots and leave the parameter hooks null.
const KeyMethod kEd25519KeyMethod = {EVP_PKEY_ED25519,
                                     {0x2b, 0x65, 0x70},
                                     3,
                                     "ED25519",
                                     "Karvel ED25519 algorithm",
                                     nullptr,
                                     raw_encode_public,
                                     curve_compare_public,
                                     nullptr,
                                     raw_encode_private,
                                     nullptr,
                                     ed_output_size,
                                     bits_253,
                                     curve_free_key,
                                     raw_decode_public_der,
                                     raw_decode_private_der,
                                     ed_set_raw_private,
                                     raw_get_private,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     ed_set_raw_public,
                                     raw_get_public,
                                     raw_encode_private_with_public};
const KeyMethod kX25519KeyMethod = {EVP_PKEY_X25519,
                                    {0x2b, 0x65, 0x6e},
                                    3,
                                    "X25519",
                                    "Karvel X25519 algorithm",
                                    nullptr,
                                    raw_encode_public,
                                    curve_compare_public,
                                    nullptr,
                                    raw_encode_private,
                                    nullptr,
                                    x_output_size,
                                    bits_253,
                                    curve_free_key,
                                    raw_decode_public_der,
                                    raw_decode_private_der,
                                    x_set_raw_private,
                                    raw_get_private,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    x_set_raw_public,
                                    raw_get_public,
                                    raw_encode_private_with_public};
// There are no encoders or DER decoders, so SubjectPublicKeyInfo and PKCS #8 parsing and
// marshalling fail for this type with an unsupported-algorithm error. Its keys come only from the
// raw setters or from keygen.
const KeyMethod kEd25519phKeyMethod = {EVP_PKEY_ED25519PH,
                                       {},
                                       0,
                                       "ED25519ph",
                                       "Karvel ED25519ph algorithm",
                                       nullptr,
                                       nullptr,
                                       curve_compare_public,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       ed_output_size,
                                       bits_253,
                                       curve_free_key,
                                       nullptr,
                                       nullptr,
                                       ed_set_raw_private,
                                       raw_get_private,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       ed_set_raw_public,
                                       raw_get_public};

// ---- Context hooks ------------------------------------------------------------------------------

CurvePkeyCtx* sync(PKeyCtx* ctx) {
  // Every operation hook calls this first, so the curve context sees the framework context's
  // current operation, key and peer even if they changed after init. A null key or peer becomes
  // null.
  auto* c = static_cast<CurvePkeyCtx*>(ctx->data);
  c->operation = ctx->operation;
  c->key = curve_of(ctx->pkey);
  c->peer_key = curve_of(ctx->peer_key);
  return c;
}

int cv_init(PKeyCtx* ctx) {
  // The curve method is chosen by the context method's type id. The key passed here is later
  // refreshed by sync on each call.
  CurvePkeyCtx* c = curve_pkey_ctx_new(curve_method(ctx->method->type_id), curve_of(ctx->pkey));
  if (c == nullptr) return 0;
  ctx->data = c;
  return 1;
}

void cv_cleanup(PKeyCtx* ctx) {
  // `ctx->data` is reset to null, so a repeated cleanup hands null to curve_pkey_ctx_free.
  curve_pkey_ctx_free(static_cast<CurvePkeyCtx*>(ctx->data));
  ctx->data = nullptr;
}

int cv_keygen(PKeyCtx* ctx, EVP_PKEY* out) {
  CurvePkeyCtx* c = sync(ctx);
  // The type is set before the record is attached, because attach_new copies `out->type_id` into
  // the record.
  if (c->method->keygen == nullptr || !evp_pkey_set_type(out, ctx->method->type_id)) return 0;
  CurveKey* key = attach_new(out);
  return key != nullptr && c->method->keygen(c, key);
}

// EC parameter generation: a key object holding only the curve chosen by "ec_paramgen_curve".
int cv_paramgen(PKeyCtx* ctx, EVP_PKEY* out) {
  CurvePkeyCtx* c = sync(ctx);
  if (c->method->paramgen == nullptr || !evp_pkey_set_type(out, ctx->method->type_id)) return 0;
  CurveKey* key = attach_new(out);
  return key != nullptr && c->method->paramgen(c, key);
}

int cv_copy(PKeyCtx* dst, PKeyCtx* src) {
  // The new context starts as a copy sharing the source's method, key and peer pointers. The
  // method's copy hook, when present, then completes it. A result of 0 or less deletes `d` and
  // leaves `dst` unchanged.
  const auto* s = static_cast<const CurvePkeyCtx*>(src->data);
  auto* d = new (std::nothrow) CurvePkeyCtx{};
  if (d == nullptr) return 0;
  d->method = s->method;
  d->operation = s->operation;
  d->key = s->key;
  d->peer_key = s->peer_key;
  if (s->method->copy != nullptr && s->method->copy(d, s) <= 0) {
    delete d;
    return 0;
  }
  dst->data = d;
  return 1;
}

// The EC and Ed25519ph methods sign a digest; Ed25519 signs the message itself.
int cv_sign(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* in, size_t in_len) {
  CurvePkeyCtx* c = sync(ctx);
  // These four hooks call their method slots without a null check. make_ctx_method installs each
  // one only when the matching slot is set.
  return c->method->sign(c, sig, sig_len, in, in_len);
}
int cv_verify(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* in, size_t in_len) {
  CurvePkeyCtx* c = sync(ctx);
  return c->method->verify(c, sig, sig_len, in, in_len);
}
int cv_sign_message(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                    size_t msg_len) {
  CurvePkeyCtx* c = sync(ctx);
  return c->method->sign_message(c, sig, sig_len, msg, msg_len);
}
int cv_verify_message(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                      size_t msg_len) {
  CurvePkeyCtx* c = sync(ctx);
  return c->method->verify_message(c, sig, sig_len, msg, msg_len);
}

int cv_derive(PKeyCtx* ctx, uint8_t* out, size_t* out_len) {
  CurvePkeyCtx* c = sync(ctx);
  // derive is installed for every curve type, so a type without key agreement reaches this check
  // and reports OPERATION_NOT_SUPPORTED.
  if (c->method->derive == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return c->method->derive(c, out, out_len);
}

int cv_ctrl(PKeyCtx* ctx, int command, int p1, void* p2) {
  CurvePkeyCtx* c = sync(ctx);
  // For every type except Ed25519ph, the peer must be an object of the same type. The curve method
  // receives the peer's CurveKey instead of the EVP_PKEY. Without a ctrl slot, this command still
  // succeeds and returns 1.
  if (command == EVP_PKEY_CTRL_PEER_KEY && ctx->method->type_id != EVP_PKEY_ED25519PH) {
    auto* peer = static_cast<EVP_PKEY*>(p2);
    if (peer == nullptr || peer->type_id != ctx->method->type_id) {
      EVP_PUSH(EVP_R_DIFFERENT_KEY_TYPES);
      return 0;
    }
    if (c->method->ctrl == nullptr) return 1;
    return c->method->ctrl(c, command, p1, curve_of(peer));
  }
  // Any other command, including PEER_KEY for Ed25519ph, fails with COMMAND_NOT_SUPPORTED when
  // there is no ctrl slot. Otherwise `p2` is passed through unchanged.
  if (c->method->ctrl == nullptr) {
    EVP_PUSH(EVP_R_COMMAND_NOT_SUPPORTED);
    return 0;
  }
  return c->method->ctrl(c, command, p1, p2);
}

int cv_ctrl_str(PKeyCtx* ctx, const char* name, const char* value) {
  CurvePkeyCtx* c = sync(ctx);
  // A missing string-control slot gives -2 with no error pushed, which is distinct from a plain 0.
  if (c->method->ctrl_str == nullptr) return -2;
  return c->method->ctrl_str(c, name, value);
}

// The hooks present follow the curve method's slots.
PKeyCtxMethod make_ctx_method(int type_id) {
  // `m` is dereferenced, so only the four curve ids are valid here. init, copy, cleanup, derive,
  // ctrl and ctrl_str are always set, and each remaining hook only when the curve method has the
  // matching slot.
  const CurvePkeyMethod* m = curve_method(type_id);
  PKeyCtxMethod r{};
  r.type_id = type_id;
  r.init = cv_init;
  r.copy = cv_copy;
  r.cleanup = cv_cleanup;
  r.keygen = m->keygen != nullptr ? cv_keygen : nullptr;
  r.sign = m->sign != nullptr ? cv_sign : nullptr;
  r.verify = m->verify != nullptr ? cv_verify : nullptr;
  r.derive = cv_derive;
  r.ctrl = cv_ctrl;
  r.ctrl_str = cv_ctrl_str;
  r.sign_message = m->sign_message != nullptr ? cv_sign_message : nullptr;
  r.verify_message = m->verify_message != nullptr ? cv_verify_message : nullptr;
  r.paramgen = m->paramgen != nullptr ? cv_paramgen : nullptr;
  return r;
}

}  // namespace

// Returns a pointer into the object's record, not a copy, so it is valid only while the object
// keeps that record. A non-EC type pushes an error, while an EC object with no record gives null
// without one.
EcKey* pkey_get0_ec_key(const EVP_PKEY* key) {
  if (key->type_id != EVP_PKEY_EC) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, EVP_R_EXPECTING_A_EC_KEY_KEY);
    return nullptr;
  }
  CurveKey* k = curve_of(key);
  return k == nullptr ? nullptr : &k->ec;
}

namespace {
// The object's EC record holds the key by value: it takes a copy of the caller's key.
int assign_ec_copy(EVP_PKEY* key, const EcKey* ec) {
  auto* record = new (std::nothrow) CurveKey{};
  if (record == nullptr) return 0;
  record->type = EVP_PKEY_EC;
  record->ec = *ec;
  // The type is set only after the copy. If that fails, the copied fields are wiped and the record
  // deleted, and `key->key` is never assigned.
  if (!evp_pkey_set_type(key, EVP_PKEY_EC)) {
    cleanse(&record->ec, sizeof(record->ec));
    delete record;
    return 0;
  }
  key->key = record;
  return 1;
}
}  // namespace

int evp_pkey_assign_ec_key(EVP_PKEY* key, EcKey* ec) {
  if (ec == nullptr || !assign_ec_copy(key, ec)) return 0;
  // Ownership passes to the object; its record now holds the key, so the caller's one is
  // wiped and released without running a finish hook the copy still relies on.
  ec->key_method = nullptr;
  ec_key_free(ec);
  return 1;
}

// Unlike evp_pkey_assign_ec_key, the caller keeps its key here: it is copied into the record and
// neither cleared nor freed.
int pkey_set1_ec_key(EVP_PKEY* key, EcKey* ec) { return ec != nullptr && assign_ec_copy(key, ec); }

// Returns one of the four static tables above, and null for any other id.
const KeyMethod* curve_key_method(int type_id) {
  switch (type_id) {
    case EVP_PKEY_EC:
      return &kEcKeyMethod;
    case EVP_PKEY_X25519:
      return &kX25519KeyMethod;
    case EVP_PKEY_ED25519:
      return &kEd25519KeyMethod;
    case EVP_PKEY_ED25519PH:
      return &kEd25519phKeyMethod;
    default:
      return nullptr;
  }
}

// Built on first use (thread-safe static initialisation), after the curve records exist.
const PKeyCtxMethod* curve_pkey_ctx_method(int type_id) {
  // All four statics are declared before the switch, so the first call builds every one of them,
  // whatever `type_id` was asked for.
  static const PKeyCtxMethod kEcCtx = make_ctx_method(EVP_PKEY_EC);
  static const PKeyCtxMethod kX25519Ctx = make_ctx_method(EVP_PKEY_X25519);
  static const PKeyCtxMethod kEd25519Ctx = make_ctx_method(EVP_PKEY_ED25519);
  static const PKeyCtxMethod kEd25519phCtx = make_ctx_method(EVP_PKEY_ED25519PH);
  switch (type_id) {
    case EVP_PKEY_EC:
      return &kEcCtx;
    case EVP_PKEY_X25519:
      return &kX25519Ctx;
    case EVP_PKEY_ED25519:
      return &kEd25519Ctx;
    case EVP_PKEY_ED25519PH:
      return &kEd25519phCtx;
    default:
      return nullptr;
  }
}

}  // namespace crypto

// Diffie-Hellman (type 28) in the framework: the SubjectPublicKeyInfo codec over the DH key record
// and the operation hooks (key generation on the parameters of the context's key, derivation with
// an unpadded or padded secret, controls).

#include <cstring>

#include "crypto/bn/bn_codec.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/dh/dh.h"
#include "crypto/evp/evp.h"
#include "crypto/evp/pkey_hooks.h"

// Connects the Diffie-Hellman key record to the generic key framework through two method tables,
// each built once on first use. The key table reads and writes the public key as
// SubjectPublicKeyInfo, with the group parameters in the algorithm identifier and the public value
// as an INTEGER. It also compares, copies and measures keys, and it has no private-key codec. The
// context table keeps a DhCtxData for each context: the padding flag steers derive, while the
// prime length and generator steer paramgen. Keygen uses the context's key only for its group, and
// derive needs both the context's key and a peer key that has a public value.
#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

// Typed view of the key payload; the hooks that test it treat a null result as a key with nothing
// set.
DhKey* dh_of(const EVP_PKEY* key) { return pkey_hooks::key_as<DhKey>(key); }

// Object identifier content bytes without tag or length, shared by the SPKI writer and the key
// table's oid field.
const uint8_t kDhOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};

// Both the parameter block and the key must be present and fully consumed. The public value must
// then pass dh_check_peer_value with no flags raised, so a value the group check objects to
// becomes a decode error rather than a warning.
int dh_decode_public(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
  if (params->len == 0 || key->len == 0) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return 0;
  }
  DhKey* dh = dh_parse_parameters(params);
  BigNum* pub = bignum_new();
  uint32_t flags = 0;
  // Single exit for every failure; pub is not yet owned by dh at this point, so the two are freed
  // separately.
  if (dh == nullptr || params->len != 0 || pub == nullptr || !bn_parse_asn1_unsigned(key, pub) ||
      key->len != 0 || !dh_check_peer_value(dh, pub, &flags) || flags != 0) {
    bignum_free(pub);
    dh_free(dh);
    EVP_PUSH(EVP_R_DECODE_ERR);
    return 0;
  }
  // Ownership moves here: pub into the key record, then the record into out.
  dh->pub_key = pub;
  out->key = dh;
  return 1;
}

// The lambda marshals p, q and g into the AlgorithmIdentifier and the public value becomes the
// subject key; a key with no public value cannot be encoded.
int dh_encode_public(CBB* out, const EVP_PKEY* key) {
  const DhKey* dh = dh_of(key);
  if (dh == nullptr || dh->pub_key == nullptr ||
      !pkey_hooks::write_integer_spki(
          out, kDhOid, sizeof(kDhOid), [dh](CBB* alg) { return dh_marshal_parameters(alg, dh); },
          dh->pub_key)) {
    EVP_PUSH(EVP_R_ENCODE_ERR);
    return 0;
  }
  return 1;
}

// Keys match only when p, g and the public value are all equal, and q is not compared. A missing
// field yields 0, meaning "different", and pushes no error.
int dh_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DhKey* x = dh_of(a);
  const DhKey* y = dh_of(b);
  if (x == nullptr || y == nullptr || x->p == nullptr || x->g == nullptr || y->p == nullptr ||
      y->g == nullptr || x->pub_key == nullptr || y->pub_key == nullptr)
    return 0;
  return BN_cmp(x->p, y->p) == 0 && BN_cmp(x->g, y->g) == 0 && BN_cmp(x->pub_key, y->pub_key) == 0;
}
size_t dh_output_size(const EVP_PKEY* key) { return dh_size(dh_of(key)); }

// Nonzero when p or g is absent; q is optional for DH in this file.
int dh_parameters_missing(const EVP_PKEY* key) {
  const DhKey* dh = dh_of(key);
  return dh == nullptr || dh->p == nullptr || dh->g == nullptr;
}

// Copies p, the optional q and g onto to's key, creating a record when to has none. The duplicates
// stay owned here until dh_set_group succeeds; on failure they are freed, and so is a record
// created here, leaving to->key as it was.
int dh_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  const DhKey* src = dh_of(from);
  if (src == nullptr || src->p == nullptr || src->g == nullptr) {
    EVP_PUSH(EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  DhKey* dst = dh_of(to);
  const bool fresh = dst == nullptr;
  if (fresh && (dst = dh_new()) == nullptr) return 0;
  BigNum* p = bignum_dup(src->p);
  // A missing q stays null, and the failure test below tells that apart from a failed duplicate of
  // a present q.
  BigNum* q = src->q != nullptr ? bignum_dup(src->q) : nullptr;
  BigNum* g = bignum_dup(src->g);
  if (p == nullptr || g == nullptr || (src->q != nullptr && q == nullptr) ||
      !dh_set_group(dst, p, q, g)) {
    bignum_free(p);
    bignum_free(q);
    bignum_free(g);
    if (fresh) dh_free(dst);
    return 0;
  }
  if (fresh) to->key = dst;
  return 1;
}

// Returns -2 when either side lacks p or g, so callers can tell "cannot compare" from "differ"
// (0); otherwise 1 when p and g match.
int dh_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DhKey* x = dh_of(a);
  const DhKey* y = dh_of(b);
  if (x == nullptr || y == nullptr || x->p == nullptr || x->g == nullptr || y->p == nullptr ||
      y->g == nullptr)
    return -2;
  return BN_cmp(x->p, y->p) == 0 && BN_cmp(x->g, y->g) == 0;
}
int dh_key_bits(const EVP_PKEY* key) { return static_cast<int>(dh_bits(dh_of(key))); }

KeyMethod make_key_method() {
  KeyMethod m{};
  m.type_id = EVP_PKEY_DH;
  std::memcpy(m.oid, kDhOid, sizeof(kDhOid));
  m.oid_len = sizeof(kDhOid);
  m.short_name = "DH";
  m.description = "Karvel PKCS#3 DH method";
  m.decode_public = dh_decode_public;
  m.encode_public = dh_encode_public;
  m.compare_public = dh_compare_public;
  m.output_size = dh_output_size;
  m.key_bits = dh_key_bits;
  m.parameters_missing = dh_parameters_missing;
  m.copy_parameters = dh_copy_parameters;
  m.compare_parameters = dh_compare_parameters;
  m.free_key = pkey_hooks::free_key<DhKey, dh_free>;
  return m;
}

// ---- Context hooks ------------------------------------------------------------------------------

struct DhCtxData {
  // Nonzero selects the padded shared secret in ctx_derive.
  int pad;
  // Prime size in bits for paramgen; ctx_ctrl refuses values under 256.
  int prime_len;
  // Generator for paramgen; ctx_ctrl refuses values under 2.
  int generator;
};

// The zeroed allocation is overwritten at once with the defaults: unpadded secret, 2048-bit prime,
// generator 2.
int ctx_init(PKeyCtx* ctx) {
  auto* d = static_cast<DhCtxData*>(mem_zalloc(sizeof(DhCtxData)));
  if (d == nullptr) return 0;
  *d = DhCtxData{0, 2048, 2};
  ctx->data = d;
  return 1;
}
// The copy keeps the padding choice only; generation settings return to their defaults.
int ctx_copy(PKeyCtx* dst, PKeyCtx* src) {
  if (!ctx_init(dst)) return 0;
  static_cast<DhCtxData*>(dst->data)->pad = static_cast<const DhCtxData*>(src->data)->pad;
  return 1;
}

// The empty record is attached to out before generation, so out owns it even when dh_generate_key
// fails. The group and private length come from the context's key when there is one; with no
// context key, nothing is copied before generation.
int ctx_keygen(PKeyCtx* ctx, EVP_PKEY* out) {
  DhKey* dh = dh_new();
  if (dh == nullptr) return 0;
  if (!evp_pkey_set_type(out, EVP_PKEY_DH)) {
    dh_free(dh);
    return 0;
  }
  out->key = dh;
  if (const DhKey* params = dh_of(ctx->pkey)) {
    pkey_hooks::copy_group(dh, params);
    dh->priv_length = params->priv_length;
  }
  return dh_generate_key(dh);
}

// New domain parameters: a safe prime of prime_len bits with the chosen generator.
int ctx_paramgen(PKeyCtx* ctx, EVP_PKEY* out) {
  const auto* d = static_cast<const DhCtxData*>(ctx->data);
  DhKey* dh = dh_new();
  if (dh == nullptr) return 0;
  // Stack storage that pkey_ctx_gencb fills to adapt the context's progress callback; it lives
  // only for this call.
  BnGencb storage;
  if (!dh_generate_parameters(dh, d->prime_len, d->generator, pkey_ctx_gencb(ctx, &storage)) ||
      !pkey_assign_dh(out, dh)) {
    dh_free(dh);
    return 0;
  }
  return 1;
}

// The peer needs only its public value. The context's own private value is used by the compute
// functions.
int ctx_derive(PKeyCtx* ctx, uint8_t* out, size_t* out_len) {
  DhKey* dh = dh_of(ctx->pkey);
  const DhKey* peer = dh_of(ctx->peer_key);
  if (dh == nullptr || peer == nullptr || peer->pub_key == nullptr) {
    EVP_PUSH(EVP_R_KEYS_NOT_SET);
    return 0;
  }
  // A non-negative result ends the call with that value, either after reporting the size or after
  // refusing a short buffer; only a negative result goes on to compute.
  if (const int done = pkey_hooks::size_query_or_room(out, out_len, dh_size(dh)); done >= 0)
    return done;
  // The unpadded secret can be shorter than dh_size, so *out_len is set from the returned count
  // and not from the buffer size.
  const int n = static_cast<const DhCtxData*>(ctx->data)->pad != 0
                    ? dh_compute_shared_padded(out, peer->pub_key, dh)
                    : dh_compute_shared(out, peer->pub_key, dh);
  if (n < 0) return 0;
  *out_len = static_cast<size_t>(n);
  return 1;
}

// The peer-key command is accepted without action, because ctx_derive checks the peer key itself.
// A value out of range returns -2 and leaves the setting unchanged.
int ctx_ctrl(PKeyCtx* ctx, int command, int p1, void*) {
  auto* d = static_cast<DhCtxData*>(ctx->data);
  switch (command) {
    case EVP_PKEY_CTRL_PEER_KEY:
      return 1;
    case EVP_PKEY_CTRL_DH_PAD:
      d->pad = p1;
      return 1;
    case EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN:
      if (p1 < 256) return -2;
      d->prime_len = p1;
      return 1;
    case EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR:
      if (p1 < 2) return -2;
      d->generator = p1;
      return 1;
    default:
      EVP_PUSH(EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// Maps a text setting to its numbered control and to the operation it belongs to. The value is
// parsed before the name is matched, so a bad number under an unknown name returns 0, while a good
// number under an unknown name returns -2.
int ctx_ctrl_str(PKeyCtx* ctx, const char* name, const char* value) {
  struct Entry {
    const char* name;
    int op;
    int command;
  };
  static const Entry kEntries[] = {
      {"dh_paramgen_prime_len", EVP_PKEY_OP_PARAMGEN, EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN},
      {"dh_paramgen_generator", EVP_PKEY_OP_PARAMGEN, EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR},
      {"dh_pad", EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_DH_PAD},
  };
  // Every DH control takes a number: the value is read before the name is looked up.
  int v;
  if (!pkey_hooks::ctrl_decimal(value, &v)) return 0;
  for (const Entry& e : kEntries) {
    if (std::strcmp(name, e.name) == 0)
      return pkey_ctx_ctrl(ctx, EVP_PKEY_DH, e.op, e.command, v, nullptr);
  }
  return -2;
}

PKeyCtxMethod make_ctx_method() {
  PKeyCtxMethod m{};
  m.type_id = EVP_PKEY_DH;
  m.init = ctx_init;
  m.copy = ctx_copy;
  m.cleanup = pkey_hooks::free_ctx_data;
  m.keygen = ctx_keygen;
  m.derive = ctx_derive;
  m.paramgen = ctx_paramgen;
  m.ctrl = ctx_ctrl;
  m.ctrl_str = ctx_ctrl_str;
  return m;
}

}  // namespace

// The function-local static is built on the first call and shared afterwards; C++ runs that
// initialisation once, even when first calls race.
const KeyMethod* dh_key_method() {
  static const KeyMethod kMethod = make_key_method();
  return &kMethod;
}

const PKeyCtxMethod* dh_pkey_ctx_method() {
  static const PKeyCtxMethod kMethod = make_ctx_method();
  return &kMethod;
}

}  // namespace crypto

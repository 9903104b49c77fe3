// DSA (type 116) in the framework: SubjectPublicKeyInfo and PKCS #8 codecs over the DSA key
// record, and the operation hooks (key generation from the parameters of the context's key,
// signing and verification of digests, controls).

#include <cstring>
#include <utility>

#include "crypto/bn/bn_codec.h"
#include "crypto/bn/prime.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/dsa/dsa.h"
#include "crypto/evp/evp.h"
#include "crypto/evp/pkey_hooks.h"

// Connects the DSA key record to the generic key framework with a key table and a context table,
// each built once. The key table reads and writes public keys as SubjectPublicKeyInfo and private
// keys as PKCS #8. Only the private INTEGER is stored, and decoding it recomputes the public
// value. The context table keeps a DsaCtxData for each context: nbits, qbits and pmd shape
// paramgen, and md, when set, fixes the digest length that sign and verify accept. Keygen copies
// the parameters from the context's key into the new key before generating.
#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

DsaKey* dsa_of(const EVP_PKEY* key) { return pkey_hooks::key_as<DsaKey>(key); }

// Parameters from the AlgorithmIdentifier, fully consumed.
DsaKey* parse_params(CBS* params) {
  DsaKey* key = dsa_parse_parameters(params);
  // Trailing bytes after the parameters reject the whole block instead of being ignored.
  if (key != nullptr && params->len != 0) {
    dsa_free(key);
    return nullptr;
  }
  return key;
}

// One non-negative INTEGER filling `bytes` exactly.
BigNum* parse_integer(CBS* bytes) {
  BigNum* v = bignum_new();
  if (v == nullptr) return nullptr;
  if (!bn_parse_asn1_unsigned(bytes, v) || bytes->len != 0) {
    bignum_free(v);
    return nullptr;
  }
  return v;
}

// The key INTEGER must fill the bit string exactly. No group check runs on the public value,
// unlike the DH decoder.
int dsa_decode_public(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
  DsaKey* dsa = parse_params(params);
  if (dsa == nullptr || (dsa->pub_key = parse_integer(key)) == nullptr) {
    dsa_free(dsa);
    EVP_PUSH(EVP_R_DECODE_ERR);
    return 0;
  }
  out->key = dsa;
  return 1;
}

// A PKCS #8 public-key field is refused outright. The private INTEGER must pass dsa_check_key, and
// dsa_compute_public must succeed, before the key is accepted.
int dsa_decode_private(EVP_PKEY* out, CBS*, CBS* params, CBS* octets, CBS* pubkey) {
  if (pubkey != nullptr) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return 0;
  }
  DsaKey* dsa = parse_params(params);
  if (dsa == nullptr || (dsa->priv_key = parse_integer(octets)) == nullptr || !dsa_check_key(dsa) ||
      !dsa_compute_public(dsa)) {
    dsa_free(dsa);
    EVP_PUSH(EVP_R_DECODE_ERR);
    return 0;
  }
  out->key = dsa;
  return 1;
}

// Object identifier content bytes without tag or length, used by both encoders and by the key
// table.
const uint8_t kDsaOid[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};

// The parameters go in the AlgorithmIdentifier only when `params` (the key has its whole group).
auto dsa_params(const DsaKey* dsa, bool params) {
  // With params false the lambda writes nothing and reports success, so only the OID goes out.
  return [dsa, params](CBB* alg) { return !params || dsa_marshal_parameters(alg, dsa); };
}

// A key missing p, q or g is still encoded, with its parameters left out; only a missing public
// value is an error.
int dsa_encode_public(CBB* out, const EVP_PKEY* key) {
  const DsaKey* dsa = dsa_of(key);
  const bool params = dsa != nullptr && dsa->p != nullptr && dsa->q != nullptr && dsa->g != nullptr;
  if (dsa == nullptr || dsa->pub_key == nullptr ||
      !pkey_hooks::write_integer_spki(out, kDsaOid, sizeof(kDsaOid), dsa_params(dsa, params),
                                      dsa->pub_key)) {
    EVP_PUSH(EVP_R_ENCODE_ERR);
    return 0;
  }
  return 1;
}

// Builds PKCS #8 by hand: a SEQUENCE holding version 0, the algorithm with parameters always
// requested, and an OCTET STRING wrapping the private INTEGER. No public key is written, which
// matches the decoder's refusal of one.
int dsa_encode_private(CBB* out, const EVP_PKEY* key) {
  const DsaKey* dsa = dsa_of(key);
  if (dsa == nullptr || dsa->priv_key == nullptr) {
    EVP_PUSH(EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  CBB info, octets;
  // The final cbb_flush on out completes the nested SEQUENCE and OCTET STRING into the caller's
  // buffer.
  if (!cbb_add_asn1(out, &info, CBS_ASN1_SEQUENCE) || !cbb_add_asn1_uint64(&info, 0) ||
      !pkey_hooks::write_algorithm(&info, kDsaOid, sizeof(kDsaOid), dsa_params(dsa, true)) ||
      !cbb_add_asn1(&info, &octets, CBS_ASN1_OCTETSTRING) ||
      !bn_marshal_asn1(&octets, dsa->priv_key) || !cbb_flush(out)) {
    EVP_PUSH(EVP_R_ENCODE_ERR);
    return 0;
  }
  return 1;
}

// Only the public values are compared and the parameters play no part; a missing value counts as
// "different" (0).
int dsa_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DsaKey* x = dsa_of(a);
  const DsaKey* y = dsa_of(b);
  return x != nullptr && y != nullptr && x->pub_key != nullptr && y->pub_key != nullptr &&
         BN_cmp(x->pub_key, y->pub_key) == 0;
}
size_t dsa_output_size(const EVP_PKEY* key) { return dsa_size(dsa_of(key)); }
// Bits in p, or 0 when there is no key or no p.
int dsa_key_bits(const EVP_PKEY* key) {
  const DsaKey* dsa = dsa_of(key);
  return dsa != nullptr && dsa->p != nullptr ? static_cast<int>(BN_num_bits(dsa->p)) : 0;
}

int dsa_parameters_missing(const EVP_PKEY* key) {
  const DsaKey* dsa = dsa_of(key);
  return dsa == nullptr || dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr;
}

// Each of p, q and g replaces the old one in turn; the first failed duplicate stops.
int dsa_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  const DsaKey* src = dsa_of(from);
  if (src == nullptr || src->p == nullptr || src->q == nullptr || src->g == nullptr) {
    EVP_PUSH(EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  DsaKey* dst = dsa_of(to);
  if (dst == nullptr) {
    if ((dst = dsa_new()) == nullptr) return 0;
    to->key = dst;
  }
  // Each old value is freed only after its replacement exists, so a failed duplicate leaves that
  // parameter untouched.
  for (auto [from_value, to_value] :
       {std::pair{src->p, &dst->p}, std::pair{src->q, &dst->q}, std::pair{src->g, &dst->g}}) {
    BigNum* copy = bignum_dup(from_value);
    if (copy == nullptr) return 0;
    bignum_free(*to_value);
    *to_value = copy;
  }
  return 1;
}

// Missing parameters on either side give 0, the same value as a mismatch, whereas the DH version
// returns -2 in that case.
int dsa_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DsaKey* x = dsa_of(a);
  const DsaKey* y = dsa_of(b);
  if (dsa_parameters_missing(a) || dsa_parameters_missing(b)) return 0;
  return BN_cmp(x->p, y->p) == 0 && BN_cmp(x->q, y->q) == 0 && BN_cmp(x->g, y->g) == 0;
}

KeyMethod make_key_method() {
  KeyMethod m{};
  m.type_id = EVP_PKEY_DSA;
  std::memcpy(m.oid, kDsaOid, sizeof(kDsaOid));
  m.oid_len = sizeof(kDsaOid);
  m.short_name = "DSA";
  m.description = "Karvel DSA method";
  m.decode_public = dsa_decode_public;
  m.encode_public = dsa_encode_public;
  m.compare_public = dsa_compare_public;
  m.decode_private = dsa_decode_private;
  m.encode_private = dsa_encode_private;
  m.output_size = dsa_output_size;
  m.key_bits = dsa_key_bits;
  m.parameters_missing = dsa_parameters_missing;
  m.copy_parameters = dsa_copy_parameters;
  m.compare_parameters = dsa_compare_parameters;
  m.free_key = pkey_hooks::free_key<DsaKey, dsa_free>;
  return m;
}

// ---- Context hooks ------------------------------------------------------------------------------

struct DsaCtxData {
  // Prime size for paramgen; ctx_ctrl refuses values below 512.
  int nbits = 2048;
  // Used only to pick the paramgen digest when pmd is unset; ctx_ctrl accepts only 160, 224 or
  // 256.
  int qbits = 256;
  // Paramgen digest chosen explicitly; it overrides the choice from qbits.
  const DigestMethod* pmd = nullptr;
  // Signing digest; when set, sign and verify accept only input of exactly its output size.
  const DigestMethod* md = nullptr;
};

// The assignment replaces the zeroed block with the member defaults: 2048 and 256 bits, no
// digests.
int ctx_init(PKeyCtx* ctx) {
  auto* d = static_cast<DsaCtxData*>(mem_zalloc(sizeof(DsaCtxData)));
  if (d == nullptr) return 0;
  *d = DsaCtxData{};
  ctx->data = d;
  return 1;
}
// Unlike the DH copy, every setting carries over, both digest pointers included.
int ctx_copy(PKeyCtx* dst, PKeyCtx* src) {
  if (!ctx_init(dst)) return 0;
  *static_cast<DsaCtxData*>(dst->data) = *static_cast<const DsaCtxData*>(src->data);
  return 1;
}

// A new key with the parameters of the context's key.
int ctx_keygen(PKeyCtx* ctx, EVP_PKEY* out) {
  if (ctx->pkey == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  DsaKey* dsa = dsa_new();
  if (dsa == nullptr) return 0;
  // out holds the empty record first, so pkey_copy_parameters finds it through out and fills p, q
  // and g before dsa_generate_key runs; out keeps the record if either later step fails.
  if (!pkey_assign_dsa(out, dsa)) {
    dsa_free(dsa);
    return 0;
  }
  return pkey_copy_parameters(out, ctx->pkey) && dsa_generate_key(dsa);
}

// New domain parameters of nbits with the digest chosen, or the one that matches qbits.
int ctx_paramgen(PKeyCtx* ctx, EVP_PKEY* out) {
  const auto* d = static_cast<const DsaCtxData*>(ctx->data);
  if (d == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  const DigestMethod* md = d->pmd;
  // Example: qbits 224 with no pmd selects SHA-224; a qbits outside the three cases is refused
  // with an error.
  if (md == nullptr) {
    switch (d->qbits) {
      case 160:
        md = md_sha1();
        break;
      case 224:
        md = md_sha224();
        break;
      case 256:
        md = md_sha256();
        break;
      default:
        EVP_PUSH(EVP_R_INVALID_OPERATION);
        return 0;
    }
  }
  DsaKey* dsa = dsa_new();
  if (dsa == nullptr) return 0;
  // Stack storage that pkey_ctx_gencb fills to adapt the context's progress callback for this call
  // only.
  BnGencb storage;
  if (!dsa_generate_parameters(dsa, static_cast<unsigned>(d->nbits), md, nullptr, 0, nullptr,
                               nullptr, pkey_ctx_gencb(ctx, &storage)) ||
      !pkey_assign_dsa(out, dsa)) {
    dsa_free(dsa);
    return 0;
  }
  return 1;
}

// A null sig or a short buffer is settled against dsa_size before any signing. The digest is
// signed as given, and md only checks its length: with SHA-256 set, a 31-byte input is refused.
int ctx_sign(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest, size_t len) {
  DsaKey* dsa = dsa_of(ctx->pkey);
  const auto* d = static_cast<const DsaCtxData*>(ctx->data);
  if (dsa == nullptr || d == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (const int done = pkey_hooks::size_query_or_room(sig, sig_len, dsa_size(dsa)); done >= 0)
    return done;
  if (d->md != nullptr && len != d->md->md_size) {
    EVP_PUSH(EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  DsaSig* s = dsa_sign(digest, len, dsa);
  if (s == nullptr) return 0;
  CBB cbb;
  // The fixed CBB writes the DER signature straight into the caller's buffer and stops at *sig_len
  // bytes; on success *sig_len becomes the length written.
  int ok = cbb_init_fixed(&cbb, sig, *sig_len) && dsa_sig_marshal(&cbb, s);
  if (ok) *sig_len = cbb_len(&cbb);
  cbb_cleanup(&cbb);
  dsa_sig_free(s);
  return ok;
}

// The signature must parse with no trailing bytes, and only a dsa_verify result of exactly 1
// counts. Malformed input and verify errors both return 0.
int ctx_verify(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
               size_t len) {
  DsaKey* dsa = dsa_of(ctx->pkey);
  const auto* d = static_cast<const DsaCtxData*>(ctx->data);
  if (dsa == nullptr || d == nullptr || digest == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (d->md != nullptr && len != d->md->md_size) {
    EVP_PUSH(EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  CBS cbs;
  cbs_init(&cbs, sig, sig_len);
  DsaSig* s = dsa_sig_parse(&cbs);
  const int ok = s != nullptr && cbs.len == 0 && dsa_verify(digest, len, s, dsa) == 1;
  dsa_sig_free(s);
  return ok;
}

// Digest ids accepted for signing; the MD control refuses any other.
bool signing_digest(const DigestMethod* md) {
  switch (md->id) {
    case 64:   // SHA-1
    case 675:  // SHA-224
    case 672:  // SHA-256
    case 673:  // SHA-384
    case 674:  // SHA-512
    case 965:  // SHA3-224
    case 966:
    case 967:
    case 968:
      return true;
    default:
      return false;
  }
}

// The digest controls store the pointer passed in p2, not a copy. Numbers out of range return -2
// with no error entry, and a peer key is refused with -2 because the context table has no derive
// hook.
int ctx_ctrl(PKeyCtx* ctx, int command, int p1, void* p2) {
  auto* d = static_cast<DsaCtxData*>(ctx->data);
  switch (command) {
    case EVP_PKEY_CTRL_MD: {
      const auto* md = static_cast<const DigestMethod*>(p2);
      if (md == nullptr) return 0;
      if (!signing_digest(md)) {
        EVP_PUSH(EVP_R_INVALID_DIGEST_TYPE);
        return 0;
      }
      d->md = md;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_MD:
      if (p2 == nullptr) return 0;
      *static_cast<const DigestMethod**>(p2) = d->md;
      return 1;
    case EVP_PKEY_CTRL_PEER_KEY:
      EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return -2;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_BITS:
      if (p1 < 512) return -2;
      d->nbits = p1;
      return 1;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS:
      if (p1 != 160 && p1 != 224 && p1 != 256) return -2;
      d->qbits = p1;
      return 1;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_MD: {
      const auto* md = static_cast<const DigestMethod*>(p2);
      if (md == nullptr) return 0;
      // Limited to the three ids that ctx_paramgen can also pick from qbits.
      if (md->id != 64 && md->id != 672 && md->id != 675) {
        EVP_PUSH(EVP_R_INVALID_DIGEST_TYPE);
        return 0;
      }
      d->pmd = md;
      return 1;
    }
    default:
      EVP_PUSH(EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// Turns text settings into paramgen controls: a digest name is looked up first and numbers are
// parsed as decimals. The final comparison folds the result to 1 or 0, so a -2 for an out-of-range
// number reaches the caller as 0, while an unknown name still returns -2.
int ctx_ctrl_str(PKeyCtx* ctx, const char* name, const char* value) {
  int command;
  int number = 0;
  void* pointer = nullptr;
  if (std::strcmp(name, "dsa_paramgen_md") == 0) {
    const DigestMethod* md = value == nullptr ? nullptr : digest_by_name(value);
    if (md == nullptr) {
      EVP_PUSH(EVP_R_INVALID_DIGEST_TYPE);
      return 0;
    }
    command = EVP_PKEY_CTRL_DSA_PARAMGEN_MD;
    pointer = const_cast<DigestMethod*>(md);
  } else if (std::strcmp(name, "dsa_paramgen_bits") == 0 ||
             std::strcmp(name, "dsa_paramgen_q_bits") == 0) {
    if (!pkey_hooks::ctrl_decimal(value, &number)) return 0;
    command = std::strcmp(name, "dsa_paramgen_bits") == 0 ? EVP_PKEY_CTRL_DSA_PARAMGEN_BITS
                                                          : EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS;
  } else {
    return -2;
  }
  return pkey_ctx_ctrl(ctx, EVP_PKEY_DSA, EVP_PKEY_OP_PARAMGEN, command, number, pointer) == 1;
}

PKeyCtxMethod make_ctx_method() {
  PKeyCtxMethod m{};
  m.type_id = EVP_PKEY_DSA;
  m.init = ctx_init;
  m.copy = ctx_copy;
  m.cleanup = pkey_hooks::free_ctx_data;
  m.keygen = ctx_keygen;
  m.sign = ctx_sign;
  m.verify = ctx_verify;
  m.paramgen = ctx_paramgen;
  m.ctrl = ctx_ctrl;
  m.ctrl_str = ctx_ctrl_str;
  return m;
}

}  // namespace

const KeyMethod* dsa_key_method() {
  static const KeyMethod kMethod = make_key_method();
  return &kMethod;
}

const PKeyCtxMethod* dsa_pkey_ctx_method() {
  static const PKeyCtxMethod kMethod = make_ctx_method();
  return &kMethod;
}

}  // namespace crypto

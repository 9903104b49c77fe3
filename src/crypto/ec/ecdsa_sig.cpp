// The big-number ECDSA signature object: r and s as owned numbers, its DER reader and writer, and
// signing and verification over it. The arithmetic is the fixed-width code's; this layer only
// converts between the two forms.
#include <cstring>

#include "crypto/bn/bignum.h"
#include "crypto/bn/bn_codec.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/ec/ec.h"

namespace crypto {

namespace {

// Returns 0 so callers can return the call directly.
int push_ecdsa(int reason) {
  CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, reason);
  return 0;
}

// 0 < v < n: the order's width of big-endian bytes. A value at or above n, or negative, records
// INVALID_SCALAR of the curve code first; every refusal ends in BAD_SIGNATURE.
bool signature_value(const EcGroup* g, const BigNum* v, uint8_t* out) {
  // Zero skips this branch; negative values or values at or above n record kInvalidScalar here.
  if (!BN_is_zero(v) && (BN_is_negative(v) || BN_ucmp(v, &g->order->N) >= 0)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidScalar);
    return false;
  }
  // Zero is refused without a curve-code error; the caller then records BAD_SIGNATURE.
  if (BN_is_zero(v)) return false;
  return bn_to_be_bytes_padded(out, g->order_bytes, v) != 0;
}

}  // namespace

EcdsaSig* ecdsa_sig_new() {
  // Zeroed allocation, so r and s are null if the later allocations fail; on any failure the
  // object is released through ecdsa_sig_free.
  auto* sig = static_cast<EcdsaSig*>(mem_zalloc(sizeof(EcdsaSig)));
  if (sig == nullptr) return nullptr;
  sig->r = bignum_new();
  sig->s = bignum_new();
  if (sig->r == nullptr || sig->s == nullptr) {
    ecdsa_sig_free(sig);
    return nullptr;
  }
  return sig;
}

void ecdsa_sig_free(EcdsaSig* sig) {
  if (sig == nullptr) return;
  bignum_free(sig->r);
  bignum_free(sig->s);
  mem_free(sig);
}

const BigNum* ecdsa_sig_get0_r(const EcdsaSig* sig) { return sig->r; }
const BigNum* ecdsa_sig_get0_s(const EcdsaSig* sig) { return sig->s; }

void ecdsa_sig_get0(const EcdsaSig* sig, const BigNum** r, const BigNum** s) {
  if (r != nullptr) *r = sig->r;
  if (s != nullptr) *s = sig->s;
}

// Takes ownership of r and s and frees the previous pair; if either is null nothing changes and
// the caller keeps both.
int ecdsa_sig_set_rs(EcdsaSig* sig, BigNum* r, BigNum* s) {
  if (r == nullptr || s == nullptr) return 0;
  bignum_free(sig->r);
  bignum_free(sig->s);
  sig->r = r;
  sig->s = s;
  return 1;
}

// Consumes exactly one SEQUENCE from in and leaves any following bytes there; extra elements
// inside it are rejected.
EcdsaSig* ecdsa_sig_parse(CBS* in) {
  EcdsaSig* sig = ecdsa_sig_new();
  if (sig == nullptr) return nullptr;
  CBS seq;
  if (!cbs_get_asn1(in, &seq, CBS_ASN1_SEQUENCE) || !bn_parse_asn1_unsigned(&seq, sig->r) ||
      !bn_parse_asn1_unsigned(&seq, sig->s) || seq.len != 0) {
    push_ecdsa(ecdsa_reason::kBadSignature);
    ecdsa_sig_free(sig);
    return nullptr;
  }
  return sig;
}

EcdsaSig* ecdsa_sig_from_der(const uint8_t* der, size_t der_len) {
  CBS in;
  cbs_init(&in, der, der_len);
  EcdsaSig* sig = ecdsa_sig_parse(&in);
  if (sig == nullptr) return nullptr;
  // Unlike ecdsa_sig_parse, bytes after the SEQUENCE are an error here.
  if (in.len != 0) {
    push_ecdsa(ecdsa_reason::kBadSignature);
    ecdsa_sig_free(sig);
    return nullptr;
  }
  return sig;
}

int ecdsa_sig_marshal(CBB* out, const EcdsaSig* sig) {
  CBB seq;
  if (!cbb_add_asn1(out, &seq, CBS_ASN1_SEQUENCE) || !bn_marshal_asn1(&seq, sig->r) ||
      !bn_marshal_asn1(&seq, sig->s) || !cbb_flush(out)) {
    return push_ecdsa(ecdsa_reason::kEncodeError);
  }
  return 1;
}

int ecdsa_sig_to_der(uint8_t** out, size_t* out_len, const EcdsaSig* sig) {
  CBB cbb;
  // cbb_finish hands the buffer to *out; on any failure cbb_cleanup releases what was built.
  if (!cbb_init(&cbb, 0) || !ecdsa_sig_marshal(&cbb, sig) || !cbb_finish(&cbb, out, out_len)) {
    cbb_cleanup(&cbb);
    return push_ecdsa(ecdsa_reason::kEncodeError);
  }
  return 1;
}

EcdsaSig* ecdsa_sign_digest(const uint8_t* digest, size_t digest_len, const EcKey* key) {
  EcdsaSignature fixed;
  // Signing runs on the fixed-width path; r and s are then copied into fresh big numbers.
  if (!ecdsa_sign_digest(key, digest, digest_len, &fixed)) return nullptr;
  EcdsaSig* sig = ecdsa_sig_new();
  if (sig == nullptr || bn_from_be_bytes(fixed.r, fixed.len, sig->r) == nullptr ||
      bn_from_be_bytes(fixed.s, fixed.len, sig->s) == nullptr) {
    ecdsa_sig_free(sig);
    return nullptr;
  }
  return sig;
}

int ecdsa_verify_digest(const uint8_t* digest, size_t digest_len, const EcdsaSig* sig,
                        const EcKey* key) {
  if (key == nullptr || key->group == nullptr || !key->has_public || sig == nullptr) {
    return push_ecdsa(ecdsa_reason::kMissingParameters);
  }
  const EcGroup* g = key->group;
  EcdsaSignature fixed;
  // Both values are written at the order's width, so fixed.len is set before conversion.
  fixed.len = g->order_bytes;
  // Negative, zero or out-of-range values are refused before the fixed-width verifier runs.
  if (!signature_value(g, sig->r, fixed.r) || !signature_value(g, sig->s, fixed.s)) {
    return push_ecdsa(ecdsa_reason::kBadSignature);
  }
  return ecdsa_verify_digest(key, digest, digest_len, &fixed);
}

}  // namespace crypto

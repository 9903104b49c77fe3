// SubjectPublicKeyInfo and PrivateKeyInfo (PKCS #8) through the key methods' codec hooks.

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/obj.h"
#include "crypto/evp/evp.h"

// Every failure in this file is reported by pushing one of these EVP reason codes onto the error
// queue before returning null or 0.
#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

// The key-method table's entries in their order, compared on every byte; then the object table's
// aliases of those types (RSA under 2.5.8.1.1 and RSAES-OAEP; the lattice parameter sets).
const KeyMethod* method_by_oid(const CBS& oid) {
  // A type matches only if its registered OID has the same length and the same bytes, so a prefix
  // of a longer OID never matches. Types with no registered method are skipped, and the first
  // exact match is returned.
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_EC, EVP_PKEY_DSA, EVP_PKEY_ED25519,
                   EVP_PKEY_X25519, EVP_PKEY_PQDSA, EVP_PKEY_KEM, EVP_PKEY_HMAC, EVP_PKEY_DH,
                   EVP_PKEY_ED25519PH}) {
    const KeyMethod* m = key_method_find(type);
    if (m != nullptr && m->oid_len == oid.len && cbs_mem_equal(&oid, m->oid, m->oid_len)) return m;
  }
  // The object table is consulted only when no method's own OID matched. Any NID not listed here
  // gives null, which the parse functions report as an unsupported algorithm.
  switch (oid_bytes_to_nid(oid.data, oid.len)) {
    case NID_rsa:
    case NID_rsaesOaep:
      return key_method_find(EVP_PKEY_RSA);
    case NID_MLDSA44:
    case NID_MLDSA65:
    case NID_MLDSA87:
    case NID_MLKEM512:
    case NID_MLKEM768:
    case NID_MLKEM1024:
      // The lattice NIDs are resolved by passing the raw OID bytes back to pq_key_method_for_oid,
      // instead of mapping them to one fixed type.
      return pq_key_method_for_oid(oid.data, oid.len);
    default:
      return nullptr;
  }
}

// AlgorithmIdentifier: the OID and the parameters (the rest of the sequence).
bool parse_algorithm(CBS* cbs, CBS* oid, CBS* params) {
  CBS alg;
  // On success `cbs` has advanced past the whole AlgorithmIdentifier. `params` may be empty and is
  // not checked here, so each structured decode hook must validate its own parameters.
  if (!cbs_get_asn1(cbs, &alg, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&alg, oid, CBS_ASN1_OBJECT)) {
    return false;
  }
  *params = alg;
  return true;
}

// A new key object bound to `method` with no key yet.
EVP_PKEY* bound_object(const KeyMethod* method) {
  EVP_PKEY* key = pkey_new();
  // If the type cannot be set, the fresh object is freed. The caller therefore gets either null or
  // a typed object with no key attached.
  if (key != nullptr && !evp_pkey_set_type(key, method->type_id)) {
    pkey_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace

// Reads one SubjectPublicKeyInfo from the front of `cbs` and advances it past that element only,
// so any following data stays in `cbs` for the caller.
EVP_PKEY* pkey_parse_public_key(CBS* cbs) {
  CBS element, spki, oid, params, bits;
  // The whole structure is read first; then the algorithm is looked up; then the key bits.
  if (!cbs_get_asn1_element(cbs, &element, CBS_ASN1_SEQUENCE)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  // `element` is kept whole, tag and length included, because the DER hooks decode it themselves.
  // Only the copy `outer` is consumed by the structure checks.
  CBS outer = element;
  if (!cbs_get_asn1(&outer, &spki, CBS_ASN1_SEQUENCE) || !parse_algorithm(&spki, &oid, &params) ||
      !cbs_get_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || spki.len != 0) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  const KeyMethod* method = method_by_oid(oid);
  // An unknown OID and a method with neither public decoder both give UNSUPPORTED_ALGORITHM_EVP
  // rather than a decode error.
  if (method == nullptr ||
      (method->decode_public == nullptr && method->decode_public_der == nullptr)) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    return nullptr;
  }
  uint8_t unused = 0;
  // The first content byte of a BIT STRING is its count of unused trailing bits, which must be
  // zero here. An empty string also fails. For content 00 AB CD, `unused` is 0 and `bits` then
  // holds AB CD.
  if (!cbs_get_u8(&bits, &unused) || unused != 0) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  EVP_PKEY* key = bound_object(method);
  if (key == nullptr) return nullptr;
  // The curve types read the whole element themselves.
  const int ok = method->decode_public_der != nullptr
                     ? method->decode_public_der(key, element.data, element.len)
                     : method->decode_public(key, &oid, &params, &bits);
  if (!ok) {
    pkey_free(key);
    return nullptr;
  }
  return key;
}

int pkey_marshal_public_key(CBB* cbb, const EVP_PKEY* key) {
  if (key->key_method == nullptr || key->key_method->encode_public == nullptr) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    return 0;
  }
  return key->key_method->encode_public(cbb, key);
}

// Reads one PrivateKeyInfo from the front of `cbs`, the same way the public parser does, and
// leaves any trailing data in `cbs`.
EVP_PKEY* pkey_parse_private_key(CBS* cbs) {
  CBS element, info, oid, params, octets;
  uint64_t version = 0;
  if (!cbs_get_asn1_element(cbs, &element, CBS_ASN1_SEQUENCE)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  CBS outer = element;
  // Versions 0 and 1 are both accepted and any larger version is rejected. For example, version 2
  // is a decode error even when the rest of the structure is valid.
  if (!cbs_get_asn1(&outer, &info, CBS_ASN1_SEQUENCE) || !cbs_get_asn1_uint64(&info, &version) ||
      version > 1 || !parse_algorithm(&info, &oid, &params) ||
      !cbs_get_asn1(&info, &octets, CBS_ASN1_OCTETSTRING)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  const KeyMethod* method = method_by_oid(oid);
  if (method == nullptr ||
      (method->decode_private == nullptr && method->decode_private_der == nullptr)) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    return nullptr;
  }
  // Optional [0] attributes are skipped unread; the [1] public key belongs to version 1 only.
  int present = 0;
  CBS attrs, pub;
  CBS* pub_ptr = nullptr;
  // Both optional reads share `present`, so afterwards it reflects only the [1] field. A [0] block
  // is allowed under either version. If [1] appears before [0], the [0] read finds nothing, and
  // the leftover [0] makes `info.len` nonzero, which fails.
  if (!cbs_get_optional_asn1(&info, &attrs, &present,
                             CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0) ||
      !cbs_get_optional_asn1(&info, &pub, &present, CBS_ASN1_CONTEXT_SPECIFIC | 1) ||
      (present && version != 1) || info.len != 0) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  // With no embedded public key, `pub_ptr` stays null and the structured hook receives null for
  // it.
  if (present) pub_ptr = &pub;
  EVP_PKEY* key = bound_object(method);
  if (key == nullptr) return nullptr;
  // DER hooks receive the whole element and must read any public key themselves. `octets` and
  // `pub_ptr` reach only the structured hook.
  const int ok = method->decode_private_der != nullptr
                     ? method->decode_private_der(key, element.data, element.len)
                     : method->decode_private(key, &oid, &params, &octets, pub_ptr);
  if (!ok) {
    pkey_free(key);
    return nullptr;
  }
  return key;
}

int pkey_marshal_private_key(CBB* cbb, const EVP_PKEY* key) {
  if (key->key_method == nullptr || key->key_method->encode_private == nullptr) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    return 0;
  }
  return key->key_method->encode_private(cbb, key);
}

// This hook is separate from plain private marshalling. Of the curve tables, only the X25519 and
// Ed25519 methods fill it; every other method fails here with an unsupported-algorithm error.
int pkey_marshal_private_key_with_public(CBB* cbb, const EVP_PKEY* key) {
  if (key->key_method == nullptr || key->key_method->encode_private_with_public == nullptr) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    return 0;
  }
  return key->key_method->encode_private_with_public(cbb, key);
}

// Unlike the marshal functions, this accepts a null key and reports a key-type error for it.
// Otherwise `out` and `out_len` are passed straight to the method's hook.
int pkey_get_private_seed(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  if (key == nullptr || key->key_method == nullptr ||
      key->key_method->get_private_seed == nullptr) {
    EVP_PUSH(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return key->key_method->get_private_seed(key, out, out_len);
}

}  // namespace crypto

// SubjectPublicKeyInfo and PrivateKeyInfo (PKCS #8) through the key methods' codec hooks.

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/evp/evp.h"

#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

const KeyMethod* method_by_oid(const CBS& oid) {
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_EC, EVP_PKEY_ED25519, EVP_PKEY_X25519,
                   EVP_PKEY_DSA, EVP_PKEY_DH}) {
    const KeyMethod* m = key_method_find(type);
    if (m != nullptr && m->oid_len == oid.len && cbs_mem_equal(&oid, m->oid, m->oid_len)) return m;
  }
  // The lattice types have one OID per parameter set.
  return pq_key_method_for_oid(oid.data, oid.len);
}

// AlgorithmIdentifier: returns the method; *oid and *params receive the pieces.
const KeyMethod* parse_algorithm(CBS* cbs, CBS* oid, CBS* params) {
  CBS alg;
  if (!cbs_get_asn1(cbs, &alg, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&alg, oid, CBS_ASN1_OBJECT)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  const KeyMethod* m = method_by_oid(*oid);
  if (m == nullptr) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    return nullptr;
  }
  *params = alg;
  return m;
}

}  // namespace

EVP_PKEY* pkey_parse_public_key(CBS* cbs) {
  CBS element, spki, oid, params, bits;
  uint8_t unused = 0;
  if (!cbs_get_asn1_element(cbs, &element, CBS_ASN1_SEQUENCE)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  CBS outer = element;
  if (!cbs_get_asn1(&outer, &spki, CBS_ASN1_SEQUENCE)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  const KeyMethod* method = parse_algorithm(&spki, &oid, &params);
  if (method == nullptr) return nullptr;
  if (method->decode_public_der != nullptr) {
    EVP_PKEY* key = pkey_new();
    if (key == nullptr) return nullptr;
    if (!evp_pkey_set_type(key, method->type_id) ||
        !method->decode_public_der(key, element.data, element.len)) {
      pkey_free(key);
      return nullptr;
    }
    return key;
  }
  if (!cbs_get_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || spki.len != 0 ||
      !cbs_get_u8(&bits, &unused) || unused != 0) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  if (method->decode_public == nullptr) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM_EVP);
    return nullptr;
  }
  EVP_PKEY* key = pkey_new();
  if (key == nullptr) return nullptr;
  if (!evp_pkey_set_type(key, method->type_id) ||
      !method->decode_public(key, &oid, &params, &bits)) {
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

EVP_PKEY* pkey_parse_private_key(CBS* cbs) {
  CBS element, info, oid, params, octets;
  uint64_t version = 0;
  if (!cbs_get_asn1_element(cbs, &element, CBS_ASN1_SEQUENCE)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  CBS outer = element;
  if (!cbs_get_asn1(&outer, &info, CBS_ASN1_SEQUENCE) || !cbs_get_asn1_uint64(&info, &version) ||
      version > 1) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  const KeyMethod* method = parse_algorithm(&info, &oid, &params);
  if (method == nullptr) return nullptr;
  if (method->decode_private_der != nullptr) {
    EVP_PKEY* key = pkey_new();
    if (key == nullptr) return nullptr;
    if (!evp_pkey_set_type(key, method->type_id) ||
        !method->decode_private_der(key, element.data, element.len)) {
      pkey_free(key);
      return nullptr;
    }
    return key;
  }
  if (!cbs_get_asn1(&info, &octets, CBS_ASN1_OCTETSTRING)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  // Optional [0] attributes are skipped; version 1 may carry the [1] public key.
  int present = 0;
  CBS attrs, pub_wrapped, pub;
  if (!cbs_get_optional_asn1(&info, &attrs, &present,
                             CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  CBS* pub_ptr = nullptr;
  if (version == 1) {
    if (!cbs_get_optional_asn1(&info, &pub_wrapped, &present, CBS_ASN1_CONTEXT_SPECIFIC | 1)) {
      EVP_PUSH(EVP_R_DECODE_ERR);
      return nullptr;
    }
    if (present) {
      pub = pub_wrapped;
      pub_ptr = &pub;
    }
  }
  if (info.len != 0 || method->decode_private == nullptr) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return nullptr;
  }
  EVP_PKEY* key = pkey_new();
  if (key == nullptr) return nullptr;
  if (!evp_pkey_set_type(key, method->type_id) ||
      !method->decode_private(key, &oid, &params, &octets, pub_ptr)) {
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

}  // namespace crypto

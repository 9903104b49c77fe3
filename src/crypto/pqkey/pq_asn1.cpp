// SubjectPublicKeyInfo and PrivateKeyInfo forms of ML-KEM and ML-DSA keys, the raw getters, key
// comparison and release. The parameter set travels as the AlgorithmIdentifier's OBJECT
// IDENTIFIER, with no parameters field at all.

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/core/obj.h"
#include "crypto/pqkey/pq_key.h"

namespace crypto {

namespace {

// Pushes an error against this file. ASN1_ERR reports under the EVP library and COMMON_ERR under
// the common library, in both cases with the line of expansion.
void put(int lib, int reason, unsigned line) noexcept {
  error_queue_push(lib, reason, "crypto/pqkey/pq_asn1.cpp", line);
}
#define ASN1_ERR(reason) put(ERR_LIB_EVP, (reason), __LINE__)
#define COMMON_ERR(reason) put(ERR_LIB_CRYPTO, (reason), __LINE__)

// Context-specific tag [0] with the constructed bit clear. The seed form of a private key is
// written and recognised under this tag.
constexpr std::uint32_t kTagSeed = CBS_ASN1_CONTEXT_SPECIFIC | 0;

// The fields both key objects share, read through the key's own type.
struct View {
  int id = 0;
  const std::uint8_t* oid = nullptr;
  std::size_t public_len = 0;
  const std::uint8_t* public_key = nullptr;
};
// Fills `v` from either key type. Returns false for a null record, an empty record, an unknown
// type or an unbound key object. Callers report false as NO_PARAMETERS_SET or -2. `public_key` may
// still be null for a bound but empty key.
bool view(const PqPkey* p, View* v) noexcept {
  if (p == nullptr || p->key == nullptr) return false;
  if (p->type == kPkeyKem) {
    const auto* k = static_cast<const KemKey*>(p->key);
    if (k->algorithm == nullptr) return false;
    *v = {k->algorithm->id, k->algorithm->oid, k->algorithm->public_key_len, k->public_key};
    return true;
  }
  if (p->type == kPkeyPqdsa) {
    const auto* k = static_cast<const PqdsaKey*>(p->key);
    if (k->algorithm == nullptr) return false;
    *v = {k->algorithm->id, k->algorithm->oid, k->algorithm->public_key_len, k->public_key};
    return true;
  }
  return false;
}

// The result goes straight into the set_params_from_id calls, so an unknown OID surfaces there as
// a decode error.
int nid_of(const CBS* oid) noexcept { return oid_bytes_to_nid(oid->data, oid->len); }

// Writes an AlgorithmIdentifier holding only the OBJECT IDENTIFIER, with no parameters field,
// which is what the decoders require. cbb_flush commits the nested children into `out`.
int write_algorithm(CBB* out, const std::uint8_t* oid) noexcept {
  CBB alg, obj;
  return cbb_add_asn1(out, &alg, CBS_ASN1_SEQUENCE) && cbb_add_asn1(&alg, &obj, CBS_ASN1_OBJECT) &&
         cbb_add_bytes(&obj, oid, 9) && cbb_flush(out);
}

int write_spki(CBB* out, const std::uint8_t* oid, const std::uint8_t* pk,
               std::size_t len) noexcept {
  CBB spki, bits;
  // The leading 0 octet in the BIT STRING is the unused-bits count; the key is a whole number of
  // bytes.
  if (!cbb_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) || !write_algorithm(&spki, oid) ||
      !cbb_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || !cbb_add_u8(&bits, 0) ||
      !cbb_add_bytes(&bits, pk, len) || !cbb_flush(out)) {
    ASN1_ERR(PKEY_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// PrivateKeyInfo with version 0; the choice inside the OCTET STRING is written by `body`.
template <typename Body>
int write_pkcs8(CBB* out, const std::uint8_t* oid, Body&& body) noexcept {
  CBB pki, octets;
  // Writes the version 0 INTEGER, then the AlgorithmIdentifier, then the OCTET STRING whose
  // contents `body` fills. Any failing step, including `body`, pushes a single ENCODE_ERROR.
  if (!cbb_add_asn1(out, &pki, CBS_ASN1_SEQUENCE) || !cbb_add_asn1_uint64(&pki, 0) ||
      !write_algorithm(&pki, oid) || !cbb_add_asn1(&pki, &octets, CBS_ASN1_OCTETSTRING) ||
      !body(&octets) || !cbb_flush(out)) {
    ASN1_ERR(PKEY_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// Writes a single element with the given tag wrapped around the raw bytes.
int add_string(CBB* out, std::uint32_t tag, const std::uint8_t* bytes, std::size_t len) noexcept {
  CBB child;
  return cbb_add_asn1(out, &child, tag) && cbb_add_bytes(&child, bytes, len) && cbb_flush(out);
}

// Copies `len` bytes of `src` after the common size rules of the raw getters.
int copy_out(const std::uint8_t* src, std::size_t len, std::uint8_t* out,
             std::size_t* out_len) noexcept {
  // `*out_len` is in/out: it holds the capacity on entry and the bytes written on return. For
  // example, a capacity of 100 for a 64-byte seed copies 64 bytes and sets `*out_len` to 64.
  if (out == nullptr) {
    *out_len = len;
    return 1;
  }
  if (*out_len < len) {
    ASN1_ERR(PKEY_R_BUFFER_TOO_SMALL);
    return 0;
  }
  std::memcpy(out, src, len);
  *out_len = len;
  return 1;
}

}  // namespace

// ---- decoders ----

int pqdsa_asn1_pub_decode(PqPkey* out, const CBS* oid, const CBS* params, const CBS* key) noexcept {
  // The parameters must be empty and the OID must name a known ML-DSA set. The record is bound
  // before the key bytes are stored.
  if (params->len != 0 || !pkey_pqdsa_set_params_from_id(out, nid_of(oid))) {
    ASN1_ERR(PKEY_R_DECODE_ERROR);
    return 0;
  }
  return pqdsa_key_set_raw_public_key(static_cast<PqdsaKey*>(out->key), key->data, key->len);
}

int kem_asn1_pub_decode(PqPkey* out, const CBS* oid, const CBS* params, const CBS* key) noexcept {
  if (params->len != 0 || !pkey_kem_set_params_from_id(out, nid_of(oid))) {
    ASN1_ERR(PKEY_R_DECODE_ERROR);
    return 0;
  }
  auto* k = static_cast<KemKey*>(out->key);
  // The length is checked in the decoder as well, so a wrong size is reported from here as
  // INVALID_BUFFER_SIZE.
  if (key->len != k->algorithm->public_key_len) {
    ASN1_ERR(PKEY_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  return kem_key_set_raw_public_key(k, key->data, key->len);
}

// Accepts three private-key forms, chosen by the first element's tag: a [0] seed alone, an OCTET
// STRING holding the expanded key alone, or a SEQUENCE holding both. Any other tag, or an element
// that fails to parse, is a decode error.
int pqdsa_asn1_priv_decode(PqPkey* out, const CBS* oid, const CBS* params,
                           const CBS* key) noexcept {
  if (params->len != 0 || !pkey_pqdsa_set_params_from_id(out, nid_of(oid))) {
    ASN1_ERR(PKEY_R_DECODE_ERROR);
    return 0;
  }
  auto* k = static_cast<PqdsaKey*>(out->key);
  // Parsing works on a copy, so the caller's CBS is not advanced.
  CBS in = *key, element;
  if (cbs_peek_asn1_tag(&in, kTagSeed)) {
    if (!cbs_get_asn1(&in, &element, kTagSeed)) {
      ASN1_ERR(PKEY_R_DECODE_ERROR);
      return 0;
    }
    return pqdsa_key_set_from_seed(k, element.data, element.len);
  }
  if (cbs_peek_asn1_tag(&in, CBS_ASN1_OCTETSTRING)) {
    if (!cbs_get_asn1(&in, &element, CBS_ASN1_OCTETSTRING)) {
      ASN1_ERR(PKEY_R_DECODE_ERROR);
      return 0;
    }
    return pqdsa_key_set_from_expanded(k, element.data, element.len);
  }
  if (cbs_peek_asn1_tag(&in, CBS_ASN1_SEQUENCE)) {
    CBS seq, seed, expanded;
    if (!cbs_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) ||
        !cbs_get_asn1(&seq, &seed, CBS_ASN1_OCTETSTRING) ||
        !cbs_get_asn1(&seq, &expanded, CBS_ASN1_OCTETSTRING)) {
      ASN1_ERR(PKEY_R_DECODE_ERROR);
      return 0;
    }
    // Any rejection by the setter for the combined form is reported here as DECODE_ERROR.
    if (!pqdsa_key_set_from_seed_and_expanded(k, seed.data, seed.len, expanded.data,
                                              expanded.len)) {
      ASN1_ERR(PKEY_R_DECODE_ERROR);
      return 0;
    }
    return 1;
  }
  ASN1_ERR(PKEY_R_DECODE_ERROR);
  return 0;
}

// Accepts two forms. A [0] seed must be exactly keygen_seed_len bytes and regenerates both halves.
// An OCTET STRING holds the secret key alone and leaves the public half null. Peek and get are
// combined, so a [0] element that fails to parse falls through the OCTET STRING test and ends as
// DECODE_ERROR.
int kem_asn1_priv_decode(PqPkey* out, const CBS* oid, const CBS* params, const CBS* key) noexcept {
  if (params->len != 0 || !pkey_kem_set_params_from_id(out, nid_of(oid))) {
    ASN1_ERR(PKEY_R_DECODE_ERROR);
    return 0;
  }
  auto* k = static_cast<KemKey*>(out->key);
  CBS in = *key, element;
  if (cbs_peek_asn1_tag(&in, kTagSeed) && cbs_get_asn1(&in, &element, kTagSeed)) {
    // For example, a 32-byte [0] element against a 64-byte set fails here, before
    // kem_key_set_from_seed is called.
    if (element.len != k->algorithm->keygen_seed_len) {
      ASN1_ERR(PKEY_R_INVALID_BUFFER_SIZE);
      return 0;
    }
    return kem_key_set_from_seed(k, element.data, element.len);
  }
  if (cbs_peek_asn1_tag(&in, CBS_ASN1_OCTETSTRING) &&
      cbs_get_asn1(&in, &element, CBS_ASN1_OCTETSTRING))
    return kem_key_set_raw_secret_key(k, element.data, element.len);
  ASN1_ERR(PKEY_R_DECODE_ERROR);
  return 0;
}

// ---- encoders ----

int pqdsa_asn1_pub_encode(CBB* out, const PqPkey* key) noexcept {
  // Serves both key types through view. A bound key with no public half cannot be encoded.
  View v;
  if (!view(key, &v)) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  if (v.public_key == nullptr) {
    ASN1_ERR(PKEY_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return write_spki(out, v.oid, v.public_key, v.public_len);
}

int kem_asn1_pub_encode(CBB* out, const PqPkey* key) noexcept {
  // Delegates because view already dispatches on the key's type.
  return pqdsa_asn1_pub_encode(out, key);
}

int pqdsa_asn1_priv_encode(CBB* out, const PqPkey* key) noexcept {
  if (key == nullptr || key->key == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  const auto* k = static_cast<const PqdsaKey*>(key->key);
  // Only the seed form is written, so an ML-DSA key that holds no seed is refused with
  // NOT_A_PRIVATE_KEY.
  if (k->seed == nullptr) {
    ASN1_ERR(PKEY_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  return write_pkcs8(out, k->algorithm->oid, [k](CBB* octets) {
    return add_string(octets, kTagSeed, k->seed, k->algorithm->keygen_seed_len);
  });
}

int kem_asn1_priv_encode(CBB* out, const PqPkey* key) noexcept {
  if (key == nullptr || key->key == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  const auto* k = static_cast<const KemKey*>(key->key);
  if (k->secret_key == nullptr) {
    ASN1_ERR(PKEY_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  // Writes the seed form when the key carries a seed, otherwise the raw secret key under OCTET
  // STRING. kem_asn1_priv_decode reads back both forms.
  return write_pkcs8(out, k->algorithm->oid, [k](CBB* octets) {
    if (k->seed != nullptr)
      return add_string(octets, kTagSeed, k->seed, k->algorithm->keygen_seed_len);
    return add_string(octets, CBS_ASN1_OCTETSTRING, k->secret_key, k->algorithm->secret_key_len);
  });
}

// ---- raw getters ----

int pqdsa_asn1_get_priv_raw(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept {
  // The checks run in order: null argument, no object, no private half, no parameter set. Each
  // pushes its own reason before the expanded key is copied.
  if (key == nullptr || out_len == nullptr) {
    COMMON_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  const auto* k = static_cast<const PqdsaKey*>(key->key);
  if (k == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  if (k->private_key == nullptr) {
    ASN1_ERR(PKEY_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (k->algorithm == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  return copy_out(k->private_key, k->algorithm->private_key_len, out, out_len);
}

int pqdsa_asn1_get_pub_raw(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept {
  if (key == nullptr || out_len == nullptr) {
    COMMON_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  const auto* k = static_cast<const PqdsaKey*>(key->key);
  if (k == nullptr || k->algorithm == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  if (k->public_key == nullptr) {
    ASN1_ERR(PKEY_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return copy_out(k->public_key, k->algorithm->public_key_len, out, out_len);
}

// The seed is available only for keys made from a seed. A key with a private half but no seed
// gives OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE.
int pqdsa_asn1_get_priv_seed(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept {
  if (key == nullptr || out_len == nullptr) {
    COMMON_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  const auto* k = static_cast<const PqdsaKey*>(key->key);
  if (k == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  if (k->private_key == nullptr) {
    ASN1_ERR(PKEY_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (k->seed == nullptr) {
    ASN1_ERR(PKEY_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return copy_out(k->seed, k->algorithm->keygen_seed_len, out, out_len);
}

int kem_asn1_get_priv_raw(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept {
  // Expects non-null `key` and `out_len`. The size query is answered before the secret half is
  // looked at, so a public-only key still reports the secret key length; the copy itself then
  // fails with NO_KEY_SET.
  const auto* k = static_cast<const KemKey*>(key->key);
  if (k == nullptr || k->algorithm == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  const std::size_t len = k->algorithm->secret_key_len;
  if (out == nullptr) {
    *out_len = len;
    return 1;
  }
  if (*out_len < len) {
    ASN1_ERR(PKEY_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (k->secret_key == nullptr) {
    ASN1_ERR(PKEY_R_NO_KEY_SET);
    return 0;
  }
  return copy_out(k->secret_key, len, out, out_len);
}

int kem_asn1_get_pub_raw(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept {
  // Expects non-null `key` and `out_len`. As with the secret getter, the size query works on a
  // bound key that has no public half yet.
  const auto* k = static_cast<const KemKey*>(key->key);
  if (k == nullptr || k->algorithm == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  const std::size_t len = k->algorithm->public_key_len;
  if (out == nullptr) {
    *out_len = len;
    return 1;
  }
  if (*out_len < len) {
    ASN1_ERR(PKEY_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (k->public_key == nullptr) {
    ASN1_ERR(PKEY_R_NO_KEY_SET);
    return 0;
  }
  return copy_out(k->public_key, len, out, out_len);
}

int kem_asn1_get_priv_seed(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept {
  if (key == nullptr || out_len == nullptr) {
    COMMON_ERR(ERR_NULL_ARGUMENT);
    return 0;
  }
  const auto* k = static_cast<const KemKey*>(key->key);
  if (k == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  // A key with no secret half is not a private key. A key with a secret half but no seed, for
  // example one decoded from the OCTET STRING form, cannot give a seed.
  if (k->secret_key == nullptr) {
    ASN1_ERR(PKEY_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (k->seed == nullptr) {
    ASN1_ERR(PKEY_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return copy_out(k->seed, k->algorithm->keygen_seed_len, out, out_len);
}

// ---- comparison, sizes, release ----

int pq_asn1_pub_cmp(const PqPkey* a, const PqPkey* b) noexcept {
  // Returns 1 when equal, 0 when the parameter sets or the key bytes differ, and -2 when either
  // side cannot be viewed or lacks a public half. Sets are compared first, so a KEM key against an
  // ML-DSA key gives 0, and the byte comparison always runs over equal lengths.
  View va, vb;
  if (!view(a, &va) || !view(b, &vb)) return -2;
  if (va.id != vb.id) return 0;
  if (va.public_key == nullptr || vb.public_key == nullptr) return -2;
  return mem_ct_compare(va.public_key, vb.public_key, va.public_len) == 0 ? 1 : 0;
}

int kem_asn1_param_cmp(const PqPkey* a, const PqPkey* b) noexcept {
  // Returns 1 when both keys name the same parameter set and 0 otherwise, or -2 if either cannot
  // be viewed. Public halves are not needed.
  View va, vb;
  if (!view(a, &va) || !view(b, &vb)) return -2;
  return va.id == vb.id ? 1 : 0;
}

std::size_t pqdsa_asn1_size(const PqPkey* key) noexcept {
  if (key == nullptr || key->key == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  // Reports the parameter set's signature length as the key's size.
  return static_cast<const PqdsaKey*>(key->key)->algorithm->signature_len;
}

std::size_t pqdsa_asn1_bits(const PqPkey* key) noexcept {
  if (key == nullptr || key->key == nullptr) {
    ASN1_ERR(PKEY_R_NO_PARAMETERS_SET);
    return 0;
  }
  // Counts bits as 8 times the public key length; for example, a 1000-byte public key reports
  // 8000.
  return 8 * static_cast<const PqdsaKey*>(key->key)->algorithm->public_key_len;
}

void pq_asn1_free(PqPkey* key) noexcept {
  if (key == nullptr) return;
  // Both key objects share the KemKey layout.
  kem_key_free(static_cast<KemKey*>(key->key));
  // Nulling leaves the record empty, so install can refill it and pq_pkey_free does not free the
  // object twice.
  key->key = nullptr;
}

}  // namespace crypto

// Pieces the key types' framework hooks have in common (internal to crypto/evp): the key record
// behind an EVP_PKEY, the SubjectPublicKeyInfo of an integer public value, group copies for key
// generation from a parameter key, the output-size query, and the decimal value of a text control.

#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/bn/bignum.h"
#include "crypto/bn/bn_codec.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/evp/evp.h"

namespace crypto::pkey_hooks {

// The type's key record held by `key`, or null.
template <class Key>
Key* key_as(const EVP_PKEY* key) {
  return key == nullptr ? nullptr : static_cast<Key*>(key->key);
}

// Releases the key record through the type's own free function.
template <class Key, void (*Free)(Key*)>
void free_key(EVP_PKEY* key) {
  Free(key_as<Key>(key));
  key->key = nullptr;
}

// An AlgorithmIdentifier: the OID, then what `write_params` adds to the sequence (nothing, for a
// key without parameters).
template <class WriteParams>
int write_algorithm(CBB* out, const uint8_t* oid, size_t oid_len, WriteParams write_params) {
  CBB alg, object;
  return cbb_add_asn1(out, &alg, CBS_ASN1_SEQUENCE) &&
         cbb_add_asn1(&alg, &object, CBS_ASN1_OBJECT) && cbb_add_bytes(&object, oid, oid_len) &&
         write_params(&alg) && cbb_flush(out);
}

// A SubjectPublicKeyInfo whose BIT STRING holds the public value as one INTEGER.
template <class WriteParams>
int write_integer_spki(CBB* out, const uint8_t* oid, size_t oid_len, WriteParams write_params,
                       const BigNum* pub) {
  CBB spki, bits;
  return cbb_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) &&
         write_algorithm(&spki, oid, oid_len, write_params) &&
         cbb_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) && cbb_add_u8(&bits, 0) &&
         bn_marshal_asn1(&bits, pub) && cbb_flush(out);
}

inline BigNum* dup_or_null(const BigNum* v) { return v == nullptr ? nullptr : bignum_dup(v); }

// Copies the group (p, q, g) of a finite-field key record into a fresh one.
template <class Key>
void copy_group(Key* dst, const Key* src) {
  dst->p = dup_or_null(src->p);
  dst->q = dup_or_null(src->q);
  dst->g = dup_or_null(src->g);
}

// Context data that is one plain allocation.
inline void free_ctx_data(PKeyCtx* ctx) {
  mem_free(ctx->data);
  ctx->data = nullptr;
}

// The start of a hook that writes `need` bytes at most: with no buffer it reports `need` in
// *out_len, with one too small it fails. Returns the hook's result in those cases, -1 to go on.
inline int size_query_or_room(const uint8_t* out, size_t* out_len, size_t need) {
  if (out == nullptr) {
    *out_len = need;
    return 1;
  }
  if (*out_len < need) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  return -1;
}

// A text control's value as a decimal number from 0 to INT_MAX; anything else fails.
inline bool ctrl_decimal(const char* value, int* out) {
  char* end = nullptr;
  const long v = value == nullptr ? -1 : std::strtol(value, &end, 10);
  if (value == nullptr || end == value || v < 0 || v > INT_MAX) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, EVP_R_INVALID_OPERATION);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace crypto::pkey_hooks

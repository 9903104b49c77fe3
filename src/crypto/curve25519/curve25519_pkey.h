#pragma once
// Operation methods of the Ed25519 (949), Ed25519ph (997) and X25519 (948) key types over the
// shared 65-byte raw record (see crypto/ec/curve_pkey.h), raw key import / export and the RFC 8410
// SubjectPublicKeyInfo and PrivateKeyInfo forms.

#include <cstddef>
#include <cstdint>

#include "crypto/ec/curve_pkey.h"

namespace crypto {

const CurvePkeyMethod* ed25519_pkey_method();
const CurvePkeyMethod* ed25519ph_pkey_method();
const CurvePkeyMethod* x25519_pkey_method();

// Raw import: a 32-byte seed (Ed25519) or private scalar (X25519), optionally with the 32-byte
// public half, which must match the derived one. The key is replaced only when every check
// passes (DECODE_ERROR otherwise).
int ed25519_set_priv_raw(CurveKey* key, const uint8_t* priv, size_t priv_len, const uint8_t* pub,
                         size_t pub_len);
int ed25519_set_pub_raw(CurveKey* key, const uint8_t* pub, size_t pub_len);
int x25519_set_priv_raw(CurveKey* key, const uint8_t* priv, size_t priv_len, const uint8_t* pub,
                        size_t pub_len);
int x25519_set_pub_raw(CurveKey* key, const uint8_t* pub, size_t pub_len);
// Raw export; a null out is a length query (*len = 32).
int raw25519_get_priv(const CurveKey* key, uint8_t* out, size_t* len);
int raw25519_get_pub(const CurveKey* key, uint8_t* out, size_t* len);

// RFC 8410 SubjectPublicKeyInfo (no parameters, 32 key bytes) for Ed25519 and X25519 keys.
int raw25519_pub_encode(const CurveKey* key, uint8_t* out, size_t out_cap, size_t* out_len);
int raw25519_pub_decode(CurveKey* key, const uint8_t* der, size_t der_len);

// RFC 8410 PrivateKeyInfo: version 0, or version 1 with the [1] public key. Decoding checks a
// stated public key against the derived one (DECODE_ERROR on any fault).
int raw25519_priv_encode(const CurveKey* key, bool with_public, uint8_t* out, size_t out_cap,
                         size_t* out_len);
int raw25519_priv_decode(CurveKey* key, const uint8_t* der, size_t der_len);

}  // namespace crypto

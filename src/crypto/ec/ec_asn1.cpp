// Key encodings of EC keys: SubjectPublicKeyInfo (id-ecPublicKey with a named curve), the
// RFC 5915 ECPrivateKey and its PKCS#8 wrapping.
#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/ec/ec.h"

namespace crypto {

namespace {

// OID contents (without tag and length).
constexpr uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kOidP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidP521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};
constexpr uint8_t kOidP224[] = {0x2b, 0x81, 0x04, 0x00, 0x21};
constexpr uint8_t kOidSecp256k1[] = {0x2b, 0x81, 0x04, 0x00, 0x0a};

struct NamedCurve {
  int nid;
  const uint8_t* oid;
  size_t len;
};
constexpr NamedCurve kCurves[] = {{NID_X9_62_prime256v1, kOidP256, sizeof(kOidP256)},
                                  {NID_secp384r1, kOidP384, sizeof(kOidP384)},
                                  {NID_secp521r1, kOidP521, sizeof(kOidP521)},
                                  {NID_secp224r1, kOidP224, sizeof(kOidP224)},
                                  {NID_secp256k1, kOidSecp256k1, sizeof(kOidSecp256k1)}};

bool oid_is(const CBS& c, const uint8_t* oid, size_t len) {
  return c.len == len && std::memcmp(c.data, oid, len) == 0;
}

}  // namespace

int ec_curve_oid(int nid, const uint8_t** oid, size_t* len) {
  for (const NamedCurve& c : kCurves) {
    if (c.nid == nid) {
      *oid = c.oid;
      *len = c.len;
      return 1;
    }
  }
  CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kUnknownGroup);
  return 0;
}

const EcGroup* ec_group_from_oid(const uint8_t* oid, size_t len) {
  CBS c{oid, len};
  for (const NamedCurve& n : kCurves) {
    if (oid_is(c, n.oid, n.len)) return ec_group_by_nid(n.nid);
  }
  CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kUnknownGroup);
  return nullptr;
}

int ec_pub_decode_spki(EcKey* key, const uint8_t* der, size_t len) {
  CBS in, spki, alg, oid, params, bits;
  cbs_init(&in, der, len);
  uint8_t unused = 0;
  if (!cbs_get_asn1(&in, &spki, CBS_ASN1_SEQUENCE) || in.len != 0 ||
      !cbs_get_asn1(&spki, &alg, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !oid_is(oid, kOidEcPublicKey, sizeof(kOidEcPublicKey)) ||
      !cbs_get_asn1(&alg, &params, CBS_ASN1_OBJECT) || alg.len != 0 ||
      !cbs_get_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || spki.len != 0 ||
      !cbs_get_u8(&bits, &unused) || unused != 0) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kDecodeError);
    return 0;
  }
  const EcGroup* g = ec_group_from_oid(params.data, params.len);
  if (g == nullptr) return 0;
  return ec_key_set_public_octets(key, g, bits.data, bits.len);
}

int ec_pub_encode_spki(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len) {
  if (key->group == nullptr || !key->has_public) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_NULL_ARGUMENT);
    return 0;
  }
  const uint8_t* curve_oid;
  size_t curve_len;
  if (!ec_curve_oid(key->group->curve_name, &curve_oid, &curve_len)) return 0;
  uint8_t point[1 + 2 * EC_MAX_BYTES];
  size_t plen =
      ec_point_to_octets(key->group, &key->pub, EcPointForm::kUncompressed, point, sizeof(point));
  if (plen == 0) return 0;
  CBB cbb, spki, alg, oid, bits;
  if (!cbb_init_fixed(&cbb, out, out_cap) || !cbb_add_asn1(&cbb, &spki, CBS_ASN1_SEQUENCE) ||
      !cbb_add_asn1(&spki, &alg, CBS_ASN1_SEQUENCE) || !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !cbb_add_bytes(&oid, kOidEcPublicKey, sizeof(kOidEcPublicKey)) ||
      !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) || !cbb_add_bytes(&oid, curve_oid, curve_len) ||
      !cbb_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || !cbb_add_u8(&bits, 0) ||
      !cbb_add_bytes(&bits, point, plen) || !cbb_flush(&cbb)) {
    cbb_cleanup(&cbb);
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
    return 0;
  }
  *out_len = cbb_len(&cbb);
  cbb_cleanup(&cbb);
  return 1;
}

namespace {

constexpr uint32_t kTagParams = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
constexpr uint32_t kTagPublic = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1;

int decode_error() {
  CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kDecodeError);
  return 0;
}

bool get_small_uint(CBS* in, uint64_t want) {
  uint64_t v = 0;
  return cbs_get_asn1_uint64(in, &v) && v == want;
}

// Parses ECPrivateKey into key; the curve comes from [0] or, when absent, from `group`.
int parse_ec_private_key(EcKey* key, CBS* in, const EcGroup* group) {
  CBS seq, priv, params, oid, pub_field, bits;
  int has_params = 0, has_pub = 0;
  uint8_t unused = 1;
  if (!cbs_get_asn1(in, &seq, CBS_ASN1_SEQUENCE) || !get_small_uint(&seq, 1) ||
      !cbs_get_asn1(&seq, &priv, CBS_ASN1_OCTETSTRING) ||
      !cbs_get_optional_asn1(&seq, &params, &has_params, kTagParams) ||
      !cbs_get_optional_asn1(&seq, &pub_field, &has_pub, kTagPublic) || seq.len != 0) {
    return decode_error();
  }
  if (has_params) {
    if (!cbs_get_asn1(&params, &oid, CBS_ASN1_OBJECT) || params.len != 0) return decode_error();
    const EcGroup* named = ec_group_from_oid(oid.data, oid.len);
    if (named == nullptr) return 0;
    if (group != nullptr && group != named) return decode_error();
    group = named;
  }
  if (group == nullptr) return decode_error();
  EcKey k;
  if (!ec_key_set_private_key(&k, group, priv.data, priv.len)) return 0;
  if (has_pub) {
    // A stored public key must be the private key's own.
    EcJacobian stated;
    if (!cbs_get_asn1(&pub_field, &bits, CBS_ASN1_BITSTRING) || pub_field.len != 0 ||
        !cbs_get_u8(&bits, &unused) || unused != 0 ||
        !ec_point_from_octets(group, &stated, bits.data, bits.len)) {
      ec_key_clear(&k);
      return decode_error();
    }
    EcKey check = k;
    check.pub = stated;
    const int ok = ec_key_check(&check);
    ec_key_clear(&check);
    if (!ok) {
      ec_key_clear(&k);
      return decode_error();
    }
  }
  *key = k;
  ec_key_clear(&k);
  return 1;
}

int write_ec_private_key(CBB* out, const EcKey* key, bool with_params) {
  uint8_t d[EC_MAX_BYTES], point[1 + 2 * EC_MAX_BYTES];
  const EcGroup* g = key->group;
  ec_scalar_to_bytes(g, d, &key->priv);
  const size_t plen =
      ec_point_to_octets(g, &key->pub, EcPointForm::kUncompressed, point, sizeof(point));
  const uint8_t* curve_oid;
  size_t curve_len;
  CBB seq, octets, params, oid, pub, bits;
  int ok = plen != 0 && ec_curve_oid(g->curve_name, &curve_oid, &curve_len) &&
           cbb_add_asn1(out, &seq, CBS_ASN1_SEQUENCE) && cbb_add_asn1_uint64(&seq, 1) &&
           cbb_add_asn1(&seq, &octets, CBS_ASN1_OCTETSTRING) &&
           cbb_add_bytes(&octets, d, g->order_bytes);
  if (ok && with_params) {
    ok = cbb_add_asn1(&seq, &params, kTagParams) && cbb_add_asn1(&params, &oid, CBS_ASN1_OBJECT) &&
         cbb_add_bytes(&oid, curve_oid, curve_len);
  }
  ok = ok && cbb_add_asn1(&seq, &pub, kTagPublic) &&
       cbb_add_asn1(&pub, &bits, CBS_ASN1_BITSTRING) && cbb_add_u8(&bits, 0) &&
       cbb_add_bytes(&bits, point, plen) && cbb_flush(out);
  mem_cleanse(d, sizeof(d));
  return ok;
}

int finish(CBB* cbb, size_t* out_len) {
  if (!cbb_flush(cbb)) {
    cbb_cleanup(cbb);
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
    return 0;
  }
  *out_len = cbb_len(cbb);
  cbb_cleanup(cbb);
  return 1;
}

}  // namespace

int ec_private_key_decode(EcKey* key, const uint8_t* der, size_t len, const EcGroup* group) {
  CBS in;
  cbs_init(&in, der, len);
  if (!parse_ec_private_key(key, &in, group)) return 0;
  if (in.len != 0) {
    ec_key_clear(key);
    return decode_error();
  }
  return 1;
}

int ec_private_key_encode(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len) {
  if (key->group == nullptr || !key->has_private) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_NULL_ARGUMENT);
    return 0;
  }
  CBB cbb;
  if (!cbb_init_fixed(&cbb, out, out_cap) || !write_ec_private_key(&cbb, key, true)) {
    cbb_cleanup(&cbb);
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
    return 0;
  }
  return finish(&cbb, out_len);
}

int ec_pkcs8_decode(EcKey* key, const uint8_t* der, size_t len) {
  CBS in, seq, alg, oid, params, octets;
  cbs_init(&in, der, len);
  if (!cbs_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) || in.len != 0 || !get_small_uint(&seq, 0) ||
      !cbs_get_asn1(&seq, &alg, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !oid_is(oid, kOidEcPublicKey, sizeof(kOidEcPublicKey)) ||
      !cbs_get_asn1(&alg, &params, CBS_ASN1_OBJECT) || alg.len != 0 ||
      !cbs_get_asn1(&seq, &octets, CBS_ASN1_OCTETSTRING)) {
    return decode_error();
  }
  // Attributes after the key are allowed and ignored.
  const EcGroup* g = ec_group_from_oid(params.data, params.len);
  if (g == nullptr) return 0;
  return ec_private_key_decode(key, octets.data, octets.len, g);
}

int ec_pkcs8_encode(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len) {
  if (key->group == nullptr || !key->has_private) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_NULL_ARGUMENT);
    return 0;
  }
  const uint8_t* curve_oid;
  size_t curve_len;
  if (!ec_curve_oid(key->group->curve_name, &curve_oid, &curve_len)) return 0;
  CBB cbb, seq, alg, oid, octets;
  if (!cbb_init_fixed(&cbb, out, out_cap) || !cbb_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE) ||
      !cbb_add_asn1_uint64(&seq, 0) || !cbb_add_asn1(&seq, &alg, CBS_ASN1_SEQUENCE) ||
      !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !cbb_add_bytes(&oid, kOidEcPublicKey, sizeof(kOidEcPublicKey)) ||
      !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) || !cbb_add_bytes(&oid, curve_oid, curve_len) ||
      !cbb_add_asn1(&seq, &octets, CBS_ASN1_OCTETSTRING) ||
      !write_ec_private_key(&octets, key, false)) {
    cbb_cleanup(&cbb);
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
    return 0;
  }
  return finish(&cbb, out_len);
}

}  // namespace crypto

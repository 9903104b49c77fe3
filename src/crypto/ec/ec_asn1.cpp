// SubjectPublicKeyInfo form of EC public keys (id-ecPublicKey with a named curve).
#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/ec/ec.h"

namespace crypto {

namespace {

// OID contents (without tag and length).
constexpr uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kOidP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidP521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};

struct NamedCurve {
  int nid;
  const uint8_t* oid;
  size_t len;
};
constexpr NamedCurve kCurves[] = {{NID_X9_62_prime256v1, kOidP256, sizeof(kOidP256)},
                                  {NID_secp384r1, kOidP384, sizeof(kOidP384)},
                                  {NID_secp521r1, kOidP521, sizeof(kOidP521)}};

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
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kIncompatibleObjects);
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

}  // namespace crypto

// Key encodings of EC keys: curve parameters (a named curve, or explicit prime-field parameters
// that must equal a built-in curve), SubjectPublicKeyInfo, the RFC 5915 ECPrivateKey and its
// PKCS#8 wrapping.
#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"

namespace crypto {

namespace {

// OID contents (without tag and length).
constexpr uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
// kOidPrimeField is matched against the fieldType of explicit parameters, and
// ec_parse_explicit_prime_curve rejects any other field type.
constexpr uint8_t kOidPrimeField[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x01};
constexpr uint8_t kOidP224[] = {0x2b, 0x81, 0x04, 0x00, 0x21};
constexpr uint8_t kOidP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidP521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};
constexpr uint8_t kOidSecp256k1[] = {0x2b, 0x81, 0x04, 0x00, 0x0a};

// The built-in curves, in the order the parameter readers try them.
struct NamedCurve {
  int nid;
  const uint8_t* oid;
  size_t len;
  const EcGroup* (*group)();
};
// Every lookup walks this table from the top. ec_key_parse_parameters stops at the first entry
// whose order matches an explicit curve, so the order of entries decides which group is tried.
constexpr NamedCurve kCurves[] = {
    {NID_secp224r1, kOidP224, sizeof(kOidP224), ec_group_p224},
    {NID_X9_62_prime256v1, kOidP256, sizeof(kOidP256), ec_group_p256},
    {NID_secp384r1, kOidP384, sizeof(kOidP384), ec_group_p384},
    {NID_secp521r1, kOidP521, sizeof(kOidP521), ec_group_p521},
    {NID_secp256k1, kOidSecp256k1, sizeof(kOidSecp256k1), ec_group_secp256k1}};

constexpr uint32_t kTagParams = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
constexpr uint32_t kTagPublic = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1;
// PKCS#8 (RFC 5958): [0] attributes, [1] IMPLICIT BIT STRING public key.
constexpr uint32_t kTagAttributes = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
// kTagPkcs8Public is primitive, not constructed, because the PKCS#8 public key is an IMPLICIT BIT
// STRING. It is only peeked at, so that its presence can be refused.
constexpr uint32_t kTagPkcs8Public = CBS_ASN1_CONTEXT_SPECIFIC | 1;

// Compares the raw content octets byte for byte. Two encodings of the same OID that differ in
// their bytes do not match.
bool oid_is(const CBS& c, const uint8_t* oid, size_t len) {
  return c.len == len && std::memcmp(c.data, oid, len) == 0;
}

// Records the reason in the EC error library and returns 0, so callers can write `return
// fail(...)`.
int fail(int reason) {
  CRYPTO_PUT_ERROR(ERR_LIB_EC, reason);
  return 0;
}

int decode_error() { return fail(ec_reason::kDecodeError); }

// Fails when the element cannot be read as a uint64 or when its value differs from `want`. The
// version fields use this helper with want = 1.
bool get_small_uint(CBS* in, uint64_t want) {
  uint64_t v = 0;
  return cbs_get_asn1_uint64(in, &v) && v == want;
}

// An unsigned big-endian value given as content octets equals `be` (leading zeros of either
// ignored; more than 66 significant octets never equal).
bool same_value(CBS v, const uint8_t* be, size_t len) {
  // Example: v = 00 01 02 and be = 01 02 both shrink to 01 02, so they compare equal. An all-zero
  // value shrinks to length 0 and only equals another all-zero value.
  while (v.len > 0 && v.data[0] == 0) {
    v.data++;
    v.len--;
  }
  while (len > 0 && be[0] == 0) {
    be++;
    len--;
  }
  // 66 is the field size of P-521 in bytes (521 bits round up to 66), the largest built-in curve.
  return v.len <= 66 && v.len == len && std::memcmp(v.data, be, len) == 0;
}

// The explicit curve equals the built-in group g: p, a, b and the generator.
bool explicit_matches(const EcGroup* g, const ExplicitPrimeCurve& c) {
  // Each built-in value is rebuilt as field_bytes big-endian bytes, so that same_value can compare
  // it with the parsed DER contents.
  const size_t fb = g->field_bytes;
  uint8_t p[EC_MAX_BYTES], a[EC_MAX_BYTES], b[EC_MAX_BYTES], gx[EC_MAX_BYTES], gy[EC_MAX_BYTES];
  ec_internal::words_to_be_bytes(p, fb, g->field->N.d);
  // a is -3 on the NIST curves and 0 on secp256k1.
  std::memset(a, 0, fb);
  if (g->curve_name != NID_secp256k1) {
    // This computes p - 3 byte-wise from the low end. For P-224, whose low byte is 0x01: 1 - 3 =
    // -2 gives 0xfe with a borrow of 1, which carries into the next byte. For P-256, whose low
    // byte is 0xff, the low byte becomes 0xfc with no borrow.
    int borrow = 3;
    for (size_t i = fb; i-- > 0;) {
      const int v = p[i] - borrow;
      a[i] = static_cast<uint8_t>(v);
      borrow = v < 0 ? 1 : 0;
    }
  }
  size_t blen = 0;
  // b's byte length comes back in blen, and the comparison uses that length. same_value drops
  // leading zeros on both sides anyway.
  ec_mont_felem_to_bytes(&g->mont, b, &blen, &g->b);
  if (!ec_point_get_affine(g, &g->generator, gx, gy)) return false;
  return same_value(c.prime, p, fb) && same_value(c.a, a, fb) && same_value(c.b, b, blen) &&
         same_value(c.base_x, gx, fb) && same_value(c.base_y, gy, fb);
}

// The public point of an ECPrivateKey's [1] or of a key's BIT STRING contents (after the
// unused-bits byte).
int parse_public_bits(CBS* bits_contents, uint8_t* first_octet) {
  // unused starts at 1, so a failed read can never pass the `unused != 0` test.
  uint8_t unused = 1;
  // The BIT STRING must have whole octets (0 unused bits) and at least one octet after that byte.
  // The first of those octets is the point's form byte.
  if (!cbs_get_u8(bits_contents, &unused) || unused != 0 || bits_contents->len == 0) return 0;
  *first_octet = bits_contents->data[0];
  return 1;
}

// Writes the ECPrivateKey.
int marshal_private_key(CBB* out, const EcKey* key, int flags) {
  const EcGroup* g = key->group;
  uint8_t d[EC_MAX_BYTES];
  // d is padded to order_bytes, so the OCTET STRING always has the group's full scalar length, and
  // the same length is written for every key of a group.
  ec_scalar_to_bytes(g, d, &key->priv);
  CBB seq, octets, params, oid, pub, bits;
  int ok = cbb_add_asn1(out, &seq, CBS_ASN1_SEQUENCE) && cbb_add_asn1_uint64(&seq, 1) &&
           cbb_add_asn1(&seq, &octets, CBS_ASN1_OCTETSTRING) &&
           cbb_add_bytes(&octets, d, g->order_bytes);
  // The scalar is wiped whether or not the writes above succeeded.
  mem_cleanse(d, sizeof(d));
  // The parameters are written only as the named-curve OID. A group without an entry in kCurves
  // makes ec_curve_oid fail, and the whole encode fails with it.
  if (ok && (flags & EC_PKEY_NO_PARAMETERS) == 0) {
    const uint8_t* curve_oid;
    size_t curve_len;
    ok = ec_curve_oid(g->curve_name, &curve_oid, &curve_len) &&
         cbb_add_asn1(&seq, &params, kTagParams) && cbb_add_asn1(&params, &oid, CBS_ASN1_OBJECT) &&
         cbb_add_bytes(&oid, curve_oid, curve_len);
  }
  if (ok && (flags & EC_PKEY_NO_PUBKEY) == 0 && key->has_public) {
    uint8_t point[1 + 2 * EC_MAX_BYTES];
    // The form read back from a stored key is kept when it is compressed (2) or hybrid (6). Any
    // other value is written uncompressed (4).
    const int form = key->point_form == 2 || key->point_form == 6 ? key->point_form : 4;
    const size_t plen =
        ec_point_to_octets(g, &key->pub, static_cast<EcPointForm>(form), point, sizeof(point));
    ok = plen != 0 && cbb_add_asn1(&seq, &pub, kTagPublic) &&
         cbb_add_asn1(&pub, &bits, CBS_ASN1_BITSTRING) && cbb_add_u8(&bits, 0) &&
         cbb_add_bytes(&bits, point, plen);
  }
  // The result is nonzero only when every step succeeded and the output flushed. A failure leaves
  // no partial structure reported as written.
  return ok && cbb_flush(out);
}

// finish flushes, then reports the length. It frees the CBB on both paths, and a failed flush is
// reported as a buffer that is too small.
int finish(CBB* cbb, size_t* out_len) {
  if (!cbb_flush(cbb)) {
    cbb_cleanup(cbb);
    return fail(ec_reason::kBufferTooSmall);
  }
  *out_len = cbb_len(cbb);
  cbb_cleanup(cbb);
  return 1;
}

// The AlgorithmIdentifier of an EC key: id-ecPublicKey, then the curve parameters, which must
// fill the rest of it.
const EcGroup* parse_ec_algorithm(CBS* alg, int* kind) {
  CBS oid;
  if (!cbs_get_asn1(alg, &oid, CBS_ASN1_OBJECT) ||
      !oid_is(oid, kOidEcPublicKey, sizeof(kOidEcPublicKey))) {
    decode_error();
    return nullptr;
  }
  // This fills *kind: 1 for a named curve, 2 for explicit parameters that match a built-in group.
  const EcGroup* g = ec_key_parse_parameters(alg, kind);
  if (g == nullptr) return nullptr;
  // Anything after the parameters inside the AlgorithmIdentifier is a decode error.
  if (alg->len != 0) {
    decode_error();
    return nullptr;
  }
  return g;
}

}  // namespace

// On success *oid points into the static table, so the caller must not free it.
int ec_curve_oid(int nid, const uint8_t** oid, size_t* len) {
  for (const NamedCurve& c : kCurves) {
    if (c.nid == nid) {
      *oid = c.oid;
      *len = c.len;
      return 1;
    }
  }
  return fail(ec_reason::kUnknownGroup);
}

const EcGroup* ec_group_from_oid(const uint8_t* oid, size_t len) {
  // The OID bytes are wrapped in a CBS only so that oid_is can be reused.
  CBS c{oid, len};
  for (const NamedCurve& n : kCurves) {
    if (oid_is(c, n.oid, n.len)) return n.group();
  }
  fail(ec_reason::kUnknownGroup);
  return nullptr;
}

// The out fields are CBS views into `in`, so they are valid only while that buffer lives. The
// optional seed BIT STRING in the curve is read and discarded.
int ec_parse_explicit_prime_curve(CBS* in, ExplicitPrimeCurve* out) {
  CBS params, field_id, field_type, curve, base, cofactor;
  int has_cofactor = 0;
  if (!cbs_get_asn1(in, &params, CBS_ASN1_SEQUENCE) || !get_small_uint(&params, 1) ||
      !cbs_get_asn1(&params, &field_id, CBS_ASN1_SEQUENCE) ||
      !cbs_get_asn1(&field_id, &field_type, CBS_ASN1_OBJECT) ||
      !oid_is(field_type, kOidPrimeField, sizeof(kOidPrimeField)) ||
      !cbs_get_asn1(&field_id, &out->prime, CBS_ASN1_INTEGER) ||
      !cbs_is_unsigned_asn1_integer(&out->prime) || field_id.len != 0 ||
      !cbs_get_asn1(&params, &curve, CBS_ASN1_SEQUENCE) ||
      !cbs_get_asn1(&curve, &out->a, CBS_ASN1_OCTETSTRING) ||
      !cbs_get_asn1(&curve, &out->b, CBS_ASN1_OCTETSTRING) ||
      !cbs_get_optional_asn1(&curve, nullptr, nullptr, CBS_ASN1_BITSTRING) || curve.len != 0 ||
      !cbs_get_asn1(&params, &base, CBS_ASN1_OCTETSTRING) ||
      !cbs_get_asn1(&params, &out->order, CBS_ASN1_INTEGER) ||
      !cbs_is_unsigned_asn1_integer(&out->order) ||
      !cbs_get_optional_asn1(&params, &cofactor, &has_cofactor, CBS_ASN1_INTEGER) ||
      params.len != 0) {
    return decode_error();
  }
  // A cofactor is accepted only as the one-octet INTEGER 01. Any other encoding, including a
  // padded 00 01, counts as an unknown group rather than a decode error.
  if (has_cofactor && !(cofactor.len == 1 && cofactor.data[0] == 1)) {
    return fail(ec_reason::kUnknownGroup);
  }
  uint8_t form = 0;
  // Only the uncompressed generator (form 4) is understood.
  if (!cbs_get_u8(&base, &form) || form != 4) return fail(ec_reason::kInvalidForm);
  if (base.len % 2 != 0) return decode_error();
  // The generator's coordinates are the two halves of the remaining bytes. For P-256, 65 octets
  // minus the form byte leave 64, giving x and y of 32 each. An odd remainder was refused just
  // above.
  out->base_x = CBS{base.data, base.len / 2};
  out->base_y = CBS{base.data + base.len / 2, base.len / 2};
  return 1;
}

const EcGroup* ec_key_parse_parameters(CBS* in, int* kind) {
  if (kind == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return nullptr;
  }
  *kind = 0;
  // A SEQUENCE means explicit parameters. Anything else must be a named-curve OID.
  if (!cbs_peek_asn1_tag(in, CBS_ASN1_SEQUENCE)) {
    CBS oid;
    if (!cbs_get_asn1(in, &oid, CBS_ASN1_OBJECT)) {
      decode_error();
      return nullptr;
    }
    for (const NamedCurve& c : kCurves) {
      if (oid_is(oid, c.oid, c.len)) {
        *kind = 1;
        return c.group();
      }
    }
    fail(ec_reason::kUnknownGroup);
    return nullptr;
  }
  ExplicitPrimeCurve curve;
  if (!ec_parse_explicit_prime_curve(in, &curve)) return nullptr;
  for (const NamedCurve& c : kCurves) {
    const EcGroup* g = c.group();
    uint8_t n[EC_MAX_BYTES];
    // The parsed order is compared first because it is cheap. The full curve is checked only for a
    // group with the same order.
    ec_internal::words_to_be_bytes(n, g->order_bytes, g->order->N.d);
    if (!same_value(curve.order, n, g->order_bytes)) continue;
    // Only the first group of that order is compared.
    if (!explicit_matches(g, curve)) break;
    *kind = 2;
    return g;
  }
  fail(ec_reason::kUnknownGroup);
  return nullptr;
}

int ec_key_marshal_private_key(CBB* out, const EcKey* key, int flags) {
  if (key == nullptr || key->group == nullptr || !key->has_private) {
    return fail(ERR_NULL_ARGUMENT);
  }
  if (!marshal_private_key(out, key, flags)) return fail(ec_reason::kEncodeError);
  return 1;
}

int ec_key_parse_private_key(EcKey* key, CBS* in, const EcGroup* group) {
  CBS seq, priv, params, pub_field, bits;
  int has_params = 0, has_pub = 0;
  // The structure is version 1, then the private OCTET STRING, then the optional [0] parameters.
  if (!cbs_get_asn1(in, &seq, CBS_ASN1_SEQUENCE) || !get_small_uint(&seq, 1) ||
      !cbs_get_asn1(&seq, &priv, CBS_ASN1_OCTETSTRING) ||
      !cbs_get_optional_asn1(&seq, &params, &has_params, kTagParams)) {
    return decode_error();
  }
  int kind = 0;
  if (has_params) {
    const EcGroup* named = ec_key_parse_parameters(&params, &kind);
    if (named == nullptr) return 0;
    // When the caller already knows the group, as in PKCS#8, the embedded parameters must name
    // that same group.
    if (group != nullptr && group != named) return fail(ec_reason::kGroupMismatch);
    // The [0] wrapper must hold the parameters and nothing else.
    if (params.len != 0) return decode_error();
    group = named;
  }
  if (group == nullptr) return fail(ec_reason::kMissingParameters);
  // The key is built in a local EcKey and copied into *key only after every check has passed, so
  // *key is left untouched on failure.
  EcKey k;
  if (!ec_key_set_private_key(&k, group, priv.data, priv.len)) return 0;
  k.from_explicit_params = kind == 2;
  uint8_t first = 0;
  if (!cbs_get_optional_asn1(&seq, &pub_field, &has_pub, kTagPublic)) {
    ec_key_clear(&k);
    return decode_error();
  }
  if (has_pub) {
    if (!cbs_get_asn1(&pub_field, &bits, CBS_ASN1_BITSTRING) || pub_field.len != 0 ||
        !parse_public_bits(&bits, &first) ||
        !ec_point_from_octets(group, &k.pub, bits.data, bits.len)) {
      ec_key_clear(&k);
      return decode_error();
    }
    // The low bit only carries the parity of y. Clearing it maps 03 to 02 and 07 to 06, so
    // marshal_private_key writes the key back in the same kind of form.
    k.point_form = first & ~1;
  } else {
    // The public point was derived from the scalar: re-encoding leaves it out again.
    k.enc_flags |= EC_PKEY_NO_PUBKEY;
  }
  if (seq.len != 0) {
    ec_key_clear(&k);
    return decode_error();
  }
  // A stated public key must be the private key's own.
  if (!ec_key_check(&k)) {
    ec_key_clear(&k);
    return 0;
  }
  // The destination's key_method is carried over and survives the assignment below.
  k.key_method = key->key_method;
  *key = k;
  ec_key_clear(&k);
  return 1;
}

int ec_pub_decode_spki(EcKey* key, const uint8_t* der, size_t len) {
  CBS in, spki, alg, bits;
  // The input must be exactly one SEQUENCE with no trailing bytes.
  cbs_init(&in, der, len);
  if (!cbs_get_asn1(&in, &spki, CBS_ASN1_SEQUENCE) || in.len != 0 ||
      !cbs_get_asn1(&spki, &alg, CBS_ASN1_SEQUENCE)) {
    return decode_error();
  }
  int kind = 0;
  const EcGroup* g = parse_ec_algorithm(&alg, &kind);
  if (g == nullptr) return 0;
  uint8_t unused = 1;
  if (!cbs_get_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || spki.len != 0 ||
      !cbs_get_u8(&bits, &unused) || unused != 0) {
    return decode_error();
  }
  // What is left of the BIT STRING after the unused-bits byte is the point's octet encoding.
  if (!ec_key_set_public_octets(key, g, bits.data, bits.len)) return 0;
  key->from_explicit_params = kind == 2;
  return 1;
}

int ec_pub_encode_spki(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len) {
  if (key->group == nullptr || !key->has_public) return fail(ERR_NULL_ARGUMENT);
  // Always the named curve and the uncompressed point, whatever the key was read from.
  const uint8_t* curve_oid;
  size_t curve_len;
  if (!ec_curve_oid(key->group->curve_name, &curve_oid, &curve_len)) return 0;
  uint8_t point[1 + 2 * EC_MAX_BYTES];
  size_t plen =
      ec_point_to_octets(key->group, &key->pub, EcPointForm::kUncompressed, point, sizeof(point));
  if (plen == 0) return 0;
  CBB cbb, spki, alg, oid, bits;
  // All writes go into the caller's fixed buffer, so any failure is reported as a buffer that is
  // too small.
  if (!cbb_init_fixed(&cbb, out, out_cap) || !cbb_add_asn1(&cbb, &spki, CBS_ASN1_SEQUENCE) ||
      !cbb_add_asn1(&spki, &alg, CBS_ASN1_SEQUENCE) || !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !cbb_add_bytes(&oid, kOidEcPublicKey, sizeof(kOidEcPublicKey)) ||
      !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) || !cbb_add_bytes(&oid, curve_oid, curve_len) ||
      !cbb_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || !cbb_add_u8(&bits, 0) ||
      !cbb_add_bytes(&bits, point, plen) || !cbb_flush(&cbb)) {
    cbb_cleanup(&cbb);
    return fail(ec_reason::kBufferTooSmall);
  }
  *out_len = cbb_len(&cbb);
  cbb_cleanup(&cbb);
  return 1;
}

int ec_private_key_decode(EcKey* key, const uint8_t* der, size_t len, const EcGroup* group) {
  CBS in;
  cbs_init(&in, der, len);
  if (!ec_key_parse_private_key(key, &in, group)) return 0;
  // Bytes after the ECPrivateKey clear the already-filled key and fail.
  if (in.len != 0) {
    ec_key_clear(key);
    return decode_error();
  }
  return 1;
}

int ec_private_key_encode(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len) {
  if (key->group == nullptr || !key->has_private) return fail(ERR_NULL_ARGUMENT);
  CBB cbb;
  if (!cbb_init_fixed(&cbb, out, out_cap) || !marshal_private_key(&cbb, key, key->enc_flags)) {
    cbb_cleanup(&cbb);
    return fail(ec_reason::kBufferTooSmall);
  }
  return finish(&cbb, out_len);
}

int ec_pkcs8_decode(EcKey* key, const uint8_t* der, size_t len) {
  CBS in, seq, alg, octets;
  uint64_t version = 2;
  cbs_init(&in, der, len);
  // Versions 0 and 1 are accepted.
  if (!cbs_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) || in.len != 0 ||
      !cbs_get_asn1_uint64(&seq, &version) || version > 1 ||
      !cbs_get_asn1(&seq, &alg, CBS_ASN1_SEQUENCE)) {
    return decode_error();
  }
  int kind = 0;
  const EcGroup* g = parse_ec_algorithm(&alg, &kind);
  if (g == nullptr) return 0;
  // After the key only the optional [0] attributes may follow; an EC key takes no [1] public
  // key field.
  if (!cbs_get_asn1(&seq, &octets, CBS_ASN1_OCTETSTRING) ||
      !cbs_get_optional_asn1(&seq, nullptr, nullptr, kTagAttributes) ||
      cbs_peek_asn1_tag(&seq, kTagPkcs8Public) || seq.len != 0) {
    return decode_error();
  }
  // The algorithm's group is passed down, so inner [0] parameters naming any other group fail with
  // kGroupMismatch.
  if (!ec_private_key_decode(key, octets.data, octets.len, g)) return 0;
  // The explicit-parameters flag comes from the outer algorithm identifier and overrides whatever
  // the inner parse set.
  key->from_explicit_params = kind == 2;
  return 1;
}

int ec_pkcs8_encode(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len) {
  if (key->group == nullptr || !key->has_private) return fail(ERR_NULL_ARGUMENT);
  const uint8_t* curve_oid;
  size_t curve_len;
  if (!ec_curve_oid(key->group->curve_name, &curve_oid, &curve_len)) return 0;
  // The algorithm identifier names the curve, so the inner structure never repeats it.
  CBB cbb, seq, alg, oid, octets;
  // The outer version written is 0, and the inner ECPrivateKey leaves out the parameters while
  // keeping the key's other encoding flags.
  if (!cbb_init_fixed(&cbb, out, out_cap) || !cbb_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE) ||
      !cbb_add_asn1_uint64(&seq, 0) || !cbb_add_asn1(&seq, &alg, CBS_ASN1_SEQUENCE) ||
      !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !cbb_add_bytes(&oid, kOidEcPublicKey, sizeof(kOidEcPublicKey)) ||
      !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) || !cbb_add_bytes(&oid, curve_oid, curve_len) ||
      !cbb_add_asn1(&seq, &octets, CBS_ASN1_OCTETSTRING) ||
      !marshal_private_key(&octets, key, key->enc_flags | EC_PKEY_NO_PARAMETERS)) {
    cbb_cleanup(&cbb);
    return fail(ec_reason::kBufferTooSmall);
  }
  return finish(&cbb, out_len);
}

}  // namespace crypto

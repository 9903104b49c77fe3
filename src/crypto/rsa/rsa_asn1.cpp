// DER forms of RSA keys (RSAPublicKey, RSAPrivateKey), the RSASSA-PSS parameters, and the
// SubjectPublicKeyInfo / PrivateKeyInfo wrappers for rsaEncryption and RSASSA-PSS keys.

#include <cstring>

#include "crypto/bn/bn_codec.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/rsa/rsa.h"

// Pushes an RSA-library reason onto the error queue; EVP_PUSH below does the same for the EVP
// library. Neither returns, so each call site still returns its own failure value.
#define RSA_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_RSA, (reason))
#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

// Reads one unsigned DER INTEGER into *out. The BigNum is allocated only when the slot is null, so
// an existing number is overwritten in place. Whatever was allocated stays in the slot even if
// parsing then fails, and rsa_free releases it with the key.
int parse_integer(CBS* cbs, BigNum** out) {
  if (*out == nullptr && (*out = bignum_new()) == nullptr) return 0;
  return bn_parse_asn1_unsigned(cbs, *out);
}

// A null field fails with RSA_R_VALUE_MISSING, so a key lacking any listed component (for example
// a d-only key with no e) cannot be written in a form that includes it.
int marshal_integer(CBB* cbb, const BigNum* bn) {
  if (bn == nullptr) {
    RSA_PUSH(RSA_R_VALUE_MISSING);
    return 0;
  }
  return bn_marshal_asn1(cbb, bn);
}

// One row per accepted hash: the id used throughout this file and the OID content octets, of which
// only the first len of the nine bytes count.
struct HashOid {
  int id;
  uint8_t oid[9];
  uint8_t len;
};

// These ids are exactly the ones digest_for_id maps to a digest, so anything rsa_pss_params_create
// stores can be turned back into a digest.
const HashOid kHashOids[] = {
    {64, {0x2b, 0x0e, 0x03, 0x02, 0x1a}, 5},
    {675, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9},
    {672, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9},
    {673, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9},
    {674, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9},
};
// The only mask-generation OID accepted in the [1] field; kMgf1Id is what rsa_pss_params_parse
// records for it.
const uint8_t kMgf1Oid[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08};
constexpr int kMgf1Id = 911;
// The two AlgorithmIdentifier OIDs read_rsa_algorithm recognises; the encoders only ever write
// kRsaOid.
const uint8_t kRsaOid[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const uint8_t kRsaPssOid[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};

// Linear search; a null result is what rsa_pss_params_create reports as
// EVP_R_UNSUPPORTED_ALGORITHM.
const HashOid* hash_by_id(int id) {
  for (const HashOid& h : kHashOids) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

// A null id means the field was absent from the PSS parameters and defaults to SHA-1. An id
// outside the table yields null, so the caller can report an unsupported algorithm.
const DigestMethod* digest_for_id(const int* id) {
  if (id == nullptr) return md_sha1();
  switch (*id) {
    case 64:
      return md_sha1();
    case 675:
      return md_sha224();
    case 672:
      return md_sha256();
    case 673:
      return md_sha384();
    case 674:
      return md_sha512();
    default:
      return nullptr;
  }
}

// Optional PSS fields are heap pointers so that null can mean absent. Returns null on allocation
// failure; rsa_pss_params_free releases the result with mem_free.
int* new_int(int v) {
  auto* p = static_cast<int*>(mem_alloc(sizeof(int)));
  if (p != nullptr) *p = v;
  return p;
}

// 64-bit counterpart of new_int, used for the salt length and the trailer field.
int64_t* new_i64(int64_t v) {
  auto* p = static_cast<int64_t*>(mem_alloc(sizeof(int64_t)));
  if (p != nullptr) *p = v;
  return p;
}

// AlgorithmIdentifier of a hash: SEQUENCE { OID, NULL or nothing }. *out_unknown is set when the
// OID is well formed but not one of the table's.
int parse_hash_alg(CBS* cbs, int* out_id, bool* out_unknown) {
  CBS seq, oid;
  *out_unknown = false;
  // A missing SEQUENCE or OID leaves *out_unknown false, so the caller reports only a decode
  // error.
  if (!cbs_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&seq, &oid, CBS_ASN1_OBJECT)) {
    return 0;
  }
  // Only an empty NULL may follow the OID, and nothing may come after it. Other parameters, a NULL
  // with contents, or trailing bytes all fail.
  if (seq.len > 0) {
    CBS null_param;
    if (!cbs_get_asn1(&seq, &null_param, CBS_ASN1_NULL) || null_param.len != 0 || seq.len != 0) {
      return 0;
    }
  }
  // The lengths are compared first, so memcmp never reads past a shorter OID.
  for (const HashOid& h : kHashOids) {
    if (oid.len == h.len && std::memcmp(oid.data, h.oid, h.len) == 0) {
      *out_id = h.id;
      return 1;
    }
  }
  *out_unknown = true;
  // A well-formed but unlisted OID fails with *out_unknown set. This lets callers push
  // EVP_R_UNSUPPORTED_ALGORITHM ahead of the decode error.
  return 0;
}

}  // namespace

// ---- RSAPublicKey / RSAPrivateKey --------------------------------------------------------------

RsaKey* rsa_parse_public_key(CBS* reader) {
  // Reads SEQUENCE { n, e } with nothing else inside it. Only the SEQUENCE is consumed from
  // reader; any bytes after it are left for the caller to refuse.
  RsaKey* key = rsa_new();
  if (key == nullptr) return nullptr;
  CBS seq;
  if (!cbs_get_asn1(reader, &seq, CBS_ASN1_SEQUENCE) || !parse_integer(&seq, &key->n) ||
      !parse_integer(&seq, &key->e) || seq.len != 0) {
    RSA_PUSH(RSA_R_BAD_ENCODING);
    rsa_free(key);
    return nullptr;
  }
  // With only n and e set, rsa_check_key amounts to the public checks on n's size, sign and parity
  // and on e.
  if (!rsa_check_key(key)) {
    RSA_PUSH(RSA_R_BAD_RSA_PARAMETERS);
    rsa_free(key);
    return nullptr;
  }
  return key;
}

namespace {
// One whole DER element read by `parse`; bytes after it are refused.
RsaKey* parse_whole(const uint8_t* der, size_t len, RsaKey* (*parse)(CBS*)) {
  CBS cbs;
  cbs_init(&cbs, der, len);
  // parse pushes its own errors, so a null result returns at once without adding another.
  RsaKey* key = parse(&cbs);
  if (key == nullptr) return nullptr;
  if (cbs.len != 0) {
    RSA_PUSH(RSA_R_BAD_ENCODING);
    rsa_free(key);
    return nullptr;
  }
  return key;
}
}  // namespace

RsaKey* rsa_public_key_from_der(const uint8_t* der, size_t len) {
  return parse_whole(der, len, rsa_parse_public_key);
}

// Reads the version, then n, e, d, p, q, dmp1, dmq1 and iqmp in that fixed order.
RsaKey* rsa_parse_private_key(CBS* reader) {
  RsaKey* key = rsa_new();
  if (key == nullptr) return nullptr;
  CBS seq;
  uint64_t version = 0;
  if (!cbs_get_asn1(reader, &seq, CBS_ASN1_SEQUENCE) || !cbs_get_asn1_uint64(&seq, &version)) {
    RSA_PUSH(RSA_R_BAD_ENCODING);
    rsa_free(key);
    return nullptr;
  }
  // Any nonzero version fails with RSA_R_BAD_VERSION.
  if (version != 0) {
    RSA_PUSH(RSA_R_BAD_VERSION);
    rsa_free(key);
    return nullptr;
  }
  // parse_integer allocates every slot, so all eight are non-null once this succeeds. The zero
  // tests below rely on that.
  if (!parse_integer(&seq, &key->n) || !parse_integer(&seq, &key->e) ||
      !parse_integer(&seq, &key->d) || !parse_integer(&seq, &key->p) ||
      !parse_integer(&seq, &key->q) || !parse_integer(&seq, &key->dmp1) ||
      !parse_integer(&seq, &key->dmq1) || !parse_integer(&seq, &key->iqmp)) {
    rsa_free(key);
    return nullptr;
  }
  if (seq.len != 0) {
    RSA_PUSH(RSA_R_BAD_ENCODING);
    rsa_free(key);
    return nullptr;
  }
  // Non-zero n and d with all six other integers zero is read as a d-only key. The zero
  // placeholders are freed and nulled, and RSA_FLAG_NO_PUBLIC_EXPONENT is set.
  // rsa_classify_components then returns 4, and rsa_check_public_key accepts the missing e instead
  // of rejecting a zero e.
  if (!BN_is_zero(key->d) && !BN_is_zero(key->n) && BN_is_zero(key->e) && BN_is_zero(key->iqmp) &&
      BN_is_zero(key->p) && BN_is_zero(key->q) && BN_is_zero(key->dmp1) && BN_is_zero(key->dmq1)) {
    for (BigNum** slot : {&key->e, &key->p, &key->q, &key->dmp1, &key->dmq1, &key->iqmp}) {
      bignum_free(*slot);
      *slot = nullptr;
    }
    key->flags |= RSA_FLAG_NO_PUBLIC_EXPONENT;
  }
  // For a full key this checks n = p·q, d·e ≡ 1 modulo p-1 and q-1, and the CRT values. A d-only
  // key gets only the modulus checks.
  if (!rsa_check_key(key)) {
    RSA_PUSH(RSA_R_BAD_RSA_PARAMETERS);
    rsa_free(key);
    return nullptr;
  }
  return key;
}

RsaKey* rsa_private_key_from_der(const uint8_t* der, size_t len) {
  return parse_whole(der, len, rsa_parse_private_key);
}

int rsa_marshal_public_key(CBB* builder, const RsaKey* key) {
  CBB seq;
  if (!cbb_add_asn1(builder, &seq, CBS_ASN1_SEQUENCE) || !marshal_integer(&seq, key->n) ||
      !marshal_integer(&seq, key->e) || !cbb_flush(builder)) {
    RSA_PUSH(RSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// Writes version 0 and the eight integers in the order rsa_parse_private_key reads them. Any null
// component, such as e of a d-only key or absent CRT values, fails the whole encoding.
int rsa_marshal_private_key(CBB* builder, const RsaKey* key) {
  CBB seq;
  if (!cbb_add_asn1(builder, &seq, CBS_ASN1_SEQUENCE) || !cbb_add_asn1_uint64(&seq, 0) ||
      !marshal_integer(&seq, key->n) || !marshal_integer(&seq, key->e) ||
      !marshal_integer(&seq, key->d) || !marshal_integer(&seq, key->p) ||
      !marshal_integer(&seq, key->q) || !marshal_integer(&seq, key->dmp1) ||
      !marshal_integer(&seq, key->dmq1) || !marshal_integer(&seq, key->iqmp) ||
      !cbb_flush(builder)) {
    RSA_PUSH(RSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// On success *out is a new buffer from cbb_finish. On failure cbb_cleanup releases whatever was
// built.
int rsa_public_key_to_der(uint8_t** out, size_t* out_len, const RsaKey* key) {
  CBB cbb;
  if (!cbb_init(&cbb, 0) || !rsa_marshal_public_key(&cbb, key) || !cbb_finish(&cbb, out, out_len)) {
    RSA_PUSH(RSA_R_ENCODE_ERROR);
    cbb_cleanup(&cbb);
    return 0;
  }
  return 1;
}

// ---- RSASSA-PSS parameters ----------------------------------------------------------------------

void rsa_pss_params_free(RsaPssParams* params) {
  // Null-safe. The mask-generation record's two fields are freed before the record itself.
  if (params == nullptr) return;
  mem_free(params->hash_algorithm);
  if (params->mask_gen_algorithm != nullptr) {
    mem_free(params->mask_gen_algorithm->algorithm);
    mem_free(params->mask_gen_algorithm->hash);
    mem_free(params->mask_gen_algorithm);
  }
  mem_free(params->salt_length);
  mem_free(params->trailer_field);
  mem_free(params);
}

int rsa_pss_params_create(const DigestMethod* md, const DigestMethod* mgf1_md, int salt_len,
                          RsaPssParams** out) {
  // An all-default request returns 1 without allocating and leaves *out untouched, so a caller's
  // null pointer means "no parameters".
  if (md == nullptr && mgf1_md == nullptr && salt_len == RSA_PSS_SALTLEN_AUTO) return 1;
  auto* params = static_cast<RsaPssParams*>(mem_zalloc(sizeof(RsaPssParams)));
  if (params == nullptr) return 0;
  bool ok = true;
  // Fields are stored only when they differ from the defaults that rsa_pss_params_get_digests
  // assumes: id 64 for either hash, and salt 20. Example: ids 672 and 672 with salt 32 store 672,
  // 672 and 32. Id 64 with salt 20 stores nothing and leaves an all-null record.
  if (md != nullptr && md->id != 64) {
    if (hash_by_id(md->id) == nullptr) {
      EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM);
      ok = false;
    } else {
      ok = (params->hash_algorithm = new_int(md->id)) != nullptr;
    }
  }
  // Each step runs only while ok holds, so the first failure stops further allocation. Whatever
  // was already set is freed below.
  if (ok && mgf1_md != nullptr && mgf1_md->id != 64) {
    if (hash_by_id(mgf1_md->id) == nullptr) {
      EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM);
      ok = false;
    } else {
      params->mask_gen_algorithm =
          static_cast<RsaPssParams::MaskGen*>(mem_zalloc(sizeof(RsaPssParams::MaskGen)));
      ok = params->mask_gen_algorithm != nullptr &&
           (params->mask_gen_algorithm->hash = new_int(mgf1_md->id)) != nullptr;
    }
  }
  // Negative salt lengths fail; 20, the default, is left absent.
  if (ok && salt_len != 20) {
    if (salt_len < 0) {
      ok = false;
    } else {
      ok = (params->salt_length = new_i64(salt_len)) != nullptr;
    }
  }
  // On failure the partly built record is freed and *out is not written.
  if (!ok) {
    rsa_pss_params_free(params);
    return 0;
  }
  *out = params;
  return 1;
}

// Fills all three outputs or none. Absent fields become SHA-1 for either hash and 20 for the salt.
int rsa_pss_params_get_digests(const RsaPssParams* params, const DigestMethod** out_md,
                               const DigestMethod** out_mgf1_md, int* out_salt_len) {
  if (params == nullptr || out_md == nullptr || out_mgf1_md == nullptr || out_salt_len == nullptr) {
    return 0;
  }
  const DigestMethod* md = digest_for_id(params->hash_algorithm);
  const DigestMethod* mgf1 = digest_for_id(
      params->mask_gen_algorithm == nullptr ? nullptr : params->mask_gen_algorithm->hash);
  if (md == nullptr || mgf1 == nullptr) {
    EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  // The salt is stored as int64_t but returned as int, so values above 0x7FFFFFFF are refused
  // rather than truncated.
  int64_t salt = params->salt_length == nullptr ? 20 : *params->salt_length;
  if (salt < 0 || salt > 0x7FFFFFFF) {
    EVP_PUSH(EVP_R_INVALID_PSS_SALT_LEN);
    return 0;
  }
  // An absent trailer field is accepted; a present one must be 1.
  if (params->trailer_field != nullptr && *params->trailer_field != 1) {
    EVP_PUSH(EVP_R_INVALID_PSS_TRAILER_FIELD);
    return 0;
  }
  *out_md = md;
  *out_mgf1_md = mgf1;
  *out_salt_len = static_cast<int>(salt);
  return 1;
}

int rsa_pss_params_parse(CBS* reader, RsaPssParams** out) {
  // Empty parameter bytes mean every field takes its default. The call returns 1 with *out
  // untouched, so a caller starting from null keeps null.
  if (reader->len == 0) return 1;
  CBS seq;
  // The parameters must be exactly one SEQUENCE with nothing after it.
  if (!cbs_get_asn1(reader, &seq, CBS_ASN1_SEQUENCE) || reader->len != 0) return 0;
  auto* params = static_cast<RsaPssParams*>(mem_zalloc(sizeof(RsaPssParams)));
  if (params == nullptr) return 0;
  // Shared failure path. It pushes reason unless reason is 0 (used after allocation failures),
  // frees the partial record, and returns 0, so *out is never set on failure.
  auto fail = [&](int reason) {
    if (reason != 0) EVP_PUSH(reason);
    rsa_pss_params_free(params);
    return 0;
  };
  CBS field;
  int present = 0;
  bool unknown = false;
  // Fields are read in tag order: [0] hash, [1] mask generation, [2] salt, [3] trailer. Each
  // optional read looks only at the next element. A field out of order is therefore left unread
  // and caught by the final seq.len check.
  const uint32_t tag0 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
  const uint32_t tag1 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1;
  const uint32_t tag2 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 2;
  const uint32_t tag3 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 3;
  if (!cbs_get_optional_asn1(&seq, &field, &present, tag0)) return fail(EVP_R_DECODE_ERROR);
  if (present) {
    int id = 0;
    // field must hold exactly one hash AlgorithmIdentifier. A valid but unlisted OID adds
    // EVP_R_UNSUPPORTED_ALGORITHM before the decode error.
    if (!parse_hash_alg(&field, &id, &unknown) || field.len != 0) {
      if (unknown) EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM);
      return fail(EVP_R_DECODE_ERROR);
    }
    if ((params->hash_algorithm = new_int(id)) == nullptr) return fail(0);
  }
  if (!cbs_get_optional_asn1(&seq, &field, &present, tag1)) return fail(EVP_R_DECODE_ERROR);
  if (present) {
    CBS mgf, oid;
    int id = 0;
    // The [1] field is SEQUENCE { OID, hash AlgorithmIdentifier }, with nothing after it in field.
    if (!cbs_get_asn1(&field, &mgf, CBS_ASN1_SEQUENCE) || field.len != 0 ||
        !cbs_get_asn1(&mgf, &oid, CBS_ASN1_OBJECT)) {
      return fail(EVP_R_DECODE_ERROR);
    }
    if (oid.len != sizeof(kMgf1Oid) || std::memcmp(oid.data, kMgf1Oid, sizeof(kMgf1Oid)) != 0) {
      EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM);
      return fail(EVP_R_DECODE_ERROR);
    }
    if (!parse_hash_alg(&mgf, &id, &unknown) || mgf.len != 0) {
      if (unknown) EVP_PUSH(EVP_R_UNSUPPORTED_ALGORITHM);
      return fail(EVP_R_DECODE_ERROR);
    }
    params->mask_gen_algorithm =
        static_cast<RsaPssParams::MaskGen*>(mem_zalloc(sizeof(RsaPssParams::MaskGen)));
    // A parsed mask record gets both fields: algorithm is always kMgf1Id, and hash is the parsed
    // id.
    if (params->mask_gen_algorithm == nullptr ||
        (params->mask_gen_algorithm->algorithm = new_int(kMgf1Id)) == nullptr ||
        (params->mask_gen_algorithm->hash = new_int(id)) == nullptr) {
      return fail(0);
    }
  }
  if (!cbs_get_optional_asn1(&seq, &field, &present, tag2)) return fail(EVP_R_DECODE_ERROR);
  if (present) {
    int64_t v = 0;
    // Reads a signed INTEGER; a negative salt gets its own reason code.
    if (!cbs_get_asn1_int64(&field, &v) || field.len != 0) return fail(EVP_R_DECODE_ERROR);
    if (v < 0) return fail(EVP_R_INVALID_PSS_SALT_LEN);
    if ((params->salt_length = new_i64(v)) == nullptr) return fail(0);
  }
  if (!cbs_get_optional_asn1(&seq, &field, &present, tag3)) return fail(EVP_R_DECODE_ERROR);
  if (present) {
    int64_t v = 0;
    if (!cbs_get_asn1_int64(&field, &v) || field.len != 0) return fail(EVP_R_DECODE_ERROR);
    if (v != 1) return fail(EVP_R_INVALID_PSS_TRAILER_FIELD);
    if ((params->trailer_field = new_i64(v)) == nullptr) return fail(0);
  }
  // Extra or out-of-order fields are still here and fail the parse.
  if (seq.len != 0) return fail(EVP_R_DECODE_ERROR);
  *out = params;
  return 1;
}

// ---- SubjectPublicKeyInfo and PrivateKeyInfo ----------------------------------------------------

namespace {

// Reads AlgorithmIdentifier { OID, params } and returns the RSA type, or 0.
int read_rsa_algorithm(CBS* cbs, CBS* params) {
  CBS alg, oid;
  if (!cbs_get_asn1(cbs, &alg, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&alg, &oid, CBS_ASN1_OBJECT)) {
    return 0;
  }
  *params = alg;
  // params now holds whatever followed the OID, possibly nothing; the caller decides what is
  // allowed there. Any other OID returns 0, which callers treat as a decode error.
  if (oid.len == 9 && std::memcmp(oid.data, kRsaOid, 9) == 0) return PKEY_RSA;
  if (oid.len == 9 && std::memcmp(oid.data, kRsaPssOid, 9) == 0) return PKEY_RSA_PSS;
  return 0;
}

}  // namespace

// The outer SEQUENCE must fill the buffer. The BIT STRING's first byte, the unused-bit count, must
// be 0, and the rest must be exactly one RSAPublicKey.
RsaKey* rsa_spki_decode(const uint8_t* der, size_t len, int* out_type) {
  CBS cbs, spki, params, bits;
  uint8_t unused = 0;
  cbs_init(&cbs, der, len);
  int type = 0;
  if (!cbs_get_asn1(&cbs, &spki, CBS_ASN1_SEQUENCE) || cbs.len != 0 ||
      (type = read_rsa_algorithm(&spki, &params)) == 0 ||
      !cbs_get_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || spki.len != 0 ||
      !cbs_get_u8(&bits, &unused) || unused != 0) {
    EVP_PUSH(EVP_R_DECODE_ERROR);
    return nullptr;
  }
  RsaPssParams* pss = nullptr;
  // Only PSS keys read parameters. pss passes to the key on success and is freed alongside it on
  // failure.
  if (type == PKEY_RSA_PSS && !rsa_pss_params_parse(&params, &pss)) {
    EVP_PUSH(EVP_R_DECODE_ERROR);
    return nullptr;
  }
  // rsa_parse_public_key also runs rsa_check_key; bits.len must then be zero so that nothing
  // trails the key.
  RsaKey* key = rsa_parse_public_key(&bits);
  if (key == nullptr || bits.len != 0) {
    EVP_PUSH(EVP_R_DECODE_ERROR);
    rsa_free(key);
    rsa_pss_params_free(pss);
    return nullptr;
  }
  // *out_type is PKEY_RSA or PKEY_RSA_PSS, taken from the OID. It is written only on success.
  key->pss_params = pss;
  *out_type = type;
  return key;
}

RsaKey* rsa_pkcs8_decode(const uint8_t* der, size_t len, int* out_type) {
  CBS cbs, info, params, octets;
  uint64_t version = 0;
  cbs_init(&cbs, der, len);
  int type = 0;
  // Accepts version 0 or 1, then an RSA AlgorithmIdentifier, then the RSAPrivateKey wrapped in an
  // OCTET STRING.
  if (!cbs_get_asn1(&cbs, &info, CBS_ASN1_SEQUENCE) || cbs.len != 0 ||
      !cbs_get_asn1_uint64(&info, &version) || version > 1 ||
      (type = read_rsa_algorithm(&info, &params)) == 0 ||
      !cbs_get_asn1(&info, &octets, CBS_ASN1_OCTETSTRING)) {
    EVP_PUSH(EVP_R_DECODE_ERROR);
    return nullptr;
  }
  RsaPssParams* pss = nullptr;
  // kRsaOid keys need their parameters to be exactly one empty NULL. PSS keys may carry parameters
  // or none.
  if (type == PKEY_RSA) {
    CBS null_param;
    if (!cbs_get_asn1(&params, &null_param, CBS_ASN1_NULL) || null_param.len != 0 ||
        params.len != 0) {
      EVP_PUSH(EVP_R_DECODE_ERROR);
      return nullptr;
    }
  } else if (!rsa_pss_params_parse(&params, &pss)) {
    EVP_PUSH(EVP_R_DECODE_ERROR);
    return nullptr;
  }
  // The OCTET STRING must contain one RSAPrivateKey and nothing more.
  RsaKey* key = rsa_parse_private_key(&octets);
  if (key == nullptr || octets.len != 0) {
    EVP_PUSH(EVP_R_DECODE_ERROR);
    rsa_free(key);
    rsa_pss_params_free(pss);
    return nullptr;
  }
  key->pss_params = pss;
  *out_type = type;
  return key;
}

// Always writes kRsaOid with NULL parameters, whatever pss_params the key holds. Then comes a BIT
// STRING holding a zero unused-bit byte and the RSAPublicKey.
int rsa_spki_encode(CBB* builder, const RsaKey* key) {
  CBB spki, alg, oid, null_param, bits;
  if (!cbb_add_asn1(builder, &spki, CBS_ASN1_SEQUENCE) ||
      !cbb_add_asn1(&spki, &alg, CBS_ASN1_SEQUENCE) || !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !cbb_add_bytes(&oid, kRsaOid, 9) || !cbb_add_asn1(&alg, &null_param, CBS_ASN1_NULL) ||
      !cbb_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || !cbb_add_u8(&bits, 0) ||
      !rsa_marshal_public_key(&bits, key) || !cbb_flush(builder)) {
    EVP_PUSH(105);
    return 0;
  }
  return 1;
}

// Writes version 0, kRsaOid with NULL, and the RSAPrivateKey in an OCTET STRING. It fails for any
// key rsa_marshal_private_key cannot write.
int rsa_pkcs8_encode(CBB* builder, const RsaKey* key) {
  CBB info, alg, oid, null_param, octets;
  if (!cbb_add_asn1(builder, &info, CBS_ASN1_SEQUENCE) || !cbb_add_asn1_uint64(&info, 0) ||
      !cbb_add_asn1(&info, &alg, CBS_ASN1_SEQUENCE) || !cbb_add_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !cbb_add_bytes(&oid, kRsaOid, 9) || !cbb_add_asn1(&alg, &null_param, CBS_ASN1_NULL) ||
      !cbb_add_asn1(&info, &octets, CBS_ASN1_OCTETSTRING) ||
      !rsa_marshal_private_key(&octets, key) || !cbb_flush(builder)) {
    EVP_PUSH(105);
    return 0;
  }
  return 1;
}

}  // namespace crypto

/*
 * Maps between numeric identifiers, short names, long names and DER OID contents for a fixed table
 * of algorithms, curves and key types. Rows live in one constant array, and lookups by name or OID
 * go through three sorted pointer views of it that are built once, on first use. Each name or OID
 * query is a binary search over one of those views and returns the row's nid, or NID_undef when
 * nothing matches. A lookup by nid scans the array directly and does not need the views. Rows
 * without OID contents are reachable by name and nid but never by OID.
 */
#include "crypto/core/obj.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/core/fatal.h"

namespace crypto {

namespace {

// OID contents. 1.3.9999.99.54 / .55 are the experimental arcs of the hybrid groups; the
// SecP384r1MLKEM1024 group sits under a private enterprise arc of our choosing.
constexpr std::uint8_t kMd5[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05};
constexpr std::uint8_t kRsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
// 2.5.8.1.1, the X.500 arc's RSA, and 1.2.840.113549.1.1.7, RSAES-OAEP.
constexpr std::uint8_t kRsaX500[] = {0x55, 0x08, 0x01, 0x01};
constexpr std::uint8_t kRsaesOaep[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x07};
constexpr std::uint8_t kDh[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};
constexpr std::uint8_t kSha1[] = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
constexpr std::uint8_t kDsa[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};
constexpr std::uint8_t kRipemd160[] = {0x2b, 0x24, 0x03, 0x02, 0x01};
constexpr std::uint8_t kMd4[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04};
constexpr std::uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t kP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
#define NIST_HASH(last) \
  { 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last }
constexpr std::uint8_t kSha256[] = NIST_HASH(0x01);
constexpr std::uint8_t kSha384[] = NIST_HASH(0x02);
constexpr std::uint8_t kSha512[] = NIST_HASH(0x03);
constexpr std::uint8_t kSha224[] = NIST_HASH(0x04);
constexpr std::uint8_t kSha512_224[] = NIST_HASH(0x05);
constexpr std::uint8_t kSha512_256[] = NIST_HASH(0x06);
constexpr std::uint8_t kSha3_224[] = NIST_HASH(0x07);
constexpr std::uint8_t kSha3_256[] = NIST_HASH(0x08);
constexpr std::uint8_t kSha3_384[] = NIST_HASH(0x09);
constexpr std::uint8_t kSha3_512[] = NIST_HASH(0x0a);
constexpr std::uint8_t kShake128[] = NIST_HASH(0x0b);
constexpr std::uint8_t kShake256[] = NIST_HASH(0x0c);
#undef NIST_HASH
constexpr std::uint8_t kSecp224r1[] = {0x2b, 0x81, 0x04, 0x00, 0x21};
constexpr std::uint8_t kSecp256k1[] = {0x2b, 0x81, 0x04, 0x00, 0x0a};
constexpr std::uint8_t kSecp384r1[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kSecp521r1[] = {0x2b, 0x81, 0x04, 0x00, 0x23};
constexpr std::uint8_t kRsaPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
constexpr std::uint8_t kX25519[] = {0x2b, 0x65, 0x6e};
constexpr std::uint8_t kEd25519[] = {0x2b, 0x65, 0x70};
constexpr std::uint8_t kKem[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04};
constexpr std::uint8_t kMlkem512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x01};
constexpr std::uint8_t kMlkem768[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02};
constexpr std::uint8_t kMlkem1024[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03};
constexpr std::uint8_t kX25519Mlkem768[] = {0x2b, 0xce, 0x0f, 0x63, 0x36};
constexpr std::uint8_t kP256Mlkem768[] = {0x2b, 0xce, 0x0f, 0x63, 0x37};
constexpr std::uint8_t kPqdsa[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03};
constexpr std::uint8_t kMldsa44[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
constexpr std::uint8_t kMldsa65[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
constexpr std::uint8_t kMldsa87[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};
// 1.3.6.1.4.1.65535.998.1
constexpr std::uint8_t kP384Mlkem1024[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x83,
                                           0xff, 0x7f, 0x87, 0x66, 0x01};

// sizeof on the byte array gives the content length, so a row's length always matches its array;
// flags start at 0.
#define ROW(sn, ln, nid, oid) \
  { sn, ln, nid, sizeof(oid), oid, 0 }
// Length 0 with null data marks a row with no OID. The index builder leaves such rows out of the
// OID view.
#define ROW_NO_OID(sn, ln, nid) \
  { sn, ln, nid, 0, nullptr, 0 }

// Rows are listed in ascending nid order, but no lookup depends on that order. Each nid must lie
// in 1..998 or the first indexed lookup ends the process.
constexpr ObjectEntry kObjects[] = {
    ROW("MD5", "md5", NID_md5, kMd5),
    ROW("rsaEncryption", "rsaEncryption", NID_rsaEncryption, kRsa),
    ROW("RSA", "rsa", NID_rsa, kRsaX500),
    ROW("dhKeyAgreement", "dhKeyAgreement", NID_dhKeyAgreement, kDh),
    ROW("SHA1", "sha1", NID_sha1, kSha1),
    ROW_NO_OID("MD5-SHA1", "md5-sha1", NID_md5_sha1),
    ROW("DSA", "dsaEncryption", NID_dsa, kDsa),
    ROW("RIPEMD160", "ripemd160", NID_ripemd160, kRipemd160),
    ROW("MD4", "md4", NID_md4, kMd4),
    ROW("id-ecPublicKey", "id-ecPublicKey", NID_X9_62_id_ecPublicKey, kEcPublicKey),
    ROW("prime256v1", "prime256v1", NID_X9_62_prime256v1, kP256),
    ROW("SHA256", "sha256", NID_sha256, kSha256),
    ROW("SHA384", "sha384", NID_sha384, kSha384),
    ROW("SHA512", "sha512", NID_sha512, kSha512),
    ROW("SHA224", "sha224", NID_sha224, kSha224),
    ROW("secp224r1", "secp224r1", NID_secp224r1, kSecp224r1),
    ROW("secp256k1", "secp256k1", NID_secp256k1, kSecp256k1),
    ROW("secp384r1", "secp384r1", NID_secp384r1, kSecp384r1),
    ROW("secp521r1", "secp521r1", NID_secp521r1, kSecp521r1),
    ROW_NO_OID("HMAC", "hmac", NID_hmac),
    ROW("RSASSA-PSS", "rsassaPss", NID_rsassaPss, kRsaPss),
    ROW("RSAES-OAEP", "rsaesOaep", NID_rsaesOaep, kRsaesOaep),
    ROW("X25519", "X25519", NID_X25519, kX25519),
    ROW("ED25519", "ED25519", NID_ED25519, kEd25519),
    ROW("SHA512-256", "sha512-256", NID_sha512_256, kSha512_256),
    ROW("SHA3-224", "sha3-224", NID_sha3_224, kSha3_224),
    ROW("SHA3-256", "sha3-256", NID_sha3_256, kSha3_256),
    ROW("SHA3-384", "sha3-384", NID_sha3_384, kSha3_384),
    ROW("SHA3-512", "sha3-512", NID_sha3_512, kSha3_512),
    ROW_NO_OID("HKDF", "hkdf", NID_hkdf),
    ROW("KEM", "KEM", NID_kem, kKem),
    ROW("SHA512-224", "sha512-224", NID_sha512_224, kSha512_224),
    ROW("SHAKE128", "shake128", NID_shake128, kShake128),
    ROW("SHAKE256", "shake256", NID_shake256, kShake256),
    ROW("MLKEM512", "MLKEM512", NID_MLKEM512, kMlkem512),
    ROW("MLKEM768", "MLKEM768", NID_MLKEM768, kMlkem768),
    ROW("MLKEM1024", "MLKEM1024", NID_MLKEM1024, kMlkem1024),
    ROW("X25519MLKEM768", "X25519MLKEM768", NID_X25519MLKEM768, kX25519Mlkem768),
    ROW("SeyT686a5SDPWW839", "SeyT686a5SDPWW839", NID_SecP256r1MLKEM768, kP256Mlkem768),
    ROW("PQDSA", "PQDSA", NID_PQDSA, kPqdsa),
    ROW("MLDSA44", "MLDSA44", NID_MLDSA44, kMldsa44),
    ROW("MLDSA65", "MLDSA65", NID_MLDSA65, kMldsa65),
    ROW("MLDSA87", "MLDSA87", NID_MLDSA87, kMldsa87),
    ROW_NO_OID("ED25519ph", "ED25519ph", NID_ED25519ph),
    ROW("SecP384r1MLKEM1024", "SecP384r1MLKEM1024", NID_SecP384r1MLKEM1024, kP384Mlkem1024),
};
#undef ROW
#undef ROW_NO_OID

// Three views of pointers into kObjects. Each is sorted with the same comparison that bisect later
// applies to it.
struct Indexes {
  std::vector<const ObjectEntry*> by_sn, by_ln, by_oid;
};

// The function-local static is built on the first call and reused afterwards; C++ makes that first
// initialization thread-safe.
const Indexes& indexes() {
  static const Indexes idx = [] {
    Indexes i;
    for (const ObjectEntry& e : kObjects) {
      // The table is constant, so a bad row is a build mistake and stops the process rather than
      // returning an error.
      if (e.nid < 1 || e.nid > 998) fatal_error("object table: identifier out of range");
      i.by_sn.push_back(&e);
      i.by_ln.push_back(&e);
      // Rows without OID contents stay out of the OID view, so a zero-length key can never match
      // anything.
      if (e.length != 0) i.by_oid.push_back(&e);
    }
    std::sort(i.by_sn.begin(), i.by_sn.end(),
              [](auto* a, auto* b) { return std::strcmp(a->sn, b->sn) < 0; });
    std::sort(i.by_ln.begin(), i.by_ln.end(),
              [](auto* a, auto* b) { return std::strcmp(a->ln, b->ln) < 0; });
    // object_cmp orders by length first. For example, the 3-byte X25519 contents sort before every
    // 5-byte entry, whatever the bytes are.
    std::sort(i.by_oid.begin(), i.by_oid.end(),
              [](auto* a, auto* b) { return object_cmp(a, b) < 0; });
    return i;
  }();
  return idx;
}

// cmp returns the sign of an entry relative to the key. A negative result means the entry sorts
// before the key, so the search moves right; a positive result moves it left. The comparator must
// agree with the one used to sort the view, or matches are missed.
template <typename Cmp>
int bisect(const std::vector<const ObjectEntry*>& v, Cmp cmp) {
  std::size_t lo = 0, hi = v.size();
  while (lo < hi) {
    // This form cannot overflow, which lo + hi could.
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = cmp(v[mid]);
    if (c == 0) return v[mid]->nid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return NID_undef;
}

}  // namespace

// Compares lengths before any bytes. For example, lengths 3 and 5 give -1 without reading data.
// Equal lengths compare the bytes as unsigned values, so 0x86 ranks above 0x48.
int object_cmp(const ObjectEntry* a, const ObjectEntry* b) noexcept {
  if (a->length != b->length) return a->length < b->length ? -1 : 1;
  int result = 0;
  for (std::uint32_t i = 0; i < a->length; ++i) {
    const int d = int(a->data[i]) - int(b->data[i]);
    if (result == 0) result = d;  // every byte is visited; the first difference decides
  }
  // Collapses the byte difference to -1, 0 or 1.
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

int oid_bytes_to_nid(const std::uint8_t* data, std::size_t len) noexcept {
  // Keeps the length within 31 bits before it is narrowed into the 32-bit length field.
  if (len > 0x7FFFFFFF) return NID_undef;
  // A temporary search key. object_cmp reads only its length and data, so the null names and zero
  // nid are never used. With len 0, no indexed row has that length, so the search returns
  // NID_undef without touching data.
  const ObjectEntry key{nullptr, nullptr, 0, static_cast<std::uint32_t>(len), data, 0};
  return bisect(indexes().by_oid, [&](const ObjectEntry* e) { return object_cmp(e, &key); });
}

int object_to_nid(const ObjectEntry* object) noexcept {
  if (object == nullptr) return NID_undef;
  // A nonzero nid on the entry is returned as it is, without checking it against the table.
  if (object->nid != NID_undef) return object->nid;
  return bisect(indexes().by_oid, [&](const ObjectEntry* e) { return object_cmp(e, object); });
}

// An exact, case-sensitive match. For example, "SHA256" is found here, but "sha256" is found only
// by long_name_to_nid.
int short_name_to_nid(const char* name) noexcept {
  if (name == nullptr) return NID_undef;
  return bisect(indexes().by_sn, [&](const ObjectEntry* e) { return std::strcmp(e->sn, name); });
}

int long_name_to_nid(const char* name) noexcept {
  if (name == nullptr) return NID_undef;
  return bisect(indexes().by_ln, [&](const ObjectEntry* e) { return std::strcmp(e->ln, name); });
}

// A linear scan over the whole table. No row has nid 0, so NID_undef yields nullptr.
const ObjectEntry* object_by_nid(int nid) noexcept {
  for (const ObjectEntry& e : kObjects) {
    if (e.nid == nid) return &e;
  }
  return nullptr;
}

}  // namespace crypto

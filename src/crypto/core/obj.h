#pragma once

// The built-in object table: identifiers (nid), short and long names and OID contents of the
// algorithms, curves and key types the library names.

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr int NID_undef = 0;
inline constexpr int NID_md5 = 4;
inline constexpr int NID_rsaEncryption = 6;
inline constexpr int NID_rsa = 19;
inline constexpr int NID_dhKeyAgreement = 28;
inline constexpr int NID_sha1 = 64;
inline constexpr int NID_md5_sha1 = 114;
inline constexpr int NID_dsa = 116;
inline constexpr int NID_ripemd160 = 117;
inline constexpr int NID_md4 = 257;
inline constexpr int NID_X9_62_id_ecPublicKey = 408;
inline constexpr int NID_X9_62_prime256v1 = 415;
inline constexpr int NID_sha256 = 672;
inline constexpr int NID_sha384 = 673;
inline constexpr int NID_sha512 = 674;
inline constexpr int NID_sha224 = 675;
inline constexpr int NID_secp224r1 = 713;
inline constexpr int NID_secp256k1 = 714;
inline constexpr int NID_secp384r1 = 715;
inline constexpr int NID_secp521r1 = 716;
inline constexpr int NID_hmac = 855;
inline constexpr int NID_rsassaPss = 912;
inline constexpr int NID_rsaesOaep = 919;
inline constexpr int NID_X25519 = 948;
inline constexpr int NID_ED25519 = 949;
inline constexpr int NID_sha512_256 = 962;
inline constexpr int NID_sha3_224 = 965;
inline constexpr int NID_sha3_256 = 966;
inline constexpr int NID_sha3_384 = 967;
inline constexpr int NID_sha3_512 = 968;
inline constexpr int NID_hkdf = 969;
inline constexpr int NID_kem = 970;
inline constexpr int NID_sha512_224 = 978;
inline constexpr int NID_shake128 = 979;
inline constexpr int NID_shake256 = 980;
inline constexpr int NID_MLKEM512 = 988;
inline constexpr int NID_MLKEM768 = 989;
inline constexpr int NID_MLKEM1024 = 990;
inline constexpr int NID_X25519MLKEM768 = 991;
inline constexpr int NID_SecP256r1MLKEM768 = 992;
inline constexpr int NID_PQDSA = 993;
inline constexpr int NID_MLDSA44 = 994;
inline constexpr int NID_MLDSA65 = 995;
inline constexpr int NID_MLDSA87 = 996;
inline constexpr int NID_ED25519ph = 997;
inline constexpr int NID_SecP384r1MLKEM1024 = 998;

struct ObjectEntry {
  const char* sn;
  const char* ln;
  int nid;
  std::uint32_t length;      // OID content length (0: no OID)
  const std::uint8_t* data;  // OID content bytes (DER without tag and length)
  std::uint32_t flags;
};

// nid of the object whose OID contents are exactly these bytes; 0 when none matches.
int oid_bytes_to_nid(const std::uint8_t* data, std::size_t len) noexcept;
// The object's own nid when set, else a search by OID; 0 when unknown.
int object_to_nid(const ObjectEntry* object) noexcept;
int short_name_to_nid(const char* name) noexcept;
int long_name_to_nid(const char* name) noexcept;
// Lengths first (shorter first), then the bytes as unsigned values; visits every byte.
int object_cmp(const ObjectEntry* a, const ObjectEntry* b) noexcept;
// The table row of a nid, or nullptr.
const ObjectEntry* object_by_nid(int nid) noexcept;

}  // namespace crypto

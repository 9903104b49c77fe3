#pragma once
// The crypto library's programming interface for the rest of the program: RAII handles that own
// every library object they wrap (releasing, and wiping secrets, on destruction), error values
// instead of exceptions, and no library headers beyond this one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/core/secure_buffer.h"

namespace crypto {
struct EVP_PKEY;
}

namespace crypto::api {

// A failure without detail.
struct Unspecified {
  static constexpr std::string_view text() { return "Unspecified"; }
  bool operator==(const Unspecified&) const = default;
};

// Why a key was refused: one of "InvalidEncoding", "WrongAlgorithm", "UnexpectedError",
// "InconsistentComponents", "TooLarge", "TooSmall", "Unspecified".
struct KeyRejected {
  std::string_view reason;
  bool operator==(const KeyRejected&) const = default;
  static KeyRejected invalid_encoding() { return {"InvalidEncoding"}; }
  static KeyRejected wrong_algorithm() { return {"WrongAlgorithm"}; }
  static KeyRejected unexpected_error() { return {"UnexpectedError"}; }
  static KeyRejected inconsistent_components() { return {"InconsistentComponents"}; }
  static KeyRejected too_small() { return {"TooSmall"}; }
  static KeyRejected too_large() { return {"TooLarge"}; }
  static KeyRejected unspecified() { return {"Unspecified"}; }
};

// Fills the buffer from the library's random generator.
std::expected<void, Unspecified> rand_fill(std::span<std::uint8_t> out) noexcept;

// Always the error "FIPS mode not enabled!": this program never runs in FIPS mode.
std::expected<void, std::string_view> fips_mode_status() noexcept;

// One reference to a library key object.
class PKey {
 public:
  PKey() noexcept = default;
  explicit PKey(EVP_PKEY* adopt) noexcept : key_(adopt) {}
  PKey(const PKey& other) noexcept;
  PKey& operator=(const PKey& other) noexcept;
  PKey(PKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  PKey& operator=(PKey&& other) noexcept;
  ~PKey();

  EVP_PKEY* get() const noexcept { return key_; }
  explicit operator bool() const noexcept { return key_ != nullptr; }
  int bits() const noexcept;
  int type() const noexcept;

 private:
  EVP_PKEY* key_ = nullptr;
};

// ---- RSA ----------------------------------------------------------------------------------------

enum class RsaPadding { kPkcs1, kPss };
enum class DigestAlg : std::uint8_t { kSha1 = 0, kSha224, kSha256, kSha384, kSha512 };

// Verification parameter sets (padding, inclusive modulus-bit range, digest).
struct RsaParameters {
  RsaPadding padding;
  unsigned min_bits;
  unsigned max_bits;
  DigestAlg digest;
  std::string_view name;
};
extern const RsaParameters RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY;
extern const RsaParameters RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY;
extern const RsaParameters RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA256;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA384;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA512;
extern const RsaParameters RSA_PKCS1_3072_8192_SHA384;
extern const RsaParameters RSA_PSS_2048_8192_SHA256;
extern const RsaParameters RSA_PSS_2048_8192_SHA384;
extern const RsaParameters RSA_PSS_2048_8192_SHA512;

// Signing encodings.
struct RsaEncoding {
  RsaPadding padding;
  DigestAlg digest;
};
inline constexpr RsaEncoding RSA_PKCS1_SHA256{RsaPadding::kPkcs1, DigestAlg::kSha256};
inline constexpr RsaEncoding RSA_PKCS1_SHA384{RsaPadding::kPkcs1, DigestAlg::kSha384};
inline constexpr RsaEncoding RSA_PKCS1_SHA512{RsaPadding::kPkcs1, DigestAlg::kSha512};
inline constexpr RsaEncoding RSA_PSS_SHA256{RsaPadding::kPss, DigestAlg::kSha256};
inline constexpr RsaEncoding RSA_PSS_SHA384{RsaPadding::kPss, DigestAlg::kSha384};
inline constexpr RsaEncoding RSA_PSS_SHA512{RsaPadding::kPss, DigestAlg::kSha512};

struct RsaKeyPair {
  PKey key;
  std::vector<std::uint8_t> public_key_pkcs1;
  std::vector<std::uint8_t> n;
  std::vector<std::uint8_t> e;
  size_t public_modulus_len() const noexcept;
};

// An RSA (or RSASSA-PSS) SubjectPublicKeyInfo.
std::expected<PKey, KeyRejected> public_key_from_spki(std::span<const std::uint8_t> der) noexcept;
// RSAPublicKey (PKCS #1), else a SubjectPublicKeyInfo.
std::expected<PKey, KeyRejected> rsa_public_key_from_pkcs1(
    std::span<const std::uint8_t> der) noexcept;
std::expected<RsaKeyPair, KeyRejected> rsa_key_pair_from_pkcs8(
    std::span<const std::uint8_t> der) noexcept;
std::expected<RsaKeyPair, KeyRejected> rsa_key_pair_from_pkcs1(
    std::span<const std::uint8_t> der) noexcept;
std::expected<RsaKeyPair, KeyRejected> rsa_key_pair_from_pkey(PKey key) noexcept;

// True only for a valid signature by a key of the set's size.
bool rsa_verify_with_params(const RsaParameters& params, std::span<const std::uint8_t> public_key,
                            std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) noexcept;
// The same check for an already computed digest (at most 64 bytes) made with `digest_alg`, which
// must be the set's digest.
bool rsa_verify_digest_with_params(const RsaParameters& params, DigestAlg digest_alg,
                                   std::span<const std::uint8_t> public_key,
                                   std::span<const std::uint8_t> digest,
                                   std::span<const std::uint8_t> signature) noexcept;
// Signs into `out`, which must be exactly the modulus length.
std::expected<void, Unspecified> rsa_sign_into(const RsaKeyPair& key, const RsaEncoding& encoding,
                                               std::span<const std::uint8_t> message,
                                               std::span<std::uint8_t> out) noexcept;

// ---- Curves -------------------------------------------------------------------------------------

// ECDSA algorithms: a curve with its digest.
enum class EcdsaAlg { kP256Sha256, kP384Sha384, kP521Sha512, kSecp256k1Sha256 };

// ASN.1 (DER) ECDSA signature over the message; the key is a SubjectPublicKeyInfo or an encoded
// point on the algorithm's curve.
bool ecdsa_verify(EcdsaAlg alg, std::span<const std::uint8_t> public_key,
                  std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) noexcept;
// An ASN.1 (DER) signature over an already computed digest made with `digest_alg` (at most 64
// bytes, as long as that digest's output), by a key on the algorithm's curve. The curve and the
// digest make the verification algorithm: TLS 1.2 and certificate chains pair a curve with
// other digests than its own.
bool ecdsa_verify_digest(EcdsaAlg alg, DigestAlg digest_alg,
                         std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> digest,
                         std::span<const std::uint8_t> signature) noexcept;
// The key is 32 raw bytes or an Ed25519 SubjectPublicKeyInfo.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept;

// Fixed-length signatures are r ‖ s, each as long as the curve's order.
enum class EcdsaSigFormat { kAsn1, kFixed };
bool ecdsa_verify(EcdsaAlg alg, EcdsaSigFormat format, std::span<const std::uint8_t> public_key,
                  std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) noexcept;

struct EcdsaKeyPair {
  EcdsaAlg alg;
  PKey key;
  std::vector<std::uint8_t> public_point;  // uncompressed
};
// A PKCS #8 EC private key whose curve is the algorithm's.
std::expected<EcdsaKeyPair, KeyRejected> ecdsa_key_pair_from_pkcs8(
    EcdsaAlg alg, std::span<const std::uint8_t> der) noexcept;
// PKCS #8, else an ECPrivateKey (RFC 5915) for the algorithm's curve.
std::expected<EcdsaKeyPair, KeyRejected> ecdsa_key_pair_from_pkcs8_or_sec1(
    EcdsaAlg alg, std::span<const std::uint8_t> der) noexcept;
// An ASN.1 (DER) signature over the message with the algorithm's digest.
std::expected<std::vector<std::uint8_t>, Unspecified> ecdsa_sign(
    const EcdsaKeyPair& key, std::span<const std::uint8_t> message) noexcept;
// An ASN.1 (DER) signature by an EC private key over an already computed digest made with
// `digest_alg` (at most 64 bytes, as long as that digest's output).
std::expected<std::vector<std::uint8_t>, Unspecified> ecdsa_sign_digest(
    const PKey& key, DigestAlg digest_alg, std::span<const std::uint8_t> digest) noexcept;

struct Ed25519KeyPair {
  PKey key;
  // The 32-byte private seed: wiped with the pair and when an assignment replaces it.
  SecureBuffer seed;
  std::vector<std::uint8_t> public_key;  // the 32-byte public key
};
std::expected<Ed25519KeyPair, KeyRejected> ed25519_private_key_from_pkcs8(
    std::span<const std::uint8_t> der) noexcept;
// The key pair of a 32-byte seed (any other length: "InvalidEncoding").
std::expected<Ed25519KeyPair, KeyRejected> ed25519_key_pair_from_seed(
    std::span<const std::uint8_t> seed) noexcept;
std::expected<std::vector<std::uint8_t>, Unspecified> ed25519_sign(
    const Ed25519KeyPair& key, std::span<const std::uint8_t> message) noexcept;

// EC key shares: a fresh private key on the algorithm's curve, its public point, and a peer's
// point ("InvalidEncoding" when it does not decode, "InconsistentComponents" when it is not a
// valid public key of the curve).
std::expected<PKey, Unspecified> ec_private_generate(EcdsaAlg curve) noexcept;
std::expected<PKey, KeyRejected> ec_public_key_from_point(std::span<const std::uint8_t> point,
                                                          EcdsaAlg curve) noexcept;
std::expected<std::vector<std::uint8_t>, Unspecified> ec_public_key_to_bytes(
    const PKey& key, bool compressed) noexcept;
// The public half of an agreement private key: 32 raw bytes for X25519, the uncompressed point
// for the curves.
std::expected<std::vector<std::uint8_t>, Unspecified> agreement_public_key(
    const PKey& private_key) noexcept;

// An EC private key on the curve from its big-endian scalar (the public point is computed):
// "InvalidEncoding" for a scalar that is zero, not below the order or longer than the order.
std::expected<PKey, KeyRejected> ec_private_key_from_scalar(
    EcdsaAlg curve, std::span<const std::uint8_t> scalar) noexcept;

// A SubjectPublicKeyInfo that must hold a key of `expected_type` (the library's key type number):
// "InvalidEncoding" when nothing parses, "WrongAlgorithm" for a key of another type.
std::expected<PKey, KeyRejected> public_key_from_spki_kind(std::span<const std::uint8_t> der,
                                                           int expected_type) noexcept;
// The key's RSA public key as RSAPublicKey (PKCS #1) DER; nothing when the key holds no RSA key
// or the encoding fails.
std::optional<std::vector<std::uint8_t>> rsa_public_key_to_pkcs1(const PKey& key) noexcept;

// X25519 key exchange.
std::expected<PKey, Unspecified> x25519_private_generate() noexcept;
// An X25519 private key from its 32 raw bytes (any other length: "InvalidEncoding").
std::expected<PKey, KeyRejected> x25519_private_from_bytes(
    std::span<const std::uint8_t> bytes) noexcept;
std::expected<PKey, KeyRejected> x25519_public_from_bytes(
    std::span<const std::uint8_t> bytes) noexcept;
// The peer's public key with our private key (X25519 or EC keys of one curve); the shared secret
// (wiped on release).
std::expected<SecureBuffer, Unspecified> agree_ephemeral(const PKey& mine,
                                                         const PKey& peer) noexcept;

}  // namespace crypto::api

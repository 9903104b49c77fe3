#pragma once
// The symmetric half of the crypto programming interface: digests, HMAC keys, HKDF, the TLS 1.2
// PRF, AEAD keys (16-byte tags, 12-byte nonces) and raw AES block keys. Every object owns its
// library state, wipes it on destruction and reports failures as values, never exceptions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/api/api.h"

namespace crypto::api {

// Digest algorithm identifiers beyond the RSA parameter sets' (api.h): the interface's full list.
inline constexpr DigestAlg kSha512_256 = static_cast<DigestAlg>(5);
inline constexpr DigestAlg kSha3_256 = static_cast<DigestAlg>(6);
inline constexpr DigestAlg kSha3_384 = static_cast<DigestAlg>(7);
inline constexpr DigestAlg kSha3_512 = static_cast<DigestAlg>(8);

// The printed name of an algorithm ("SHA1", "SHA224", "SHA256", "SHA384", "SHA512",
// "SHA512_256", "SHA3_256", "SHA3_384", "SHA3_512").
const char* digest_alg_name(DigestAlg alg) noexcept;
// Output length in bytes.
std::size_t digest_output_len(DigestAlg alg) noexcept;
// Input block length in bytes (what HMAC pads the key to).
std::size_t digest_block_len(DigestAlg alg) noexcept;

// One-shot digest.
std::vector<std::uint8_t> digest(DigestAlg alg, std::span<const std::uint8_t> data) noexcept;
// One-shot digest into `out`, which must be exactly the output length (else it fails and `out`
// is zeroed); nothing is allocated.
std::expected<void, Unspecified> digest_into(DigestAlg alg, std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t> out) noexcept;
// The two fixed-length forms that callers outside the library use most.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) noexcept;
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) noexcept;

// A streaming digest. Copying takes an independent copy of the running state.
class DigestContext {
 public:
  explicit DigestContext(DigestAlg alg) noexcept;
  DigestContext(const DigestContext& other) noexcept;
  DigestContext& operator=(const DigestContext&) = delete;
  DigestContext(DigestContext&& other) noexcept;
  DigestContext& operator=(DigestContext&&) = delete;
  ~DigestContext();

  DigestAlg algorithm() const noexcept { return alg_; }
  void update(std::span<const std::uint8_t> data) noexcept;
  // The digest of everything fed so far; the context is then spent.
  std::vector<std::uint8_t> finish() noexcept;

 private:
  DigestAlg alg_;
  void* ctx_;  // library digest context
};

// An HMAC key: a keyed library HMAC context. Copies share nothing.
class HmacKey {
 public:
  static std::expected<HmacKey, Unspecified> create(DigestAlg alg,
                                                    std::span<const std::uint8_t> key) noexcept;
  HmacKey(const HmacKey& other) noexcept;
  HmacKey& operator=(const HmacKey&) = delete;
  HmacKey(HmacKey&& other) noexcept;
  HmacKey& operator=(HmacKey&&) = delete;
  ~HmacKey();

  DigestAlg algorithm() const noexcept { return alg_; }
  // The MAC of `data` (the key is kept for further messages), wiped on release.
  SecureBuffer sign(std::span<const std::uint8_t> data) const noexcept;
  // Constant-time comparison with `tag`.
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const noexcept;

 private:
  friend class HmacContext;
  HmacKey(DigestAlg alg, void* ctx) noexcept : alg_(alg), ctx_(ctx) {}
  DigestAlg alg_;
  void* ctx_;  // library HMAC context
};

// A MAC computed piece by piece under a key: starts from a copy of the key's keyed state, so the
// key stays usable. Copies share nothing; the state is wiped on destruction.
class HmacContext {
 public:
  explicit HmacContext(const HmacKey& key) noexcept;
  HmacContext(const HmacContext& other) noexcept;
  HmacContext& operator=(const HmacContext&) = delete;
  HmacContext(HmacContext&& other) noexcept : alg_(other.alg_), ctx_(other.ctx_) {
    other.ctx_ = nullptr;
  }
  HmacContext& operator=(HmacContext&&) = delete;
  ~HmacContext();

  DigestAlg algorithm() const noexcept { return alg_; }
  void update(std::span<const std::uint8_t> data) noexcept;
  // The MAC of everything fed so far into `out`, which must be exactly the digest's output
  // length (else it fails and `out` is zeroed); the context is then spent.
  std::expected<void, Unspecified> finish(std::span<std::uint8_t> out) noexcept;

 private:
  DigestAlg alg_;
  void* ctx_;  // library HMAC context
};

// One-shot HMAC of `data` under `key` written into `out`, which must be exactly the digest's output
// length; the working state stays on the stack and is wiped. On failure `out` is zeroed.
std::expected<void, Unspecified> hmac_sign_into(DigestAlg alg, std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data,
                                                std::span<std::uint8_t> out) noexcept;

// An HKDF pseudorandom key (at most 64 bytes, wiped on destruction).
class Prk {
 public:
  // The pseudorandom key as given; more than 64 bytes ends the process ("Prk length limit
  // exceeded.").
  static Prk new_less_safe(DigestAlg alg, std::span<const std::uint8_t> prk) noexcept;
  // HKDF-Extract of the input keying material under `salt`.
  static std::expected<Prk, Unspecified> extract(DigestAlg alg, std::span<const std::uint8_t> salt,
                                                 std::span<const std::uint8_t> ikm) noexcept;
  Prk(const Prk&) = default;
  Prk& operator=(const Prk&) = default;
  ~Prk();

  // HKDF-Expand with the concatenated info pieces into `out`; an output longer than 255 digest
  // lengths fails.
  std::expected<void, Unspecified> expand(std::span<const std::span<const std::uint8_t>> info,
                                          std::span<std::uint8_t> out) const noexcept;
  // The same, into a new buffer of `out_len` bytes that is wiped on release.
  std::expected<SecureBuffer, Unspecified> expand(
      std::span<const std::span<const std::uint8_t>> info, std::size_t out_len) const noexcept;

 private:
  Prk() = default;
  DigestAlg alg_{};
  std::array<std::uint8_t, 64> key_{};
  std::size_t key_len_ = 0;
};

// HKDF-Extract into `out`, which must be exactly the digest's output length; on failure `out` is
// zeroed. For callers that hand the pseudorandom key on (the TLS 1.3 key schedule).
std::expected<void, Unspecified> hkdf_extract_into(DigestAlg alg,
                                                   std::span<const std::uint8_t> salt,
                                                   std::span<const std::uint8_t> ikm,
                                                   std::span<std::uint8_t> out) noexcept;

// The TLS 1.2 PRF (P_hash over label ‖ seed1 ‖ seed2), wiped on release; a zero length fails.
std::expected<SecureBuffer, Unspecified> tls12_prf(DigestAlg alg,
                                                   std::span<const std::uint8_t> secret,
                                                   std::span<const std::uint8_t> label,
                                                   std::span<const std::uint8_t> seed1,
                                                   std::span<const std::uint8_t> seed2,
                                                   std::size_t out_len) noexcept;

// PBKDF2 with HMAC over `alg` (SHA-1 to SHA-512) filling `out`; at least one iteration. On
// failure `out` is zeroed.
std::expected<void, Unspecified> pbkdf2(DigestAlg alg, std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt,
                                        std::uint64_t iterations,
                                        std::span<std::uint8_t> out) noexcept;

// scrypt filling `out`: `n` a power of two above 1, r p below 2^30, and the working memory,
// 128 r (n + p + 2) bytes, within `max_memory` (0: 32 MiB). On failure `out` is zeroed.
std::expected<void, Unspecified> scrypt(std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt, std::uint64_t n,
                                        std::uint64_t r, std::uint64_t p, std::uint64_t max_memory,
                                        std::span<std::uint8_t> out) noexcept;

// PBKDF2 and scrypt as above, into a new buffer of `out_len` bytes that is wiped on release.
std::expected<SecureBuffer, Unspecified> pbkdf2(DigestAlg alg,
                                                std::span<const std::uint8_t> password,
                                                std::span<const std::uint8_t> salt,
                                                std::uint64_t iterations,
                                                std::size_t out_len) noexcept;
std::expected<SecureBuffer, Unspecified> scrypt(std::span<const std::uint8_t> password,
                                                std::span<const std::uint8_t> salt, std::uint64_t n,
                                                std::uint64_t r, std::uint64_t p,
                                                std::uint64_t max_memory,
                                                std::size_t out_len) noexcept;

// AES-CBC decryption of whole blocks (padding is the caller's) under a 16-, 24- or 32-byte key;
// `out` as long as `in` (it may be `in`). The key schedule is wiped before returning.
std::expected<void, Unspecified> aes_cbc_decrypt(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t, 16> iv,
                                                 std::span<const std::uint8_t> in,
                                                 std::span<std::uint8_t> out) noexcept;

// AES-CBC encryption of whole blocks (padding is the caller's) under a 16-, 24- or 32-byte key;
// `out` as long as `in` (it may be `in`). The key schedule is wiped before returning.
std::expected<void, Unspecified> aes_cbc_encrypt(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t, 16> iv,
                                                 std::span<const std::uint8_t> in,
                                                 std::span<std::uint8_t> out) noexcept;

// An AEAD key with 16-byte tags and 12-byte nonces.
class AeadKey {
 public:
  enum class Alg { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
  // TLS record keys enforce the record layer's nonce rules (rising sequence numbers).
  enum class TlsVersion { kTls12, kTls13 };
  enum class Direction { kOpen, kSeal };

  static std::expected<AeadKey, Unspecified> create(Alg alg,
                                                    std::span<const std::uint8_t> key) noexcept;
  // AES-GCM only (16 or 32 key bytes as the algorithm says).
  static std::expected<AeadKey, Unspecified> tls_record(Alg alg, TlsVersion version,
                                                        Direction direction,
                                                        std::span<const std::uint8_t> key) noexcept;
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;
  AeadKey(AeadKey&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  AeadKey& operator=(AeadKey&&) = delete;
  ~AeadKey();

  static constexpr std::size_t kTagLen = 16;
  static constexpr std::size_t kNonceLen = 12;

  // Encrypts `in_out` in place and returns the tag.
  std::expected<std::array<std::uint8_t, kTagLen>, Unspecified> seal_in_place(
      std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> ad,
      std::span<std::uint8_t> in_out) noexcept;
  // Decrypts `in_out` in place after checking `tag`; on failure `in_out` is zeroed.
  std::expected<void, Unspecified> open_in_place(std::span<const std::uint8_t, kNonceLen> nonce,
                                                 std::span<const std::uint8_t> ad,
                                                 std::span<std::uint8_t> in_out,
                                                 std::span<const std::uint8_t> tag) const noexcept;

 private:
  explicit AeadKey(void* ctx) noexcept : ctx_(ctx) {}
  void* ctx_;  // library AEAD context
};

// A raw AES key (16 or 32 bytes) for single-block encryption (TLS header protection).
class AesBlockKey {
 public:
  static std::expected<AesBlockKey, Unspecified> create(std::span<const std::uint8_t> key) noexcept;
  AesBlockKey(const AesBlockKey&) = delete;
  AesBlockKey& operator=(const AesBlockKey&) = delete;
  AesBlockKey(AesBlockKey&& other) noexcept : schedules_(other.schedules_) {
    other.schedules_ = nullptr;
  }
  AesBlockKey& operator=(AesBlockKey&&) = delete;
  ~AesBlockKey();

  void encrypt_block(std::span<std::uint8_t, 16> block) const noexcept;

 private:
  explicit AesBlockKey(void* schedules) noexcept : schedules_(schedules) {}
  void* schedules_;  // encryption and decryption schedules
};

}  // namespace crypto::api

#pragma once

// The export passphrase, the decryption of the exported private key and the certificate
// material a refresh writes; the certificate block decoder that telemetry uses.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keystead::sigilon {

// A byte buffer that is zeroed over its whole capacity before release.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }
  void wipe() noexcept;
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Zeroes a text over its whole allocated capacity, then empties it.
void wipe_text(std::string& text) noexcept;

// A text zeroed on release (the passphrase, the key PEM).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_text(text_); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// What the export call hands back (the three optional texts).
struct ExportedCertificate {
  std::optional<std::string> certificate;
  std::optional<std::string> certificate_chain;
  std::optional<SecretText> private_key;
};

struct CertificateMaterial {
  std::string certificate;
  std::string certificate_chain;
  SecretText private_key;  // PKCS #8 PEM, label PRIVATE KEY, CR LF lines
};

// 44 characters: padded base64 of 32 random bytes; "failed to generate random bytes".
std::expected<SecretText, std::string> generate_export_passphrase();

// The DER of the PrivateKeyInfo inside a PBES2-encrypted PKCS #8 PEM text, or a description.
// The key derivation is memory-capped: scrypt is admitted up to 64 MiB (N = 2^15, r = 8 needs
// 32 MiB).
std::expected<SecretBytes, std::string> decrypt_private_key_pem(std::string_view pem,
                                                                std::string_view password);

// PEM with CR LF line endings and 64-character body lines.
std::string pem_encode_crlf(std::string_view label, const std::vector<std::uint8_t>& der);

// Checks the export and decrypts the key; failure texts as the refresh cycle reports them.
std::expected<CertificateMaterial, std::string> certificate_material_from_export(
    ExportedCertificate exported, std::string_view passphrase);

// One certificate block (the text after a BEGIN CERTIFICATE marker): the DER bytes, none for a
// block that does not decode; nothing at all (outer none) when the block has no END marker.
std::optional<std::optional<std::vector<std::uint8_t>>> decode_certificate_block(
    std::string_view block);

// Every certificate block of a PEM text, in order (absent entries included).
std::vector<std::optional<std::vector<std::uint8_t>>> certificate_ders_from_pem(
    std::string_view pem);

}  // namespace keystead::sigilon

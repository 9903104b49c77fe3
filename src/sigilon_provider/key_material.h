#pragma once

// The export passphrase, the decryption of the exported private key and the certificate
// material a refresh writes; the certificate block decoder that telemetry uses.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/core/secure_buffer.h"
#include "sdk/credential-types/secret_string.h"

namespace keystead::sigilon {

using nimbra::SecretString;

// What the export call hands back (the three optional texts).
struct ExportedCertificate {
  std::optional<std::string> certificate;
  std::optional<std::string> certificate_chain;
  std::optional<SecretString> private_key;
};

struct CertificateMaterial {
  std::string certificate;
  std::string certificate_chain;
  SecretString private_key;  // PKCS #8 PEM, label PRIVATE KEY, CR LF lines
};

// Why key material could not be made; `text()` is what the refresh cycle reports.
struct KeyMaterialErrorTraits {
  enum class Kind : std::uint8_t {
    Random,        // the system random generator failed
    Malformed,     // the PEM or PKCS #8 structure is not what an export holds
    Unsupported,   // a well-formed scheme, derivation or cipher this program does not take
    Derivation,    // the key derivation itself failed
    BadDecrypt,    // the padding check failed: wrong passphrase or corrupt data
    MissingField,  // the export answer lacks one of its three fields
    Decryption,    // the private key did not decrypt; the source says why
  };
  static constexpr std::string_view kName = "KeyMaterialError";
  static constexpr std::string_view kind_name(Kind k) {
    constexpr std::string_view kNames[] = {"Random",     "Malformed",  "Unsupported",
                                           "Derivation", "BadDecrypt", "MissingField",
                                           "Decryption"};
    return kNames[static_cast<std::size_t>(k)];
  }
};
using KeyMaterialError = base::KindError<KeyMaterialErrorTraits>;

// 44 characters: padded base64 of 32 random bytes; "failed to generate random bytes".
std::expected<SecretString, KeyMaterialError> generate_export_passphrase();

// The DER of the PrivateKeyInfo inside a PBES2-encrypted PKCS #8 PEM text, or a description.
// The key derivation is memory-capped: scrypt is admitted up to 64 MiB (N = 2^15, r = 8 needs
// 32 MiB).
std::expected<crypto::SecureBuffer, KeyMaterialError> decrypt_private_key_pem(
    std::string_view pem, std::string_view password);

// PEM with CR LF line endings and 64-character body lines.
std::string pem_encode_crlf(std::string_view label, std::span<const std::uint8_t> der);

// Checks the export and decrypts the key; failure texts as the refresh cycle reports them.
std::expected<CertificateMaterial, KeyMaterialError> certificate_material_from_export(
    ExportedCertificate exported, std::string_view passphrase);

// One certificate block (the text after a BEGIN CERTIFICATE marker): the DER bytes, none for a
// block that does not decode; nothing at all (outer none) when the block has no END marker.
std::optional<std::optional<std::vector<std::uint8_t>>> decode_certificate_block(
    std::string_view block);

// Every certificate block of a PEM text, in order (absent entries included).
std::vector<std::optional<std::vector<std::uint8_t>>> certificate_ders_from_pem(
    std::string_view pem);

}  // namespace keystead::sigilon

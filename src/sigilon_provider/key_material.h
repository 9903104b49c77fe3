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

// 44 characters: padded base64 of 32 random bytes; "failed to generate random bytes".
std::expected<SecretString, std::string> generate_export_passphrase();

// The DER of the PrivateKeyInfo inside a PBES2-encrypted PKCS #8 PEM text, or a description.
// The key derivation is memory-capped: scrypt is admitted up to 64 MiB (N = 2^15, r = 8 needs
// 32 MiB).
std::expected<crypto::SecureBuffer, std::string> decrypt_private_key_pem(std::string_view pem,
                                                                         std::string_view password);

// PEM with CR LF line endings and 64-character body lines.
std::string pem_encode_crlf(std::string_view label, std::span<const std::uint8_t> der);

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

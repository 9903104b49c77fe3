// The ECDSA variant's private key, derived from the credentials (counter-mode KDF with
// HMAC-SHA256), and its signature: ECDSA P-256 / SHA-256 with RFC 6979 nonces, DER, lowercase hex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/core/secure_buffer.h"

namespace nimbra::nim4 {

// 32 bytes, wiped when released.
using Nim4aKey = crypto::SecureBuffer;

// The private scalar d (1 <= d <= n-1), big-endian.
Nim4aKey nim4a_signing_key(std::string_view access_key_id, std::string_view secret_access_key);

// The signature text of the bytes under the key; none for a key that is not 32 bytes, zero or not
// below n.
std::optional<std::string> nim4a_signature(const Nim4aKey& key,
                                           std::span<const std::uint8_t> string_to_sign);
inline std::optional<std::string> nim4a_signature(const Nim4aKey& key, std::string_view sts) {
  return nim4a_signature(key,
                         std::span(reinterpret_cast<const std::uint8_t*>(sts.data()), sts.size()));
}

namespace internal {
// The key-derivation message for one attempt counter.
std::string nim4a_kdf_message(std::string_view access_key_id, std::uint8_t counter);
// The derivation's candidate check and result: none when k0 > n-2, else k0 + 1.
std::optional<Nim4aKey> nim4a_key_from_candidate(std::span<const std::uint8_t, 32> k0);
// ECDSA with RFC 6979 nonces over the P-256 backend (the key is 32 bytes); r and s out.
bool ecdsa_sign_rfc6979(const Nim4aKey& d, const std::uint8_t digest[32], std::uint8_t r[32],
                        std::uint8_t s[32]);
// DER SEQUENCE of two INTEGERs.
std::string der_signature(const std::uint8_t r[32], const std::uint8_t s[32]);
// The name of the P-256 backend in use.
const char* p256_backend_name();
}  // namespace internal

}  // namespace nimbra::nim4

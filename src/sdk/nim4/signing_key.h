// The scheme's date formats, the HMAC key chain and signature. The key is derived afresh for every
// signing and never kept: no derived key outlives the signing that needed it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/core/secure_buffer.h"
#include "sdk/forgel-runtime-api/identity.h"

namespace nimbra::nim4 {

// 32 bytes, wiped when released.
using SigningKey = crypto::SecureBuffer;

// yyyymmdd of the UTC date (year zero-padded to four digits).
std::string format_scope_date(forgel::SystemTime time);
// yyyymmddThhmmssZ in UTC, the fraction dropped.
std::string format_signing_time(forgel::SystemTime time);

// HMAC-SHA256 chain: "NIMBRA4" + secret, then the scope date, region, name and
// "nimbra4_request". The intermediates and the result wipe themselves.
SigningKey signing_key(std::string_view secret_access_key, forgel::SystemTime time,
                       std::string_view region, std::string_view name);

// HMAC-SHA256 as 64 lowercase hex digits.
std::string hmac_signature_hex(std::span<const std::uint8_t> key, std::string_view data);
// SHA-256 as 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
inline std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
std::string hex_lower(std::span<const std::uint8_t> bytes);

namespace internal {
// How many times the key chain has run (all threads); for tests.
std::uint64_t key_derivations_for_test();
}  // namespace internal

}  // namespace nimbra::nim4

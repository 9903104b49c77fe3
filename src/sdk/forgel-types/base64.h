// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/core/secure_buffer.h"
#include "sdk/forgel-types/build_error.h"

namespace forgel::base64 {

std::string encode(std::span<const std::uint8_t> data);
inline std::string encode(std::string_view text) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()));
}
// The length is a multiple of four; padding only at the end.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);
// The same into a buffer that is zeroed on release, also when decoding fails half-way (secret
// values, key material).
std::expected<crypto::SecureBuffer, DecodeError> decode_secure(std::string_view text);
// Bytes the decoding of `text` gives: three per four characters, less one per trailing "=".
std::size_t decoded_length(std::string_view text);

}  // namespace forgel::base64

#pragma once

// OpenSSL's EVP calls, kept in their own file: its macros clash with the library's names.

#include <cstddef>
#include <cstdint>

namespace peer {
void sha256(const std::uint8_t* in, std::size_t len, std::uint8_t* out);
void sha3_256(const std::uint8_t* in, std::size_t len, std::uint8_t* out);
void sha512(const std::uint8_t* in, std::size_t len, std::uint8_t* out);
void hmac_sha256(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* in,
                 std::size_t len, std::uint8_t* out);
}  // namespace peer

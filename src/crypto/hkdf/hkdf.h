#pragma once

// HKDF extract and expand (RFC 5869) over HMAC.

#include <cstddef>
#include <cstdint>

#include "crypto/digest/digest.h"

namespace crypto {

inline constexpr int HKDF_R_OUTPUT_TOO_LARGE = 100;

int hkdf_extract(std::uint8_t* out, std::size_t* out_len, const DigestMethod* md,
                 const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* salt,
                 std::size_t salt_len) noexcept;
// Output at most 255 digest lengths; on failure the whole output is zeroed.
int hkdf_expand(std::uint8_t* out, std::size_t out_len, const DigestMethod* md,
                const std::uint8_t* prk, std::size_t prk_len, const std::uint8_t* info,
                std::size_t info_len) noexcept;
int hkdf_derive(std::uint8_t* out, std::size_t out_len, const DigestMethod* md,
                const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* salt,
                std::size_t salt_len, const std::uint8_t* info, std::size_t info_len) noexcept;

}  // namespace crypto

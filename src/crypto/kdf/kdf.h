#pragma once

// Password-based key derivation: PBKDF2 with HMAC (RFC 8018) and scrypt (RFC 7914). Both return 1
// on success and 0 on failure; on failure the whole output is zeroed.

#include <cstddef>
#include <cstdint>

#include "crypto/digest/digest.h"

namespace crypto {

inline constexpr int KDF_R_INVALID_PARAMETERS = 100;
inline constexpr int KDF_R_MEMORY_LIMIT_EXCEEDED = 101;

// Default memory cap of one scrypt derivation when the caller passes 0: 32 MiB.
inline constexpr std::uint64_t SCRYPT_DEFAULT_MAX_MEMORY = 32ull * 1024 * 1024;

// PBKDF2 over HMAC with `md` (any non-extendable-output digest). `iterations` at least 1; the
// output at most 2^32 - 1 digest lengths.
int pbkdf2_hmac(const DigestMethod* md, const std::uint8_t* password, std::size_t password_len,
                const std::uint8_t* salt, std::size_t salt_len, std::uint64_t iterations,
                std::uint8_t* out, std::size_t out_len) noexcept;

// scrypt: `n` a power of two above 1 (below 2^(16 r) when r < 16), r p below 2^30, and the
// working memory, 128 r (n + p + 2) bytes, within `max_memory` (0: the default cap).
int scrypt_derive(const std::uint8_t* password, std::size_t password_len, const std::uint8_t* salt,
                  std::size_t salt_len, std::uint64_t n, std::uint64_t r, std::uint64_t p,
                  std::uint64_t max_memory, std::uint8_t* out, std::size_t out_len) noexcept;

}  // namespace crypto

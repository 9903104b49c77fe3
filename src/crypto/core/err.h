#pragma once

#include <cstdint>

namespace crypto {

// Library numbers of the packed error code (library << 24 | reason).
enum ErrLib : int {
  ERR_LIB_SYS = 2,
  ERR_LIB_BN = 3,
  ERR_LIB_RSA = 4,
  ERR_LIB_DH = 5,
  ERR_LIB_EVP = 6,
  ERR_LIB_BUF = 7,
  ERR_LIB_OBJ = 8,
  ERR_LIB_PEM = 9,
  ERR_LIB_DSA = 10,
  ERR_LIB_X509 = 11,
  ERR_LIB_ASN1 = 12,
  ERR_LIB_CRYPTO = 14,
  ERR_LIB_EC = 15,
  ERR_LIB_SSL = 16,
  ERR_LIB_BIO = 17,
  ERR_LIB_PKCS8 = 19,
  ERR_LIB_RAND = 21,
  ERR_LIB_ECDSA = 26,
  ERR_LIB_ECDH = 27,
  ERR_LIB_HMAC = 28,
  ERR_LIB_DIGEST = 29,
  ERR_LIB_CIPHER = 30,
  ERR_LIB_HKDF = 31,
  ERR_LIB_USER = 33,
};

// Reasons common to every library.
inline constexpr int ERR_ALLOC_FAILED = 65;
inline constexpr int ERR_NOT_CALLABLE = 66;
inline constexpr int ERR_NULL_ARGUMENT = 67;
inline constexpr int ERR_INTERNAL = 68;
inline constexpr int ERR_OVERFLOW = 69;

inline constexpr std::uint32_t err_pack(int lib, int reason) noexcept {
  return (static_cast<std::uint32_t>(lib) << 24) | (static_cast<std::uint32_t>(reason) & 0xFFF);
}
inline constexpr int err_lib(std::uint32_t packed) noexcept { return int(packed >> 24); }
inline constexpr int err_reason(std::uint32_t packed) noexcept { return int(packed & 0xFFF); }

// Records one failure on the calling thread's 16-entry ring (15 kept; the oldest is dropped).
// (2, 0) records the thread's errno as the reason.
void error_queue_push(int lib, int reason, const char* file, unsigned line) noexcept;
// Packed code of the oldest / newest entry, 0 when empty. Neither removes anything.
std::uint32_t error_peek_first() noexcept;
std::uint32_t error_peek_last() noexcept;
void error_queue_clear() noexcept;
// Attaches text to the newest entry (copied); dropped when the queue is empty.
void error_set_data(const char* text) noexcept;
// Concatenates the non-null texts and attaches them to the newest entry.
void error_add_data(unsigned count, ...) noexcept;
// printf-style text attached to the newest entry.
void error_add_data_format(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Text attached to the newest entry, or nullptr.
const char* error_peek_last_data() noexcept;

}  // namespace crypto

// Pushes one entry naming this source line: CRYPTO_PUT_ERROR(ERR_LIB_DIGEST, ERR_NOT_CALLABLE).
#define CRYPTO_PUT_ERROR(lib, reason) \
  ::crypto::error_queue_push((lib), (reason), __FILE__, __LINE__)

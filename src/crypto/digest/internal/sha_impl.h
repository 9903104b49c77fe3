#pragma once

// Every compression routine of the SHA and MD5 families (for the dispatchers and for tests). Each
// processes `num` >= 1 consecutive blocks and updates the chaining words in place.

#include <cstddef>
#include <cstdint>

#include "crypto/core/byteorder.h"

namespace crypto::internal {

void md5_block_asm(std::uint32_t h[4], const std::uint8_t* data, std::size_t num) noexcept;

void sha1_block_generic(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept;
void sha1_block_ssse3(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept;
void sha1_block_avx(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept;
void sha1_block_avx2(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept;
void sha1_block_shaext(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept;
void sha1_block(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept;

void sha256_block_generic(std::uint32_t h[8], const std::uint8_t* data, std::size_t num) noexcept;
void sha256_block_ssse3(std::uint32_t h[8], const std::uint8_t* data, std::size_t num) noexcept;
void sha256_block_avx(std::uint32_t h[8], const std::uint8_t* data, std::size_t num) noexcept;
void sha256_block_shaext(std::uint32_t h[8], const std::uint8_t* data, std::size_t num) noexcept;
void sha256_block(std::uint32_t h[8], const std::uint8_t* data, std::size_t num) noexcept;

void sha512_block_generic(std::uint64_t h[8], const std::uint8_t* data, std::size_t num) noexcept;
void sha512_block_avx(std::uint64_t h[8], const std::uint8_t* data, std::size_t num) noexcept;
void sha512_block(std::uint64_t h[8], const std::uint8_t* data, std::size_t num) noexcept;

extern const std::uint32_t kSha256K[64];
// Hidden, so that the portable SHA-512 routine's assembly can read it relative to the instruction
// pointer in position-independent builds too.
extern const std::uint64_t kSha512K[80] __attribute__((visibility("hidden")));

inline std::uint32_t rotl32(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
inline std::uint32_t rotr32(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline std::uint64_t rotr64(std::uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

using Block32Fn = void (*)(std::uint32_t* h, const std::uint8_t* data, std::size_t num) noexcept;

// Merkle-Damgard buffering shared by MD4, MD5, SHA-1, SHA-224/256 and RIPEMD-160 (64-byte blocks).
void md32_update(Block32Fn block, std::uint32_t* h, std::uint8_t data_buf[64], std::uint32_t* num,
                 std::uint32_t* len_hi, std::uint32_t* len_lo, const std::uint8_t* in,
                 std::size_t len) noexcept;
// Pads and compresses the final block(s); the 64-bit bit count goes big-endian (SHA) or
// little-endian (MD4, MD5, RIPEMD-160).
void md32_final(Block32Fn block, std::uint32_t* h, std::uint8_t data_buf[64], std::uint32_t* num,
                std::uint32_t len_hi, std::uint32_t len_lo, bool big_endian) noexcept;

}  // namespace crypto::internal

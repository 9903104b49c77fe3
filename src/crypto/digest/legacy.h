/*
 * Declares the state structs and init/update/final entry points for the three digests, plus the
 * raw block functions in internal. Md4State and Ripemd160State repeat the member layout of
 * Md5State and Sha1State, which legacy.cpp relies on when it reuses those init functions.
 */
#pragma once

// MD4, RIPEMD-160 and BLAKE2b-256: kept for old formats and name lookups only.

#include <cstddef>
#include <cstdint>

namespace crypto {

struct Md4State {
  std::uint32_t h[4];
  // Total input length in bits, split into low and high 32-bit halves.
  std::uint32_t len_lo, len_hi;
  std::uint8_t data[64];
  // Bytes currently waiting in data, 0..63 between calls.
  std::uint32_t num;
};

struct Ripemd160State {
  std::uint32_t h[5];
  std::uint32_t len_lo, len_hi;
  std::uint8_t data[64];
  std::uint32_t num;
};

struct Blake2bState {
  std::uint64_t h[8];
  // 128-bit count of input bytes passed to compression, kept in two halves.
  std::uint64_t t_lo, t_hi;
  std::uint8_t block[128];
  // Bytes held in block, 0..128; a full block stays here until more input arrives or final runs.
  std::uint64_t block_used;
};

int md4_init(Md4State* s) noexcept;
int md4_update(Md4State* s, const void* data, std::size_t len) noexcept;
int md4_final(std::uint8_t out[16], Md4State* s) noexcept;

int ripemd160_init(Ripemd160State* s) noexcept;
int ripemd160_update(Ripemd160State* s, const void* data, std::size_t len) noexcept;
int ripemd160_final(std::uint8_t out[20], Ripemd160State* s) noexcept;

void blake2b256_init(Blake2bState* s) noexcept;
int blake2b256_update(Blake2bState* s, const void* data, std::size_t len) noexcept;
int blake2b256_final(std::uint8_t out[32], Blake2bState* s) noexcept;

namespace internal {
void md4_block(std::uint32_t h[4], const std::uint8_t* data, std::size_t num) noexcept;
void ripemd160_block(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept;
void blake2b_compress(Blake2bState* s, const std::uint8_t block[128], std::uint64_t inc,
                      bool last) noexcept;
}  // namespace internal

}  // namespace crypto

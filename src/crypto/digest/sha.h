/*
 * Declares digest-length constants, four state structs and the C-style functions for MD5, SHA-1
 * and the SHA-2 family. Each state is filled by an init function, fed by update and consumed by
 * final. The get_state / init_from_state pairs move the chain words and a bit count out of a state
 * and back into a fresh one. SHA-224 and SHA-256 share Sha256State and are told apart by its
 * md_len; the SHA-512 variants likewise share Sha512State and its md_len.
 */
#pragma once

// MD5, SHA-1 and SHA-2 hash states with their init / update / final functions, state export and
// import at block boundaries (for precomputed HMAC keys) and the one-call SHA-2 functions. The
// block routines behind them are picked from the capability words at every call.

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr std::size_t MD5_DIGEST_LENGTH = 16;
inline constexpr std::size_t SHA1_DIGEST_LENGTH = 20;
inline constexpr std::size_t SHA224_DIGEST_LENGTH = 28;
inline constexpr std::size_t SHA256_DIGEST_LENGTH = 32;
inline constexpr std::size_t SHA384_DIGEST_LENGTH = 48;
inline constexpr std::size_t SHA512_DIGEST_LENGTH = 64;
inline constexpr std::size_t SHA512_224_DIGEST_LENGTH = 28;
inline constexpr std::size_t SHA512_256_DIGEST_LENGTH = 32;

struct Md5State {
  std::uint32_t h[4];
  // Total input length in bits, as low and high 32-bit halves.
  std::uint32_t len_lo, len_hi;
  std::uint8_t data[64];
  // Bytes of a partial block waiting in data.
  std::uint32_t num;
};

struct Sha1State {
  std::uint32_t h[5];
  std::uint32_t len_lo, len_hi;
  std::uint8_t data[64];
  std::uint32_t num;
};

struct Sha256State {
  std::uint32_t h[8];
  std::uint32_t len_lo, len_hi;
  std::uint8_t data[64];
  std::uint32_t num;
  // Digest length in bytes, set by init; sha256_final_impl compares it with the length it is asked
  // for.
  std::uint32_t md_len;
};

struct Sha512State {
  std::uint64_t h[8];
  // Bit-count halves of 64 bits each, alongside a 128-byte block buffer.
  std::uint64_t len_lo, len_hi;
  std::uint8_t data[128];
  std::uint32_t num;
  std::uint32_t md_len;
};

int md5_init(Md5State* s) noexcept;
int md5_update(Md5State* s, const void* data, std::size_t len) noexcept;
int md5_final(std::uint8_t out[MD5_DIGEST_LENGTH], Md5State* s) noexcept;
// Returns 0 unless the bit count is a multiple of 512, that is, a whole number of blocks; the
// words are written big-endian.
int md5_get_state(const Md5State* s, std::uint8_t out[16], std::uint64_t* bits) noexcept;
int md5_init_from_state(Md5State* s, const std::uint8_t in[16], std::uint64_t bits) noexcept;

int sha1_init(Sha1State* s) noexcept;
int sha1_update(Sha1State* s, const void* data, std::size_t len) noexcept;
int sha1_final(std::uint8_t out[SHA1_DIGEST_LENGTH], Sha1State* s) noexcept;
int sha1_get_state(const Sha1State* s, std::uint8_t out[20], std::uint64_t* bits) noexcept;
int sha1_init_from_state(Sha1State* s, const std::uint8_t in[20], std::uint64_t bits) noexcept;

int sha224_init(Sha256State* s) noexcept;
int sha256_init(Sha256State* s) noexcept;
int sha256_update(Sha256State* s, const void* data, std::size_t len) noexcept;
int sha224_final(std::uint8_t out[SHA224_DIGEST_LENGTH], Sha256State* s) noexcept;
int sha256_final(std::uint8_t out[SHA256_DIGEST_LENGTH], Sha256State* s) noexcept;
// Shared SHA-224/256 finish: 0 when `len` differs from the state's md_len.
int sha256_final_impl(std::uint8_t* out, std::size_t len, Sha256State* s) noexcept;
int sha256_get_state(const Sha256State* s, std::uint8_t out[32], std::uint64_t* bits) noexcept;
// The SHA-224 and SHA-256 variants differ only in the md_len they store into the restored state.
int sha224_init_from_state(Sha256State* s, const std::uint8_t in[32], std::uint64_t bits) noexcept;
int sha256_init_from_state(Sha256State* s, const std::uint8_t in[32], std::uint64_t bits) noexcept;

int sha384_init(Sha512State* s) noexcept;
int sha512_init(Sha512State* s) noexcept;
int sha512_224_init(Sha512State* s) noexcept;
int sha512_256_init(Sha512State* s) noexcept;
int sha512_update(Sha512State* s, const void* data, std::size_t len) noexcept;
int sha384_final(std::uint8_t out[SHA384_DIGEST_LENGTH], Sha512State* s) noexcept;
int sha512_final(std::uint8_t out[SHA512_DIGEST_LENGTH], Sha512State* s) noexcept;
int sha512_224_final(std::uint8_t out[SHA512_224_DIGEST_LENGTH], Sha512State* s) noexcept;
int sha512_256_final(std::uint8_t out[SHA512_256_DIGEST_LENGTH], Sha512State* s) noexcept;
// Shared SHA-512 family finish: 0 for a null output.
int sha512_final_impl(std::uint8_t* out, std::size_t len, Sha512State* s) noexcept;
int sha512_get_state(const Sha512State* s, std::uint8_t out[64], std::uint64_t* bits) noexcept;
// Common helper behind the four SHA-512-family from-state functions, taking the digest length to
// store.
int sha512_family_init_from_state(Sha512State* s, std::uint32_t md_len, const std::uint8_t in[64],
                                  std::uint64_t bits) noexcept;
int sha384_init_from_state(Sha512State* s, const std::uint8_t in[64], std::uint64_t bits) noexcept;
int sha512_init_from_state(Sha512State* s, const std::uint8_t in[64], std::uint64_t bits) noexcept;
int sha512_224_init_from_state(Sha512State* s, const std::uint8_t in[64],
                               std::uint64_t bits) noexcept;
int sha512_256_init_from_state(Sha512State* s, const std::uint8_t in[64],
                               std::uint64_t bits) noexcept;

// Each one-shot function hashes a single buffer into out and returns out.
std::uint8_t* sha256_oneshot(const void* data, std::size_t len,
                             std::uint8_t out[SHA256_DIGEST_LENGTH]) noexcept;
std::uint8_t* sha384_oneshot(const void* data, std::size_t len,
                             std::uint8_t out[SHA384_DIGEST_LENGTH]) noexcept;
std::uint8_t* sha512_oneshot(const void* data, std::size_t len,
                             std::uint8_t out[SHA512_DIGEST_LENGTH]) noexcept;

// Names of the block routines the dispatch picks right now ("shaext", "avx2", "avx", "ssse3",
// "generic"), for tests and benchmarks.
const char* sha1_impl_name() noexcept;
const char* sha256_impl_name() noexcept;
const char* sha512_impl_name() noexcept;

}  // namespace crypto

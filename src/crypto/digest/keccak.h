#pragma once

// Keccak-f[1600], the FIPS 202 sponge and SHA-3 / SHAKE on top of it.

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr std::size_t SHA3_MAX_BLOCKSIZE = 168;

enum KeccakPhase : std::uint8_t { KECCAK_ABSORBING = 0, KECCAK_SQUEEZING = 1, KECCAK_FINISHED = 2 };

struct KeccakState {
  std::uint64_t A[25];
  std::uint64_t block_size;  // rate in bytes
  std::uint64_t md_size;     // fixed output (SHA-3) or the length last requested (SHAKE)
  std::uint64_t buf_load;
  std::uint8_t buf[SHA3_MAX_BLOCKSIZE];
  std::uint8_t pad;  // 0x06 SHA-3, 0x1F SHAKE
  std::uint8_t state;
};

// Sponge primitives.
void keccak_f1600(std::uint64_t A[25]) noexcept;
// One round (index 0..23) from `in` into `out`.
void keccak_round(std::uint64_t out[25], const std::uint64_t in[25], unsigned round) noexcept;
void keccak_xor_in(std::uint64_t A[25], const std::uint8_t* data, std::size_t len) noexcept;
void keccak_extract_bytes(const std::uint64_t A[25], std::uint8_t* out, std::size_t len) noexcept;
std::size_t keccak_absorb_blocks(std::uint64_t A[25], const std::uint8_t* data, std::size_t len,
                                 std::size_t rate) noexcept;
void keccak_squeeze(std::uint64_t A[25], std::uint8_t* out, std::size_t len, std::size_t rate,
                    int permute_first) noexcept;
void keccak_absorb_x4(std::uint64_t A[4][25], const std::uint8_t* in0, const std::uint8_t* in1,
                      const std::uint8_t* in2, const std::uint8_t* in3, std::size_t len,
                      std::size_t rate, std::uint8_t pad) noexcept;
void keccak_squeeze_blocks_x4(std::uint64_t A[4][25], std::uint8_t* out0, std::uint8_t* out1,
                              std::uint8_t* out2, std::uint8_t* out3, std::size_t num_blocks,
                              std::size_t rate) noexcept;

// Context operations: 1 on success, 0 when refused by the state machine.
int keccak_init(KeccakState* ctx, std::size_t rate, std::size_t md_size, std::uint8_t pad) noexcept;
int keccak_absorb(KeccakState* ctx, const std::uint8_t* data, std::size_t len) noexcept;
int keccak_finalize(std::uint8_t* out, KeccakState* ctx) noexcept;
int shake_squeeze(std::uint8_t* out, KeccakState* ctx, std::size_t len) noexcept;

int sha3_224_init(KeccakState* ctx) noexcept;
int sha3_256_init(KeccakState* ctx) noexcept;
int sha3_384_init(KeccakState* ctx) noexcept;
int sha3_512_init(KeccakState* ctx) noexcept;
int shake128_init(KeccakState* ctx) noexcept;
int shake256_init(KeccakState* ctx) noexcept;
int sha3_update(KeccakState* ctx, const void* data, std::size_t len) noexcept;
int sha3_final(std::uint8_t* out, KeccakState* ctx) noexcept;
// Pads and squeezes `len` bytes in one go; the state is finished afterwards.
int shake_final(std::uint8_t* out, KeccakState* ctx, std::size_t len) noexcept;

std::uint8_t* sha3_256_oneshot(const std::uint8_t* data, std::size_t len,
                               std::uint8_t out[32]) noexcept;
std::uint8_t* shake256_oneshot(const std::uint8_t* data, std::size_t len, std::uint8_t* out,
                               std::size_t out_len) noexcept;
int shake256_multi_input(const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2,
                         const std::uint8_t* in3, std::size_t in_len, std::uint8_t* out0,
                         std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                         std::size_t out_len) noexcept;

}  // namespace crypto

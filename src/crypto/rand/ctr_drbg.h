#pragma once

// SP 800-90A CTR_DRBG with AES-256 and no derivation function.

#include <cstddef>
#include <cstdint>

#include "crypto/aes/aes.h"

namespace crypto {

inline constexpr std::size_t CTR_DRBG_ENTROPY_LEN = 48;
inline constexpr std::size_t CTR_DRBG_MAX_GENERATE_LENGTH = 65536;
inline constexpr std::uint64_t CTR_DRBG_MAX_RESEED_COUNTER = std::uint64_t{1} << 48;

// The key schedule with the one-block and CTR routines of the AES implementation that the
// capability words chose when the key was set (AES-NI, else vector-permute, else portable).
struct CtrDrbg {
  AesKey key;
  AesBlockFn block;
  AesCtr32Fn ctr;
  std::uint8_t V[16];
  std::uint64_t reseed_counter;
};

int ctr_drbg_instantiate(CtrDrbg* drbg, const std::uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                         const std::uint8_t* personalisation,
                         std::size_t personalisation_len) noexcept;
int ctr_drbg_update(CtrDrbg* drbg, const std::uint8_t* data, std::size_t len) noexcept;
// Reseed with 48 bytes of seed material: update, and the reseed counter restarts at 1.
int ctr_drbg_reseed(CtrDrbg* drbg, const std::uint8_t entropy[CTR_DRBG_ENTROPY_LEN]) noexcept;
int ctr_drbg_generate(CtrDrbg* drbg, std::uint8_t* out, std::size_t out_len,
                      const std::uint8_t* additional, std::size_t additional_len) noexcept;
void ctr_drbg_clear(CtrDrbg* drbg) noexcept;
// Which AES implementation the generator's current key uses ("aesni", "vperm", "nohw").
const char* ctr_drbg_impl_name(const CtrDrbg* drbg) noexcept;

}  // namespace crypto

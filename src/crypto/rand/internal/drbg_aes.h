#pragma once

// AES-256 encryption for the random generator's CTR-DRBG: AES-NI when the capability words have
// it, else a portable constant-time form (byte state, table scans without secret indices).
// Kept private to the generator so it does not depend on the cipher library.

#include <cstddef>
#include <cstdint>

namespace crypto::internal {

struct DrbgAesKey {
  alignas(16) std::uint8_t rk[15][16];
  bool aesni;
};

void drbg_aes_set_key(DrbgAesKey* key, const std::uint8_t user_key[32]) noexcept;
void drbg_aes_encrypt(const DrbgAesKey* key, const std::uint8_t in[16],
                      std::uint8_t out[16]) noexcept;
// XORs the keystream of counter blocks iv, iv+1, ... (big-endian 32-bit counter in bytes 12..15,
// wrapping) into `out`, `blocks` blocks long.
void drbg_aes_ctr32_xor(const DrbgAesKey* key, std::uint8_t* out, std::size_t blocks,
                        const std::uint8_t iv[16]) noexcept;
const char* drbg_aes_impl_name(const DrbgAesKey* key) noexcept;

}  // namespace crypto::internal

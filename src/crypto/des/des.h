#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// Sixteen round keys, each two words of 24 bits (the 48-bit subkey split in halves).
struct DesKeySchedule {
  std::uint32_t subkeys[16][2];
};

inline constexpr int DES_ENCRYPT = 1;
inline constexpr int DES_DECRYPT = 0;

// Parity bits are ignored; no weak-key check is made.
void des_set_key(const std::uint8_t key[8], DesKeySchedule* schedule);

// A block is two words loaded little-endian from bytes 0-3 and 4-7.
void des_encrypt_block(std::uint32_t data[2], const DesKeySchedule* ks, int enc);
// The sixteen rounds without the initial and final permutations, for chaining in triple DES.
void des_encrypt_rounds(std::uint32_t data[2], const DesKeySchedule* ks, int enc);
void des3_encrypt_block(std::uint32_t data[2], const DesKeySchedule* ks1, const DesKeySchedule* ks2,
                        const DesKeySchedule* ks3);
void des3_decrypt_block(std::uint32_t data[2], const DesKeySchedule* ks1, const DesKeySchedule* ks2,
                        const DesKeySchedule* ks3);

void des_ecb_encrypt(const std::uint8_t in[8], std::uint8_t out[8], const DesKeySchedule* ks,
                     int enc);
void des3_ecb_encrypt(const std::uint8_t in[8], std::uint8_t out[8], const DesKeySchedule* ks1,
                      const DesKeySchedule* ks2, const DesKeySchedule* ks3, int enc);

// CBC over `length` bytes; a final partial block is zero-padded when encrypting (the output is
// rounded up to whole blocks) and written partially when decrypting. `ivec` is updated so
// consecutive calls continue one chain.
void des_ncbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                      const DesKeySchedule* ks, std::uint8_t ivec[8], int enc);
void des3_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                      const DesKeySchedule* ks1, const DesKeySchedule* ks2,
                      const DesKeySchedule* ks3, std::uint8_t ivec[8], int enc);

}  // namespace crypto

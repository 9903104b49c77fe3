#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// Expanded AES round keys. The layout belongs to the implementation that wrote it (portable,
// AES-NI or vector-permute); only routines of that same implementation may read it.
struct alignas(16) AesKey {
  std::uint32_t round_keys[60];
  // Portable code stores 10/12/14; AES-NI and vector-permute store 9/11/13 (full rounds before
  // the last one).
  std::uint32_t rounds;
};

inline constexpr int AES_ENCRYPT = 1;
inline constexpr int AES_DECRYPT = 0;

using AesBlockFn = void (*)(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key);

// CTR over `blocks` whole blocks; the counter is the big-endian 32-bit word in bytes 12..15 of
// `ivec`, incremented per block modulo 2^32. `ivec` itself is not updated.
using AesCtr32Fn = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            const AesKey* key, const std::uint8_t ivec[16]);

// Dispatched entry points: AES-NI, else SSSE3 vector-permute, else portable bit-sliced.
// Return 0 on success, -2 for a bit count other than 128, 192, 256.
int aes_set_encrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key);
int aes_set_decrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key);
void aes_block_encrypt(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key);
void aes_ecb_encrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key,
                           int enc);

// Name of the implementation the dispatch picks right now ("aesni", "vperm", "nohw").
const char* aes_impl_name();

// CBC over whole blocks (`len` a multiple of 16, no padding) with the implementation the
// capabilities select; `iv` is updated to chain into the next call.
void aes_cbc_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                   std::uint8_t iv[16], int enc);

}  // namespace crypto

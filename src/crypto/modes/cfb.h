#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes/aes.h"

namespace crypto {

using BlockFn = void (*)(const std::uint8_t in[16], std::uint8_t out[16], const void* key);

// CFB with 128-bit feedback over any one-block routine; `ivec` and `num` carry the position
// between calls, so a stream may be processed in pieces. `enc` non-zero encrypts.
void cfb128_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const void* key,
                  std::uint8_t ivec[16], unsigned* num, int enc, BlockFn block);
// One CFB step with nbits (1..128) of feedback; other values do nothing.
void cfbr_crypt_block(const std::uint8_t* in, std::uint8_t* out, unsigned nbits, const void* key,
                      std::uint8_t ivec[16], int enc, BlockFn block);

void aes_cfb128_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                      std::uint8_t ivec[16], unsigned* num, int enc);
void aes_cfb8_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                    std::uint8_t ivec[16], unsigned* num, int enc);
// Length counted in bits; bit 7 of byte 0 first.
void aes_cfb1_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t bits, const AesKey* key,
                    std::uint8_t ivec[16], unsigned* num, int enc);

}  // namespace crypto

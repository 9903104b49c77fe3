#pragma once

// Every AES implementation, for the dispatchers, the GCM code and the tests.

#include <cstddef>
#include <cstdint>

#include "crypto/aes/aes.h"

namespace crypto {

inline constexpr std::size_t AES_NOHW_BATCH_SIZE = 8;

// Portable constant-time bit-sliced implementation.
int aes_nohw_set_encrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key);
void aes_nohw_encrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key);
void aes_nohw_decrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key);
void aes_nohw_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           const AesKey* key, const std::uint8_t ivec[16]);

// AES-NI (needs AES-NI and SSE2).
int aes_ni_set_encrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key);
int aes_ni_set_decrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key);
void aes_ni_encrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key);
void aes_ni_decrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key);
void aes_ni_ecb_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                      int enc);
void aes_ni_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                         const AesKey* key, const std::uint8_t ivec[16]);
void aes_ni_cbc_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                      std::uint8_t ivec[16], int enc);

// SSSE3 vector-permute: byte-shuffle lookups held in registers, no secret-dependent addresses.
int aes_vperm_set_encrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key);
int aes_vperm_set_decrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key);
void aes_vperm_encrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key);
void aes_vperm_decrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key);
void aes_vperm_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            const AesKey* key, const std::uint8_t ivec[16]);
void aes_vperm_cbc_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                         const AesKey* key, std::uint8_t ivec[16], int enc);

// ECB encryption of `blocks` whole blocks, several at a time where the implementation can.
using AesEcbBlocksFn = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                const AesKey* key);
void aes_nohw_ecb_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                 const AesKey* key);
// The multi-block routine of the implementation whose one-block encryption is `block` (as
// stored by aes_ctr_set_key_only), so that it reads the key schedule that implementation wrote.
AesEcbBlocksFn aes_ecb_blocks_for(AesBlockFn block);

// Chooses the implementation by capability, expands the encryption key and returns its CTR
// routine; the one-block routine and whether it is the AES-NI one are stored when asked for.
// key_bytes must be 16, 24 or 32.
AesCtr32Fn aes_ctr_set_key_only(AesKey* key, AesBlockFn* out_block, bool* out_is_aesni,
                                const std::uint8_t* user_key, std::size_t key_bytes);

namespace aes_internal {

// FIPS 197 key expansion into `w` (4 * (rounds + 1) words, memory byte order) with the given
// constant-time SubWord. Returns the FIPS round count (10, 12, 14), or 0 for a bad bit count.
using SubWordFn = std::uint32_t (*)(std::uint32_t);
unsigned expand_key(const std::uint8_t* user_key, unsigned bits, std::uint32_t* w, SubWordFn sub);

// Equivalent-inverse-cipher schedule from an encryption schedule (reverse order, InvMixColumns
// on the inner keys), computed with a constant-time InvMixColumns.
void invert_schedule(const std::uint32_t* enc, unsigned fips_rounds, std::uint32_t* dec,
                     void (*inv_mix)(std::uint8_t block[16]));

std::uint32_t nohw_sub_word(std::uint32_t w);

}  // namespace aes_internal

}  // namespace crypto

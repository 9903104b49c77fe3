#pragma once

// Every GHASH implementation and the stitched AES-GCM routines, for gcm.cpp and the tests.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/byteorder.h"
#include "crypto/modes/gcm.h"

namespace crypto {

// Portable constant-time form (Htable entry 0 holds H times x in the POLYVAL representation).
void gcm_init_portable(GhashEntry Htable[16], std::uint64_t hi, std::uint64_t lo);
void gcm_gmult_portable(std::uint8_t Xi[16], const GhashEntry Htable[16]);
void gcm_ghash_portable(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                        std::size_t len);
void ghash_mul_portable(std::uint64_t* w0, std::uint64_t* w1, const GhashEntry* key);
void clmul64_portable(std::uint64_t* out_lo, std::uint64_t* out_hi, std::uint64_t a,
                      std::uint64_t b);

// SSSE3 4-bit table form; the table is stored byte-transposed.
void gcm_init_ssse3_table(GhashEntry Htable[16], std::uint64_t d, std::uint64_t e);
void gcm_init_ssse3_table_untransposed_for_test(GhashEntry Htable[16], std::uint64_t d,
                                                std::uint64_t e);
void ghash_ssse3_mult(std::uint8_t Xi[16], const GhashEntry Htable[16]);
void ghash_ssse3_blocks(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                        std::size_t len);

// Carry-less multiplication: 4-block aggregation (PCLMULQDQ, SSSE3) and 8-block (AVX).
void ghash_clmul_init(GhashEntry Htable[16], const std::uint8_t H[16]);
void ghash_clmul_mult(std::uint8_t Xi[16], const GhashEntry Htable[16]);
void ghash_clmul_blocks(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                        std::size_t len);
void ghash_avx_init(GhashEntry Htable[16], const std::uint8_t H[16]);
void ghash_avx_mult(std::uint8_t Xi[16], const GhashEntry Htable[16]);
void ghash_avx_blocks(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                      std::size_t len);

// Stitched AES-NI CTR + GHASH over the AVX table. Return the bytes consumed (a multiple of 96),
// having advanced the counter in Yi and the hash in Xi.
std::size_t aes_gcm_stitched_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                                     const AesKey* key, std::uint8_t Yi[16],
                                     const GhashEntry Htable[16], std::uint8_t Xi[16]);
std::size_t aes_gcm_stitched_decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                                     const AesKey* key, std::uint8_t Yi[16],
                                     const GhashEntry Htable[16], std::uint8_t Xi[16]);

}  // namespace crypto

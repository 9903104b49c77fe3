#pragma once
// Kernels of the 1024-bit AVX2 exponentiation (29-bit radix), exposed for tests. Values are 40
// words: 36 limbs of 29 bits, then four zero words.

#include <cstdint>

namespace crypto::internal {

void mont1024_to_radix29(uint64_t out[40], const uint64_t in[16]);
// Returns the carry out of the top word.
uint64_t mont1024_from_radix29(uint64_t out[16], const uint64_t in[40]);
// out = a * b * 2^-1044 (mod m), below 2^1025 for inputs below 2^1025 (not necessarily below m).
void mont1024_mul_avx2(uint64_t out[40], const uint64_t a[40], const uint64_t b[40],
                       const uint64_t m[40], uint64_t k0);
void mont1024_sqr_avx2(uint64_t out[40], const uint64_t a[40], const uint64_t m[40], uint64_t k0,
                       int count);
// The table: 32 entries of 36 32-bit limbs in 9 groups of 4; group g of entry k at byte
// g * 512 + k * 16 (4,608 bytes).
void mont1024_table_store_avx2(uint8_t* table, const uint64_t in[40], int power);
void mont1024_table_load_avx2(uint64_t out[40], const uint8_t* table, int power);

}  // namespace crypto::internal

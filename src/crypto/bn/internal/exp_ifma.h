#pragma once
// Kernels of the dual AVX-512 IFMA exponentiation (52-bit radix), exposed for tests. A number of
// b bits has 20, 30 or 40 digits of 52 bits, one per 64-bit word, stored in S = 20, 32 or 40
// words; a pair is two numbers back to back.

#include <cstddef>
#include <cstdint>

#include "crypto/bn/bignum.h"

namespace crypto::internal {

// out = a * b * 2^(-52 digits) (mod m), not necessarily below m.
void mont52_mul_1024(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                     uint64_t k0);
void mont52_mul_1536(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                     uint64_t k0);
void mont52_mul_2048(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                     uint64_t k0);
// Both numbers of a pair, each against its own modulus and k0[i].
void mont52_mul2_1024(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                      const uint64_t* k0);
void mont52_mul2_1536(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                      const uint64_t* k0);
void mont52_mul2_2048(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                      const uint64_t* k0);

// out = (first number of pair index0, second number of pair index1) of a 32-pair table; every
// pair is read.
void mont52_select2_1024(uint64_t* out, const uint64_t* table, uint64_t index0, uint64_t index1);
void mont52_select2_1536(uint64_t* out, const uint64_t* table, uint64_t index0, uint64_t index1);
void mont52_select2_2048(uint64_t* out, const uint64_t* table, uint64_t index0, uint64_t index1);

void bn_to_radix52(uint64_t* out, size_t out_len, const BN_ULONG* in, int in_bits);
void bn_from_radix52(BN_ULONG* out, size_t out_words, const uint64_t* in, size_t digits);

int bn_mod_exp2_ifma_core(uint64_t* out, const uint64_t* base, const BN_ULONG* const exps[2],
                          const uint64_t* m, const uint64_t* rr, const uint64_t k0[2], int bits);

}  // namespace crypto::internal

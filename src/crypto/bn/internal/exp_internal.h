#pragma once
// Whole exponentiations in other radixes that the constant-time exponentiation hands off to.

#include <cstddef>
#include <cstdint>

#include "crypto/bn/bignum.h"

namespace crypto::internal {

// Caller storage of the 1024-bit AVX2 exponentiation (64-byte aligned); the constant-time
// exponentiation also uses a buffer of this size for its power table up to 19 words.
inline constexpr size_t kExp1024Avx2StorageBytes = 5568;

// Whether the radix-29 AVX2 and radix-52 IFMA exponentiations are built in.
inline constexpr bool kHaveExp1024Avx2 = true;
inline constexpr bool kHaveExp2Ifma = true;

// result = base^exponent mod m for a 1024-bit odd m (16 words each); rr = 2^2048 mod m,
// k0 = -m^-1 mod 2^64. AVX2, 29-bit radix.
void bn_mod_exp_1024_avx2(BN_ULONG* result, const BN_ULONG* base, const BN_ULONG* exponent,
                          const BN_ULONG* m, const BN_ULONG* rr, BN_ULONG k0, uint8_t* storage);

// result_i = base_i^exp_i mod m_i for bits = 1024, 1536 or 2048 (bits/64 words each);
// rr_i = 2^(2*bits) mod m_i. AVX-512 IFMA, 52-bit radix, both in one instruction stream.
// Returns 0 for another size or when allocation fails.
int bn_mod_exp2_ifma(BN_ULONG* result1, const BN_ULONG* base1, const BN_ULONG* exp1,
                     const BN_ULONG* m1, const BN_ULONG* rr1, BN_ULONG k0_1, BN_ULONG* result2,
                     const BN_ULONG* base2, const BN_ULONG* exp2, const BN_ULONG* m2,
                     const BN_ULONG* rr2, BN_ULONG k0_2, int bits);

}  // namespace crypto::internal

#pragma once
// Straight-line Montgomery kernels of a fixed word count, in column order with MULX (BMI2
// required; see mont_comba_mulx.cpp): r = a^2 or a b times 2^(-64 num) mod n, below n when the
// inputs are, else below 2^(64 num) (inputs may be almost reduced). r may be an input; k0 is
// -n^-1 mod 2^64. The scratch words are cleared before return.

#include "crypto/bn/bignum.h"

namespace crypto::internal {

void bn_mont_sqr32_comba_mulx(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* n, BN_ULONG k0);
void bn_mont_mul32_comba_mulx(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* n,
                              BN_ULONG k0);

}  // namespace crypto::internal

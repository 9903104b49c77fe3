#pragma once
// Montgomery kernels of a fixed word count with MULX, ADCX and ADOX (BMI2 and ADX
// required; see mont_fixed_mulx.cpp): r = a^2 or a b times 2^(-64 num) mod n, below n when the
// inputs are, else below 2^(64 num) (inputs may be almost reduced). r may be an input; k0 is
// -n^-1 mod 2^64. The scratch (kMontFixed32ScratchWords words, no alignment needed) takes values
// that depend on the operands: the caller clears it when done.

#include <cstddef>

#include "crypto/bn/bignum.h"

namespace crypto::internal {

// The kernels hold every general register but the stack and frame pointers; instrumented builds
// keep sanitized locals behind one more register, so there the callers take the general kernels.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kHaveMontFixed32 = false;
#else
inline constexpr bool kHaveMontFixed32 = true;
#endif

inline constexpr size_t kMontFixed32ScratchWords = 122;

void bn_mont_sqr32_mulx(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* n, BN_ULONG k0,
                        BN_ULONG* scratch);
void bn_mont_mul32_mulx(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* n,
                        BN_ULONG k0, BN_ULONG* scratch);

}  // namespace crypto::internal

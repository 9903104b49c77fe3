// P-256 kernels compiled for the adx variant (see internal/p256_impl.h).
#include <immintrin.h>

#include <cstdint>

#include "crypto/core/ct.h"
#include "crypto/ec/internal/p256.h"

// Every function from here on is compiled for the variant's instructions (clang has no
// `#pragma GCC target`).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("bmi2,adx"))), apply_to = function)
#else
#pragma GCC target("bmi2,adx")
#endif
// Sanitizer builds keep the frame pointer and instrument memory operands, which leaves the
// inline assembly too few registers: they take the same MULX arithmetic in C.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define P256_ADX_ASM 1
#endif
#define P256_NS p256_adx
#include "crypto/ec/internal/p256_impl.h"

#if defined(__clang__)
#pragma clang attribute pop
#endif

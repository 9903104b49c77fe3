// P-256 kernels compiled for the adx variant (see internal/p256_impl.h).
#include <immintrin.h>

#include <cstdint>

#include "crypto/core/ct.h"
#include "crypto/ec/internal/p256.h"

#pragma GCC target("bmi2,adx")
#define P256_ADX_ASM 1
#define P256_NS p256_adx
#include "crypto/ec/internal/p256_impl.h"

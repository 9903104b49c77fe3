// P-256 kernels compiled for the avx2 variant (see internal/p256_impl.h).
#include <immintrin.h>

#include <cstdint>

#include "crypto/core/ct.h"
#include "crypto/ec/internal/p256.h"

#pragma GCC target("avx2")
#define P256_AVX2 1
#define P256_NS p256_avx2
#include "crypto/ec/internal/p256_impl.h"

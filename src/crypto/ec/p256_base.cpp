// P-256 kernels compiled for the base variant (see internal/p256_impl.h).
#include <immintrin.h>

#include <cstdint>

#include "crypto/core/ct.h"
#include "crypto/ec/internal/p256.h"

#define P256_NS p256_base
#include "crypto/ec/internal/p256_impl.h"

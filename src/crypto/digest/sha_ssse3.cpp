// SSSE3 block routines for SHA-1 and SHA-256 (capability word 1 bit 9).
#include <immintrin.h>

#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/legacy_sse.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/internal/sha_rounds.h"

#define SHA_SIMD_PROLOGUE() prepare_legacy_sse()
#define SHA_SIMD_TARGET CRYPTO_TARGET("ssse3")
#define SHA_SIMD_SUFFIX ssse3
#include "crypto/digest/internal/sha_simd_body.h"

// SSSE3 block routines for SHA-1 and SHA-256 (capability word 1 bit 9).
#include <immintrin.h>

#include "crypto/core/cpu.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"

namespace crypto::internal {
namespace {
// Legacy-SSE code runs slowly while the upper halves of the vector registers hold data (left by
// AVX code elsewhere, e.g. the C library's string functions), so clear them first when the
// processor has them.
CRYPTO_TARGET("avx") CRYPTO_NOINLINE void clear_upper_vector_state() { _mm256_zeroupper(); }
inline void prepare_legacy_sse() {
  if (cpu_has_avx()) clear_upper_vector_state();
}
}  // namespace
}  // namespace crypto::internal

#define SHA_SIMD_PROLOGUE() prepare_legacy_sse()
#define SHA_SIMD_TARGET CRYPTO_TARGET("ssse3")
#define SHA_SIMD_SUFFIX ssse3
#include "crypto/digest/internal/sha_simd_body.h"

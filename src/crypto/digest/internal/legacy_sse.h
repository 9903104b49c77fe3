#pragma once

// Legacy-SSE code runs slowly while the upper halves of the vector registers hold data (left by
// AVX code elsewhere, e.g. the C library's string functions), so the SSSE3 and SHA-extension
// block routines clear them first when the processor has them. The helpers are local to each
// including file so that the rare call does not make the block routines save their arguments.

#include <immintrin.h>

#include "crypto/core/cpu.h"
#include "crypto/core/isa.h"

namespace crypto::internal {

CRYPTO_TARGET("avx") CRYPTO_NOINLINE static void clear_upper_vector_state() { _mm256_zeroupper(); }

static inline void prepare_legacy_sse() {
  if (cpu_has_avx()) clear_upper_vector_state();
}

}  // namespace crypto::internal

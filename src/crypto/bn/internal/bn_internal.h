#pragma once
// Helpers shared by the big-number sources only: error recording, consistency checks, zeroing
// allocation of word arrays and the capability word that selects the word kernels.

#include <cstddef>
#include <cstdint>

#include "crypto/bn/bignum.h"
#include "crypto/bn/bn_error.h"
#include "crypto/core/cpu.h"
#include "crypto/core/ct.h"
#include "crypto/core/fatal.h"

namespace crypto::internal {

// Records one big-number error for the calling thread.
void bn_push_error(int reason, const char* file, int line);

// Ends the process: a broken internal invariant, never reachable from ordinary input.

// Zeroing allocator for word arrays and other blocks holding numbers.
void* bn_zalloc(size_t bytes);
void bn_free_cleansed(void* p, size_t bytes);
void bn_cleanse(void* p, size_t bytes);

// Random bytes from the library generator; user_input (32 bytes) is mixed in when use_user_input
// is 1.
void bn_random_bytes(uint8_t* out, size_t len, const uint8_t user_input[32], int use_user_input);

// Capability word 2 (CPUID leaf 7 EBX) as the word kernels read it: bit 3 BMI1, bit 5 AVX2,
// bit 8 BMI2, bit 16 AVX-512F, 17 DQ, 19 ADX, 21 IFMA, 30 BW, 31 VL.
uint32_t bn_cap_word2();

inline constexpr uint32_t kCapBmi1 = cpu_bit::kBmi1;
inline constexpr uint32_t kCapAvx2 = cpu_bit::kAvx2;
inline constexpr uint32_t kCapBmi2 = cpu_bit::kBmi2;
inline constexpr uint32_t kCapAdx = cpu_bit::kAdx;
inline constexpr uint32_t kCapMulxAdx = kCapBmi2 | kCapAdx;
inline constexpr uint32_t kCapBmi1Bmi2Adx = cpu_bit::kBmi1 | cpu_bit::kBmi2 | cpu_bit::kAdx;
// The AVX-512 IFMA exponentiation needs F, DQ, IFMA, BW and VL together.
inline constexpr uint32_t kCapAvx512Ifma = cpu_bit::kAvx512f | cpu_bit::kAvx512dq |
                                           cpu_bit::kAvx512ifma | cpu_bit::kAvx512bw |
                                           cpu_bit::kAvx512vl;

inline bool bn_has_mulx_adx() { return (bn_cap_word2() & kCapMulxAdx) == kCapMulxAdx; }

// r = a * b, with the squaring routine when both are the same number.
inline int bn_mul_or_sqr(BigNum* r, const BigNum* a, const BigNum* b, BnCtx* ctx) {
  return a == b ? bn_sqr(r, a, ctx) : bn_mul(r, a, b, ctx);
}

}  // namespace crypto::internal

// Marks a value derived from secrets as public for valgrind's constant-time check: a verdict the
// caller may branch on (a consistency check, "no inverse", "input not reduced"). A no-op outside
// valgrind.
#define BN_DECLASSIFY(p, n) ::crypto::ct::unpoison((p), (n))

namespace crypto::internal {
inline bool bn_declassify_bool(bool b) {
  BN_DECLASSIFY(&b, sizeof(b));
  return b;
}
inline int bn_declassify_int(int v) {
  BN_DECLASSIFY(&v, sizeof(v));
  return v;
}
}  // namespace crypto::internal

#define BN_PUSH(reason) ::crypto::internal::bn_push_error((reason), __FILE__, __LINE__)
#define BN_CHECK(expr) CRYPTO_CHECK(expr)
// A consistency check over values derived from secrets: only its verdict becomes public.
#define BN_CHECK_CT(expr) BN_CHECK(::crypto::internal::bn_declassify_bool(static_cast<bool>(expr)))

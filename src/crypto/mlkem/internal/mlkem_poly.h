#pragma once

// ML-KEM ring arithmetic, sampling and encodings (R_q = Z_q[X]/(X^256 + 1), q = 3329). Shared by
// the three parameter sets; the vector and matrix forms take the module rank k as an argument.
// Exposed for the scheme code and its tests only.

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/core/ct.h"

namespace crypto::mlkem {

inline constexpr int kQ = 3329;
inline constexpr int kN = 256;

struct MlKemPoly {
  std::int16_t c[kN];
};

// ζ^BitRev7(i)·2^16 mod q, centred; entry 0 is never read by the transforms.
extern const std::array<std::int16_t, 128> mlkem_zetas;

// One never-written zero word: every constant-time mask is combined with a fresh read of it, so
// the compiler cannot see that the mask is a function of one secret bit and branch on it.
extern volatile std::uint64_t mlkem_value_barrier;
inline std::uint32_t barrier32() noexcept {
  return static_cast<std::uint32_t>(mlkem_value_barrier);
}

// Marks a value derived from secrets as public from here on (the seed ρ once it is part of the
// public key). Only the constant-time check under valgrind sees this.
inline void declassify(const void* p, std::size_t n) noexcept { ct::unpoison(p, n); }

// a·R^-1 mod ±q for |a| < 2^31 − 2^15·q. Only the low 16 bits of a·q^-1 are wanted: narrow a
// first, so the product is taken in range; a·(−3327) in 32 bits overflows for most accumulator
// sums (undefined behaviour that g++'s sanitizer cannot see: it shortens a product that is
// narrowed at once to 16-bit arithmetic before instrumenting it). constexpr so that the tests
// evaluate it at compile time, where every overflow is an error whatever the compiler.
constexpr std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * -3327);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}
// a − ((a·20159 + 2^25) >> 26)·q. The quotient is taken from the high half of the product:
// (x + 2^25) >> 26 equals ((x >> 16) + 2^9) >> 10, which keeps every step in 16 bits.
constexpr std::int16_t barrett_reduce(std::int16_t a) noexcept {
  const std::int16_t hi = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * 20159) >> 16);
  const std::int16_t t = static_cast<std::int16_t>((hi + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - static_cast<std::int16_t>(t * kQ));
}
// montgomery_reduce(a·b), written with 16-bit halves: the low halves of a·b and t·q agree, so the
// difference of the high halves is exact. The vectoriser maps this onto 16-bit multiply-high
// instructions without widening to 32 bits.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  const std::int16_t lo = static_cast<std::int16_t>(a * b);
  const std::int16_t hi = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
  const std::int16_t t = static_cast<std::int16_t>(lo * -3327);
  const std::int16_t th = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * kQ) >> 16);
  return static_cast<std::int16_t>(hi - th);
}

// Arithmetic.
void poly_ntt(MlKemPoly* p) noexcept;
void poly_invntt_tomont(MlKemPoly* p) noexcept;
void poly_mulcache_compute(std::int16_t cache[128], const MlKemPoly* b) noexcept;
// out = Σ_j a_j ∘ b_j · R^-1 over `k` polynomials (b's cache: k·128 values).
void polyvec_basemul_acc(MlKemPoly* out, const MlKemPoly* a, const MlKemPoly* b,
                         const std::int16_t* cache, int k) noexcept;
void poly_tomont(MlKemPoly* p) noexcept;
void poly_reduce(MlKemPoly* p) noexcept;
void poly_add(MlKemPoly* a, const MlKemPoly* b) noexcept;
void poly_sub(MlKemPoly* a, const MlKemPoly* b) noexcept;

// Sampling.
unsigned rej_uniform(std::int16_t* r, unsigned target, unsigned filled, const std::uint8_t* buf,
                     std::size_t len) noexcept;
void sample_ntt(MlKemPoly* p, const std::uint8_t seed[34]) noexcept;
// Four 34-byte seeds at a stride of 64 bytes.
void sample_ntt_x4(MlKemPoly* p0, MlKemPoly* p1, MlKemPoly* p2, MlKemPoly* p3,
                   const std::uint8_t seeds[256]) noexcept;
// Â (k·k polynomials, row-major), or its transpose when `transposed`.
void gen_matrix(MlKemPoly* a, const std::uint8_t rho[32], int k, bool transposed) noexcept;
void poly_cbd_eta2(MlKemPoly* p, const std::uint8_t buf[128]) noexcept;
void poly_cbd_eta3(MlKemPoly* p, const std::uint8_t buf[192]) noexcept;
// p3 may be null; its lane runs anyway.
void poly_getnoise_eta2_x4(MlKemPoly* p0, MlKemPoly* p1, MlKemPoly* p2, MlKemPoly* p3,
                           const std::uint8_t seed[32], std::uint8_t n0, std::uint8_t n1,
                           std::uint8_t n2, std::uint8_t n3) noexcept;

// Encodings.
void poly_tobytes(std::uint8_t out[384], const MlKemPoly* p) noexcept;
void poly_frombytes(MlKemPoly* p, const std::uint8_t in[384]) noexcept;
void poly_compress_d4(std::uint8_t out[128], const MlKemPoly* p) noexcept;
void poly_compress_d5(std::uint8_t out[160], const MlKemPoly* p) noexcept;
void poly_compress_d10(std::uint8_t out[320], const MlKemPoly* p) noexcept;
void poly_compress_d11(std::uint8_t out[352], const MlKemPoly* p) noexcept;
void poly_decompress_d4(MlKemPoly* p, const std::uint8_t in[128]) noexcept;
void poly_decompress_d5(MlKemPoly* p, const std::uint8_t in[160]) noexcept;
void poly_decompress_d10(MlKemPoly* p, const std::uint8_t in[320]) noexcept;
void poly_decompress_d11(MlKemPoly* p, const std::uint8_t in[352]) noexcept;
void poly_tomsg(std::uint8_t out[32], const MlKemPoly* p) noexcept;
void poly_frommsg(MlKemPoly* p, const std::uint8_t in[32]) noexcept;

// Single-coefficient compression, exact for x in [0, q).
inline std::uint32_t compress_d1(std::uint32_t x) noexcept {
  return (x * 1290168u + (1u << 30)) >> 31;
}
inline std::uint32_t compress_d4(std::uint32_t x) noexcept {
  return (x * 1290160u + (1u << 27)) >> 28;
}
inline std::uint32_t compress_d5(std::uint32_t x) noexcept {
  return (x * 1290176u + (1u << 26)) >> 27;
}
inline std::uint32_t compress_d10(std::uint32_t x) noexcept {
  return static_cast<std::uint32_t>((x * std::uint64_t{2642263040} + (std::uint64_t{1} << 32)) >>
                                    33) &
         1023u;
}
inline std::uint32_t compress_d11(std::uint32_t x) noexcept {
  return static_cast<std::uint32_t>((x * std::uint64_t{5284526080} + (std::uint64_t{1} << 32)) >>
                                    33) &
         2047u;
}
template <int D>
inline std::int16_t decompress(std::uint32_t y) noexcept {
  return static_cast<std::int16_t>((y * kQ + (1u << (D - 1))) >> D);
}

// G of the scheme: SHA3-512.
void sha3_512_oneshot(std::uint8_t out[64], const std::uint8_t* in, std::size_t len) noexcept;

}  // namespace crypto::mlkem

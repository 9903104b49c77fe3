#pragma once

// ML-DSA ring arithmetic (R_q = Z_q[X]/(X^256 + 1), q = 8380417), rounding, hints, bit packing and
// sampling. One set of routines serves all three parameter sets; vector forms take their length.
// Exposed for the scheme code and its tests only.

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/core/ct.h"

namespace crypto::mldsa {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr std::int32_t kGamma2Small = (kQ - 1) / 88;  // ML-DSA-44
inline constexpr std::int32_t kGamma2Large = (kQ - 1) / 32;  // ML-DSA-65 and -87

struct MlDsaPoly {
  std::int32_t c[kN];
};

// ζ^brv8(k)·2^32 mod q, centred; entry 0 is 0 and never read.
extern const std::array<std::int32_t, 256> mldsa_zetas;

// A never-written zero word read afresh into every constant-time mask (m ^ (b >> 31) ^ b), so the
// optimiser cannot turn a mask built from a secret sign bit into a branch.
extern volatile std::int32_t mldsa_value_barrier;
inline std::int32_t barrier_mask(std::int32_t m) noexcept {
  const std::int32_t b = mldsa_value_barrier;
  return m ^ (b >> 31) ^ b;
}

// Marks a value derived from secrets as public from here on: the verdict of a rejection test, the
// challenge seed and the hint bits, all of which the signature or the retry reveal. Only the
// constant-time check under valgrind sees this.
inline void declassify(const void* p, std::size_t n) noexcept { ct::unpoison(p, n); }

inline std::int32_t montgomery_reduce(std::int64_t a) noexcept {
  const std::int32_t t = static_cast<std::int32_t>(static_cast<std::uint64_t>(a) * 58728449u);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}
inline std::int32_t reduce32(std::int32_t a) noexcept {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}
inline std::int32_t caddq(std::int32_t a) noexcept {
  const std::int32_t m = barrier_mask(a >> 31);
  return a ^ (m & (a ^ (a + kQ)));
}

void poly_ntt(MlDsaPoly* p) noexcept;
void poly_inverse_ntt(MlDsaPoly* p) noexcept;
void poly_pointwise_mul(MlDsaPoly* a, const MlDsaPoly* b) noexcept;
// out = Σ_j row_j ∘ v_j with one Montgomery reduction per coefficient.
void matrix_row_product(MlDsaPoly* out, const MlDsaPoly* row, const MlDsaPoly* v, int l) noexcept;
void poly_reduce32(MlDsaPoly* p) noexcept;
void poly_caddq(MlDsaPoly* p) noexcept;
// 0 when every |coefficient| < bound, else −1; visits every coefficient.
std::int32_t poly_check_norm(const MlDsaPoly* p, std::int32_t bound) noexcept;
std::int32_t polyvec_check_norm(const MlDsaPoly* v, int n, std::int32_t bound) noexcept;

// Rounding.
void power2round(std::int32_t* t1, std::int32_t* t0, std::int32_t t) noexcept;
// w in [0, q): (w1, w0) with w = w1·2γ2 + w0 and the FIPS 204 special case at the top.
template <std::int32_t Gamma2>
void decompose(std::int32_t* w1, std::int32_t* w0, std::int32_t w) noexcept;
template <std::int32_t Gamma2>
std::int32_t use_hint(std::int32_t w, int hint) noexcept;

// Bit packing of one polynomial: little-endian bit string, `bits` per coefficient, stored value =
// offset − coefficient (or the coefficient itself when offset is 0 and `negate` is false).
void pack_t1(std::uint8_t out[320], const MlDsaPoly* p) noexcept;
void unpack_t1(MlDsaPoly* p, const std::uint8_t in[320]) noexcept;
void pack_t0(std::uint8_t out[416], const MlDsaPoly* p) noexcept;
void unpack_t0(MlDsaPoly* p, const std::uint8_t in[416]) noexcept;
void pack_eta2(std::uint8_t out[96], const MlDsaPoly* p) noexcept;
void unpack_eta2(MlDsaPoly* p, const std::uint8_t in[96]) noexcept;
void pack_eta4(std::uint8_t out[128], const MlDsaPoly* p) noexcept;
void unpack_eta4(MlDsaPoly* p, const std::uint8_t in[128]) noexcept;
void pack_z17(std::uint8_t out[576], const MlDsaPoly* p) noexcept;
void unpack_z17(MlDsaPoly* p, const std::uint8_t in[576]) noexcept;
void pack_z19(std::uint8_t out[640], const MlDsaPoly* p) noexcept;
void unpack_z19(MlDsaPoly* p, const std::uint8_t in[640]) noexcept;
void pack_w1_6bit(std::uint8_t out[192], const MlDsaPoly* p) noexcept;
void pack_w1_4bit(std::uint8_t out[128], const MlDsaPoly* p) noexcept;

// Sampling and hashing.
// out = SHAKE256(in1 ‖ in2 ‖ in3, out_len); null or empty inputs are skipped.
void shake256_concat(std::uint8_t* out, std::size_t out_len, const std::uint8_t* in1,
                     std::size_t len1, const std::uint8_t* in2, std::size_t len2,
                     const std::uint8_t* in3, std::size_t len3) noexcept;
// Matrix entries A[r][s] = RejNTTPoly(ρ ‖ s ‖ r), row-major, k rows of l.
void expand_a(MlDsaPoly* a, const std::uint8_t rho[32], int k, int l) noexcept;
void rej_ntt_poly(MlDsaPoly* p, const std::uint8_t seed[34]) noexcept;
unsigned rej_eta2(std::int32_t* c, unsigned count, unsigned filled, const std::uint8_t* buf,
                  std::size_t len) noexcept;
unsigned rej_eta4(std::int32_t* c, unsigned count, unsigned filled, const std::uint8_t* buf,
                  std::size_t len) noexcept;
// Four polynomials with coefficients in [−η, η] from ρ′ ‖ nonce (η = 2 or 4).
void expand_s_x4(MlDsaPoly* p0, MlDsaPoly* p1, MlDsaPoly* p2, MlDsaPoly* p3,
                 const std::uint8_t rho_prime[64], int eta, std::uint8_t n0, std::uint8_t n1,
                 std::uint8_t n2, std::uint8_t n3) noexcept;
// Mask polynomials from ρ″ ‖ 16-bit nonce; gamma1_bits is 17 or 19.
void expand_mask_x4(MlDsaPoly* p0, MlDsaPoly* p1, MlDsaPoly* p2, MlDsaPoly* p3,
                    const std::uint8_t rho2[64], int gamma1_bits, std::uint16_t n0,
                    std::uint16_t n1, std::uint16_t n2, std::uint16_t n3) noexcept;
void expand_mask(MlDsaPoly* p, const std::uint8_t rho2[64], int gamma1_bits,
                 std::uint16_t nonce) noexcept;
void sample_in_ball(MlDsaPoly* c, const std::uint8_t* c_tilde, std::size_t c_tilde_len,
                    int tau) noexcept;

}  // namespace crypto::mldsa

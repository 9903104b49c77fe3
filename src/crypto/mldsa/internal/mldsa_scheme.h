#pragma once

// The ML-DSA scheme layer, one instance per parameter set (44, 65, 87). Results: 0 success,
// negative for failure. Buffers have the exact sizes of the set (MlDsaParams).

#include <cstddef>
#include <cstdint>

#include "crypto/mldsa/internal/mldsa_poly.h"

namespace crypto::mldsa {

template <int Set>
struct MlDsaParams;

template <>
struct MlDsaParams<44> {
  static constexpr int k = 4, l = 4, eta = 2, tau = 39, beta = 78, omega = 80;
  static constexpr int gamma1_bits = 17;
  static constexpr std::int32_t gamma2 = kGamma2Small;
  static constexpr std::size_t c_tilde_len = 32;
  static constexpr int max_attempts = 16382;
};
template <>
struct MlDsaParams<65> {
  static constexpr int k = 6, l = 5, eta = 4, tau = 49, beta = 196, omega = 55;
  static constexpr int gamma1_bits = 19;
  static constexpr std::int32_t gamma2 = kGamma2Large;
  static constexpr std::size_t c_tilde_len = 48;
  static constexpr int max_attempts = 13106;
};
template <>
struct MlDsaParams<87> {
  static constexpr int k = 8, l = 7, eta = 2, tau = 60, beta = 120, omega = 75;
  static constexpr int gamma1_bits = 19;
  static constexpr std::int32_t gamma2 = kGamma2Large;
  static constexpr std::size_t c_tilde_len = 64;
  static constexpr int max_attempts = 9361;
};

template <int Set>
struct MlDsaSizes : MlDsaParams<Set> {
  using P = MlDsaParams<Set>;
  static constexpr std::int32_t gamma1 = 1 << P::gamma1_bits;
  static constexpr std::size_t eta_bytes = P::eta == 2 ? 96 : 128;
  static constexpr std::size_t z_bytes = P::gamma1_bits == 17 ? 576 : 640;
  static constexpr std::size_t w1_bytes = P::gamma2 == kGamma2Small ? 192 : 128;
  static constexpr std::size_t public_key_len = 32 + 320 * P::k;
  static constexpr std::size_t s1_offset = 128;
  static constexpr std::size_t s2_offset = 128 + P::l * eta_bytes;
  static constexpr std::size_t t0_offset = 128 + (P::k + P::l) * eta_bytes;
  static constexpr std::size_t private_key_len = t0_offset + 416 * P::k;
  static constexpr std::size_t hint_offset = P::c_tilde_len + P::l * z_bytes;
  static constexpr std::size_t signature_len = hint_offset + P::omega + P::k;
};

template <int Set>
int keypair_from_seed(std::uint8_t* public_key, std::uint8_t* private_key,
                      const std::uint8_t seed[32]) noexcept;
// With `external_mu` the message is the 64-byte mu and the prefix is ignored.
template <int Set>
int sign_internal(std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* msg,
                  std::size_t msg_len, const std::uint8_t* prefix, std::size_t prefix_len,
                  const std::uint8_t rnd[32], const std::uint8_t* private_key,
                  bool external_mu) noexcept;
template <int Set>
int verify_internal(const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* msg,
                    std::size_t msg_len, const std::uint8_t* prefix, std::size_t prefix_len,
                    const std::uint8_t* public_key, bool external_mu) noexcept;
template <int Set>
int derive_public_key(std::uint8_t* public_key, const std::uint8_t* private_key) noexcept;

// Writes the hint field (omega + k bytes at `hints`) from v = w0 − cs2 + ct0 and w1; −1 when more
// than omega hints arise.
template <int Set>
int make_hints(std::uint8_t* hints, const MlDsaPoly* v, const MlDsaPoly* w1) noexcept;
// Decodes the hint field into k hint polynomials (0/1); −1 for a malformed field.
template <int Set>
int decode_hints(MlDsaPoly* h, const std::uint8_t* hints) noexcept;

}  // namespace crypto::mldsa

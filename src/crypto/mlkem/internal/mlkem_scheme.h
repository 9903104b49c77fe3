#pragma once

// The ML-KEM scheme layer, one instance per module rank K (2, 3, 4). Results: 0 success, −1 for a
// failed key check. Buffers have the exact sizes of the set (see MlKemParams).

#include <cstddef>
#include <cstdint>

namespace crypto::mlkem {

template <int K>
struct MlKemParams {
  static constexpr int k = K;
  static constexpr int eta1 = K == 2 ? 3 : 2;
  static constexpr int du = K == 4 ? 11 : 10;
  static constexpr int dv = K == 4 ? 5 : 4;
  static constexpr std::size_t poly_vec_bytes = 384 * K;
  static constexpr std::size_t public_key_len = 384 * K + 32;
  static constexpr std::size_t secret_key_len = 768 * K + 96;
  static constexpr std::size_t u_bytes = 32 * du;
  static constexpr std::size_t v_bytes = 32 * dv;
  static constexpr std::size_t ciphertext_len = K * u_bytes + v_bytes;
};

template <int K>
int keypair_from_seed(std::uint8_t* public_key, std::uint8_t* secret_key,
                      const std::uint8_t seed[64]) noexcept;
template <int K>
int check_public_key(const std::uint8_t* public_key) noexcept;
template <int K>
int check_private_key(const std::uint8_t* secret_key) noexcept;
template <int K>
int encapsulate_with_coins(std::uint8_t* ciphertext, std::uint8_t shared_secret[32],
                           const std::uint8_t* public_key, const std::uint8_t coins[32]) noexcept;
template <int K>
int decapsulate(std::uint8_t shared_secret[32], const std::uint8_t* ciphertext,
                const std::uint8_t* secret_key) noexcept;

// Copies `src` over `dst` when `condition` is zero, in constant time.
void ct_copy_if_zero(std::uint8_t* dst, const std::uint8_t* src, std::size_t len,
                     std::uint8_t condition) noexcept;

}  // namespace crypto::mlkem

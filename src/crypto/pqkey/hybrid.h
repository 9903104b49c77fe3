#pragma once

// The hybrid X25519 + ML-KEM-768 key share of TLS key exchange. The ML-KEM half runs through the
// KEM key method (keygen, encapsulate, decapsulate) and the X25519 half through the X25519
// routines. Shares and secret put the ML-KEM part first:
//   client share: ML-KEM-768 encapsulation key (1184) ‖ X25519 public value (32)
//   server share: ML-KEM-768 ciphertext (1088) ‖ X25519 public value (32)
//   shared secret: ML-KEM-768 shared secret (32) ‖ X25519 shared secret (32)

#include <cstddef>
#include <cstdint>

#include "crypto/pqkey/pq_key.h"

namespace crypto {

inline constexpr std::size_t kX25519MlKem768ClientShareLen = 1184 + 32;
inline constexpr std::size_t kX25519MlKem768ServerShareLen = 1088 + 32;
inline constexpr std::size_t kX25519MlKem768SecretLen = 64;

// The client's private half: an ML-KEM-768 key pair and an X25519 private value.
struct X25519MlKem768Key {
  PqPkey* kem;
  std::uint8_t x25519_private[32];
  std::uint8_t x25519_public[32];
};

// Generates the client's key pair and writes its share. 1/0.
int x25519_mlkem768_generate(X25519MlKem768Key* key,
                             std::uint8_t share[kX25519MlKem768ClientShareLen]) noexcept;
// Releases the key's ML-KEM key object and wipes the X25519 private value.
void x25519_mlkem768_key_cleanup(X25519MlKem768Key* key) noexcept;
// Server side: from the client's share, writes the server share and the shared secret. Fails on a
// share of the wrong length, an encapsulation key that fails the modulus check, or an X25519
// value that gives the all-zero secret.
int x25519_mlkem768_encapsulate(const std::uint8_t* client_share, std::size_t client_share_len,
                                std::uint8_t server_share[kX25519MlKem768ServerShareLen],
                                std::uint8_t secret[kX25519MlKem768SecretLen]) noexcept;
// Client side: from the server's share, writes the shared secret. A modified ML-KEM ciphertext
// is not detected here (implicit rejection gives a different secret and the handshake fails
// later); a wrong length or an all-zero X25519 secret fails.
int x25519_mlkem768_decapsulate(const X25519MlKem768Key* key, const std::uint8_t* server_share,
                                std::size_t server_share_len,
                                std::uint8_t secret[kX25519MlKem768SecretLen]) noexcept;

}  // namespace crypto

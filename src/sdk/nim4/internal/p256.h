// The little that the ECDSA signing variant needs from a P-256 implementation: a check of a
// private scalar and a signature with a caller-chosen nonce. Deterministic nonces (RFC 6979) and
// the DER form are ours (nim4a.cpp), so a backend stays a thin adapter.
#pragma once

#include <cstdint>

namespace nimbra::nim4::internal {

struct P256Backend {
  const char* name;
  // True when 1 <= d < n (d: 32 bytes big-endian).
  bool (*scalar_valid)(const std::uint8_t d[32]);
  // ECDSA over P-256 of a 32-byte digest with the nonce k (1 <= k < n, checked by the caller):
  // r and s as 32 bytes big-endian. False when r or s comes out zero (the caller then draws the
  // next nonce) or the backend fails. Null when the backend only signs deterministically.
  bool (*sign_with_nonce)(const std::uint8_t d[32], const std::uint8_t k[32],
                          const std::uint8_t digest[32], std::uint8_t r[32], std::uint8_t s[32]);
  // ECDSA with the backend's own RFC 6979 nonces (SHA-256); null when it has none, and then
  // nim4a.cpp derives the nonces over sign_with_nonce.
  bool (*sign_deterministic)(const std::uint8_t d[32], const std::uint8_t digest[32],
                             std::uint8_t r[32], std::uint8_t s[32]);
};

// The backend in use.
const P256Backend& p256_backend();

}  // namespace nimbra::nim4::internal

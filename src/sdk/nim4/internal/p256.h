// The little that the ECDSA signing variant needs from a P-256 implementation: a check of a
// private scalar and a deterministic (RFC 6979, SHA-256) signature of a digest. The DER form is
// ours (nim4a.cpp), so a backend stays a thin adapter over the curve library.
#pragma once

#include <cstdint>

namespace nimbra::nim4::internal {

struct P256Backend {
  const char* name;
  // True when 1 <= d < n (d: 32 bytes big-endian).
  bool (*scalar_valid)(const std::uint8_t d[32]);
  // ECDSA over P-256 of a 32-byte digest with RFC 6979 nonces: r and s as 32 bytes big-endian.
  bool (*sign_deterministic)(const std::uint8_t d[32], const std::uint8_t digest[32],
                             std::uint8_t r[32], std::uint8_t s[32]);
};

// The backend in use.
const P256Backend& p256_backend();

}  // namespace nimbra::nim4::internal

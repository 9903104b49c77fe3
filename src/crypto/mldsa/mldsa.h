#pragma once

// ML-DSA (FIPS 204) at three security levels, pure form with context strings and the
// external-mu form. Each parameter set is one static record, `PqdsaAlgorithm`, pointing at its
// seven-operation table `PqdsaMethod`; the ML-DSA key objects (pqkey/pqdsa_key.h) reach the scheme
// only through these tables. Operations return 1 on success / valid, 0 otherwise, and push
// nothing onto the error queue. Keys are passed without lengths and must have the set's sizes.

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr int kNidMlDsa44 = 994;
inline constexpr int kNidMlDsa65 = 995;
inline constexpr int kNidMlDsa87 = 996;

struct PqdsaMethod {
  // Draws a fresh 32-byte seed into `seed` and derives the key pair from it.
  int (*keygen)(std::uint8_t* public_key, std::uint8_t* private_key, std::uint8_t* seed);
  int (*keygen_deterministic)(std::uint8_t* public_key, std::uint8_t* private_key,
                              const std::uint8_t* seed);
  // Hedged signing of a message under a context string of at most 255 bytes. On failure the
  // signature length is 0 and the signature buffer (signature_len bytes) zeroed.
  int (*sign_with_context)(const std::uint8_t* private_key, std::uint8_t* sig, std::size_t* sig_len,
                           const std::uint8_t* msg, std::size_t msg_len,
                           const std::uint8_t* context, std::size_t context_len);
  // Hedged signing of a caller-computed 64-byte message representative mu.
  int (*sign_external_mu)(const std::uint8_t* private_key, std::uint8_t* sig, std::size_t* sig_len,
                          const std::uint8_t* mu);
  int (*verify_with_context)(const std::uint8_t* public_key, const std::uint8_t* sig,
                             std::size_t sig_len, const std::uint8_t* msg, std::size_t msg_len,
                             const std::uint8_t* context, std::size_t context_len);
  int (*verify_external_mu)(const std::uint8_t* public_key, const std::uint8_t* sig,
                            std::size_t sig_len, const std::uint8_t* mu);
  // Rebuilds the public key from an expanded private key and checks the key's consistency;
  // 0 and a zeroed public key when it is inconsistent.
  int (*public_from_private)(std::uint8_t* public_key, const std::uint8_t* private_key);
};

struct PqdsaAlgorithm {
  std::int32_t id;
  const std::uint8_t* oid;  // 9 content bytes
  std::uint8_t oid_len;
  const char* name;
  std::size_t public_key_len;
  std::size_t private_key_len;
  std::size_t signature_len;
  std::size_t keygen_seed_len;
  std::size_t sign_seed_len;
  std::size_t external_mu_len;
  const PqdsaMethod* method;
};

const PqdsaAlgorithm* mldsa44() noexcept;
const PqdsaAlgorithm* mldsa65() noexcept;
const PqdsaAlgorithm* mldsa87() noexcept;
// The record of id 994, 995 or 996; nullptr for any other id.
const PqdsaAlgorithm* pqdsa_find_by_id(int id) noexcept;

}  // namespace crypto

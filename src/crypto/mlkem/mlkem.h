#pragma once

// ML-KEM (FIPS 203) at three security levels. Each parameter set is one static record,
// `KemAlgorithm`, pointing at its four-operation table `KemMethod`. The KEM key objects
// (kem_key.h) and the hybrid key share reach the scheme only through these tables.
//
// Operation conventions: 1 on success, 0 on failure, nothing pushed onto the error queue. Keys and
// ciphertexts are passed without lengths and must have exactly the set's sizes. An in/out length
// holds the capacity of its output buffer on entry and the exact size on success.

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr int kNidMlKem512 = 988;
inline constexpr int kNidMlKem768 = 989;
inline constexpr int kNidMlKem1024 = 990;

struct KemMethod {
  // Key pair from a 64-byte seed d ‖ z.
  int (*keygen_deterministic)(std::uint8_t* public_key, std::size_t* public_key_len,
                              std::uint8_t* secret_key, std::size_t* secret_key_len,
                              const std::uint8_t* seed);
  // Encapsulation with the caller's 32 coins (the scheme's message m).
  int (*encaps_deterministic)(std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                              std::uint8_t* shared_secret, std::size_t* shared_secret_len,
                              const std::uint8_t* public_key, const std::uint8_t* coins);
  // Encapsulation with 32 fresh random coins.
  int (*encaps)(std::uint8_t* ciphertext, std::size_t* ciphertext_len, std::uint8_t* shared_secret,
                std::size_t* shared_secret_len, const std::uint8_t* public_key);
  // Decapsulation; a ciphertext that does not re-encrypt to itself yields the implicit-rejection
  // key and still succeeds. Fails only on a secret key whose stored hash does not match.
  int (*decaps)(std::uint8_t* shared_secret, std::size_t* shared_secret_len,
                const std::uint8_t* ciphertext, const std::uint8_t* secret_key);
};

struct KemAlgorithm {
  std::int32_t id;
  const std::uint8_t* oid;  // 9 content bytes
  std::uint8_t oid_len;
  const char* name;  // "MLKEM768 " (with the trailing blank)
  std::uint64_t public_key_len;
  std::uint64_t secret_key_len;
  std::uint64_t ciphertext_len;
  std::uint64_t shared_secret_len;
  std::uint64_t keygen_seed_len;
  std::uint64_t encaps_seed_len;
  const KemMethod* method;
};

const KemAlgorithm* mlkem512() noexcept;
const KemAlgorithm* mlkem768() noexcept;
const KemAlgorithm* mlkem1024() noexcept;
// The record of id 988, 989 or 990; nullptr for any other id.
const KemAlgorithm* kem_find_by_id(int id) noexcept;

}  // namespace crypto

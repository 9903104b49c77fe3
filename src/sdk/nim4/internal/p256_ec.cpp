// P-256 backend over the library's own curve code: scalar check and ECDSA with its RFC 6979
// nonces.
#include <cstring>

#include "crypto/digest/digest.h"
#include "crypto/ec/ec.h"
#include "sdk/nim4/internal/p256.h"

namespace nimbra::nim4::internal {

namespace {

// Loading d into a key is the range check: the call succeeds only for a scalar the P-256 group
// accepts. The key is cleared before returning either way.
bool scalar_valid(const std::uint8_t d[32]) {
  crypto::EcKey key;
  const bool ok = crypto::ec_key_set_private_key(&key, crypto::ec_group_p256(), d, 32) == 1;
  crypto::ec_key_clear(&key);
  return ok;
}

bool sign_deterministic(const std::uint8_t d[32], const std::uint8_t digest[32], std::uint8_t r[32],
                        std::uint8_t s[32]) {
  crypto::EcKey key;
  bool ok = crypto::ec_key_set_private_key(&key, crypto::ec_group_p256(), d, 32) == 1;
  crypto::EcdsaSignature sig{};
  if (ok) {
    // A signature whose reported length is not 32 counts as a failure, because r and s are copied
    // out as exactly 32 bytes each.
    ok = crypto::ecdsa_sign_deterministic(&key, crypto::md_sha256(), digest, 32, &sig) == 1 &&
         sig.len == 32;
  }
  if (ok) {
    std::memcpy(r, sig.r, 32);
    std::memcpy(s, sig.s, 32);
  }
  // Runs on every path, so the loaded private key is cleared even when signing failed.
  crypto::ec_key_clear(&key);
  return ok;
}

constexpr P256Backend kEc{"keystead-crypto-ec", &scalar_valid, nullptr, &sign_deterministic};

}  // namespace

const P256Backend& p256_backend() { return kEc; }

}  // namespace nimbra::nim4::internal

// P-256 backend over the library's own curve code: scalar check and ECDSA with its RFC 6979
// nonces. Signing needs only the private scalar, so the key is set up without deriving its public
// point (which would cost a second scalar multiplication per request).
#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/ec.h"
#include "sdk/nim4/internal/p256.h"

namespace nimbra::nim4::internal {

namespace {

bool nonzero(const std::uint8_t d[32]) {
  std::uint8_t acc = 0;
  for (int i = 0; i < 32; ++i) acc |= d[i];
  return acc != 0;
}

// A signing-only key: the scalar (1 <= d < n), no public point.
bool set_private(crypto::EcKey* key, const std::uint8_t d[32]) {
  const crypto::EcGroup* g = crypto::ec_group_p256();
  if (!nonzero(d) || crypto::ec_scalar_from_bytes(g, &key->priv, d, 32) != 1) return false;
  key->group = g;
  key->has_private = true;
  return true;
}

bool scalar_valid(const std::uint8_t d[32]) {
  crypto::EcKey key;
  const bool ok = set_private(&key, d);
  crypto::ec_key_clear(&key);
  return ok;
}

bool sign_deterministic(const std::uint8_t d[32], const std::uint8_t digest[32], std::uint8_t r[32],
                        std::uint8_t s[32]) {
  crypto::EcKey key;
  bool ok = set_private(&key, d);
  crypto::EcdsaSignature sig{};
  if (ok) {
    ok = crypto::ecdsa_sign_deterministic(&key, crypto::md_sha256(), digest, 32, &sig) == 1 &&
         sig.len == 32;
  }
  if (ok) {
    std::memcpy(r, sig.r, 32);
    std::memcpy(s, sig.s, 32);
  }
  crypto::ec_key_clear(&key);
  return ok;
}

constexpr P256Backend kEc{"keystead-crypto-ec", &scalar_valid, &sign_deterministic};

}  // namespace

const P256Backend& p256_backend() { return kEc; }

}  // namespace nimbra::nim4::internal

// Temporary P-256 backend over OpenSSL's libcrypto, until the library's own curve code is wired
// in behind the same interface. Only the scalar check and the signature with a given nonce go
// through here; the nonce itself is ours (RFC 6979).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "sdk/nim4/internal/p256.h"

namespace nimbra::nim4::internal {

namespace {

// The group is created once on first use and kept for the life of the process; every function here
// shares it.
const EC_GROUP* group() {
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

bool scalar_valid(const std::uint8_t d[32]) {
  BIGNUM* bn = BN_bin2bn(d, 32, nullptr);
  if (bn == nullptr) return false;
  // Reads d as an unsigned big-endian number, so 1 <= d < n becomes "not zero and below the group
  // order".
  const bool ok = !BN_is_zero(bn) && BN_cmp(bn, EC_GROUP_get0_order(group())) < 0;
  BN_clear_free(bn);
  return ok;
}

// Computes r itself from k as the x coordinate of k·G reduced mod n. It passes r and k⁻¹ mod n to
// ECDSA_do_sign_ex, so the signature uses this nonce instead of one OpenSSL would draw.
bool sign_with_nonce(const std::uint8_t d[32], const std::uint8_t k[32],
                     const std::uint8_t digest[32], std::uint8_t r_out[32],
                     std::uint8_t s_out[32]) {
  const EC_GROUP* g = group();
  const BIGNUM* order = EC_GROUP_get0_order(g);
  BN_CTX* ctx = BN_CTX_secure_new();
  BIGNUM* dbn = BN_secure_new();
  BIGNUM* kbn = BN_secure_new();
  BIGNUM* x = BN_new();
  BIGNUM* r = BN_new();
  BIGNUM* kinv = nullptr;
  EC_POINT* point = EC_POINT_new(g);
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  ECDSA_SIG* sig = nullptr;
  bool ok = false;
  // The chain stops at the first failing step. A zero r fails here, so the caller can move on to
  // its next nonce.
  if (ctx && dbn && kbn && x && r && point && key && BN_bin2bn(d, 32, dbn) &&
      BN_bin2bn(k, 32, kbn) && EC_POINT_mul(g, point, kbn, nullptr, nullptr, ctx) &&
      EC_POINT_get_affine_coordinates(g, point, x, nullptr, ctx) && BN_nnmod(r, x, order, ctx) &&
      !BN_is_zero(r) && (kinv = BN_mod_inverse(nullptr, kbn, order, ctx)) != nullptr &&
      EC_KEY_set_private_key(key, dbn)) {
    sig = ECDSA_do_sign_ex(digest, 32, kinv, r, key);
    if (sig != nullptr) {
      const BIGNUM* sr = nullptr;
      const BIGNUM* ss = nullptr;
      ECDSA_SIG_get0(sig, &sr, &ss);
      // Both halves are written zero-padded to exactly 32 bytes; a zero r or s reports false.
      ok = !BN_is_zero(sr) && !BN_is_zero(ss) && BN_bn2binpad(sr, r_out, 32) == 32 &&
           BN_bn2binpad(ss, s_out, 32) == 32;
    }
  }
  // Reached on every path, so handles are released here even after an early failure. The
  // secret-bearing values d, k, k⁻¹, x and the point are cleared before they are freed.
  ECDSA_SIG_free(sig);
  EC_KEY_free(key);
  EC_POINT_clear_free(point);
  BN_clear_free(kinv);
  BN_free(r);
  BN_clear_free(x);
  BN_clear_free(kbn);
  BN_clear_free(dbn);
  BN_CTX_free(ctx);
  return ok;
}

constexpr P256Backend kOpenSsl{"openssl-libcrypto", &scalar_valid, &sign_with_nonce, nullptr};

}  // namespace

const P256Backend& p256_backend() { return kOpenSsl; }

}  // namespace nimbra::nim4::internal

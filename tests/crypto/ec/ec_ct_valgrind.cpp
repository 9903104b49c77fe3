// Constant-time check of the curve code under valgrind memcheck: private scalars, nonces, seeds
// and X25519 keys are marked undefined, so a branch or memory index that depends on them is
// reported (the run then exits non-zero). Results are marked defined before use. With the
// argument "selftest" the program branches on a secret on purpose, so that run must be flagged.
#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include "crypto/curve25519/curve25519.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/ec.h"

namespace {

using namespace crypto;

std::mt19937_64 g_rng(1234);

void secret(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void reveal(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

void random_bytes(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(g_rng());
}

int g_failures = 0;
void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    g_failures++;
  }
}

// Scalar multiplications, ECDSA signing (given nonce and RFC 6979) and ECDH with secret scalars.
void check_nist(const EcGroup* g) {
  EcKey key;
  expect(ec_key_generate(&key, g) == 1, "keygen");
  EcKey peer;
  expect(ec_key_generate(&peer, g) == 1, "peer keygen");

  EcScalar k = key.priv;
  secret(&k, sizeof(k));
  EcJacobian r;
  ec_point_mul_base(g, &r, &k);
  reveal(&r, sizeof(r));
  ec_point_mul(g, &r, &peer.pub, &k);
  reveal(&r, sizeof(r));

  secret(&key.priv, sizeof(key.priv));
  uint8_t digest[32];
  random_bytes(digest, sizeof(digest));
  EcScalar nonce = peer.priv;  // any scalar in range
  secret(&nonce, sizeof(nonce));
  EcdsaSignature sig;
  int retry = 0;
  int ok = ecdsa_sign_with_nonce(&key, digest, sizeof(digest), &nonce, &sig, &retry);
  reveal(&ok, sizeof(ok));
  reveal(&sig, sizeof(sig));
  expect(ok == 1, "sign with nonce");
  ok = ecdsa_sign_deterministic(&key, md_sha256(), digest, sizeof(digest), &sig);
  reveal(&ok, sizeof(ok));
  reveal(&sig, sizeof(sig));
  expect(ok == 1, "deterministic sign");

  uint8_t shared[EC_MAX_BYTES];
  size_t len = 0;
  ok = ecdh_compute_shared(&key, &peer.pub, shared, sizeof(shared), &len);
  reveal(&ok, sizeof(ok));
  reveal(shared, sizeof(shared));
  expect(ok == 1, "ecdh");
  reveal(&key, sizeof(key));
  expect(ecdsa_verify_digest(&key, digest, sizeof(digest), &sig) == 1, "verify");
}

void check_25519() {
  uint8_t priv[32], peer_pub[32], peer_priv[32], out[32];
  random_bytes(priv, sizeof(priv));
  x25519_generate_key_pair(peer_pub, peer_priv);
  secret(priv, sizeof(priv));
  int ok = x25519_compute_shared(out, priv, peer_pub);
  reveal(&ok, sizeof(ok));
  reveal(out, sizeof(out));
  expect(ok == 1, "x25519");
  x25519_public_from_edwards(out, priv);
  reveal(out, sizeof(out));

  uint8_t seed[32], pub[32], key[64], sig[64];
  random_bytes(seed, sizeof(seed));
  secret(seed, sizeof(seed));
  ed25519_key_pair_from_seed(pub, key, seed);
  reveal(pub, sizeof(pub));
  reveal(key + 32, 32);
  const uint8_t msg[5] = {1, 2, 3, 4, 5};
  ok = ed25519_sign_message(Ed25519Variant::kPure, sig, msg, sizeof(msg), key, nullptr, 0);
  reveal(&ok, sizeof(ok));
  reveal(sig, sizeof(sig));
  expect(ok == 1, "ed25519 sign");
  expect(
      ed25519_verify_signature(Ed25519Variant::kPure, msg, sizeof(msg), sig, pub, nullptr, 0) == 1,
      "ed25519 verify");
}

// Branches on a secret on purpose: valgrind must report it.
int selftest() {
  uint64_t x = g_rng();
  secret(&x, sizeof(x));
  volatile int out = 0;
  if (x & 1) out = 1;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "selftest") {
    selftest();
    return 0;
  }
  check_nist(ec_group_p256());
  check_nist(ec_group_p384());
  check_nist(ec_group_p521());
  check_25519();
  return g_failures == 0 ? 0 : 1;
}

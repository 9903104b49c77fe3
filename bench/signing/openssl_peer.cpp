/*
 * Wraps OpenSSL's P-256 EC_KEY and ECDSA_SIG calls behind an opaque handle that holds its latest
 * signature, so verify checks what sign last produced. The define silences the warnings these
 * deprecated calls raise.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "openssl_peer.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

struct OpenSslP256 {
  EC_KEY* key = nullptr;
  ECDSA_SIG* sig = nullptr;
};

OpenSslP256* openssl_p256_new() {
  auto* k = new OpenSslP256;
  k->key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(k->key);
  return k;
}

int openssl_p256_sign(OpenSslP256* k, const std::uint8_t digest[32]) {
  // Frees the previous signature before each new sign.
  ECDSA_SIG_free(k->sig);
  k->sig = ECDSA_do_sign(digest, 32, k->key);
  return k->sig != nullptr;
}

int openssl_p256_verify(OpenSslP256* k, const std::uint8_t digest[32]) {
  if (k->sig == nullptr) openssl_p256_sign(k, digest);
  return ECDSA_do_verify(digest, 32, k->sig, k->key);
}

void openssl_p256_free(OpenSslP256* k) {
  ECDSA_SIG_free(k->sig);
  EC_KEY_free(k->key);
  delete k;
}

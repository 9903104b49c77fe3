/*
 * Computes SHA-256, SHA-512, SHA3-256 and HMAC-SHA-256 in one OpenSSL one-shot call each. `out`
 * must already hold the full digest (32 or 64 bytes), and the written length and the success
 * result are dropped.
 */
#include "openssl_peer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace peer {

void sha256(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  unsigned n;
  EVP_Digest(in, len, out, &n, EVP_sha256(), nullptr);
}

void sha512(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  unsigned n;
  EVP_Digest(in, len, out, &n, EVP_sha512(), nullptr);
}

void sha3_256(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  unsigned n;
  EVP_Digest(in, len, out, &n, EVP_sha3_256(), nullptr);
}

void hmac_sha256(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* in,
                 std::size_t len, std::uint8_t* out) {
  unsigned n;
  HMAC(EVP_sha256(), key, static_cast<int>(key_len), in, len, out, &n);
}

}  // namespace peer

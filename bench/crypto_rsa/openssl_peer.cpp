/*
 * Wraps an RSA private key decoded from DER in two EVP contexts set up once. openssl_rsa_new
 * prepares a signing context and a verifying context, both PKCS #1 v1.5 over SHA-256, so each sign
 * or verify only hands a 32-byte digest to a ready context. openssl_rsa_free releases both
 * contexts, then the key, then the wrapper, and ignores null.
 */
#include "crypto_rsa/openssl_peer.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

struct OpenSslRsa {
  EVP_PKEY* pkey;
  EVP_PKEY_CTX* sign_ctx;
  EVP_PKEY_CTX* verify_ctx;
};

OpenSslRsa* openssl_rsa_new(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return nullptr;
  auto* r = new OpenSslRsa{pkey, EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_new(pkey, nullptr)};
  EVP_PKEY_sign_init(r->sign_ctx);
  EVP_PKEY_CTX_set_rsa_padding(r->sign_ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(r->sign_ctx, EVP_sha256());
  EVP_PKEY_verify_init(r->verify_ctx);
  EVP_PKEY_CTX_set_rsa_padding(r->verify_ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(r->verify_ctx, EVP_sha256());
  return r;
}

int openssl_rsa_sign(OpenSslRsa* r, const uint8_t digest[32], std::vector<uint8_t>* sig) {
  // The caller sizes `sig` beforehand: its size goes in as the buffer's capacity, and the length
  // written back into `len` is dropped.
  size_t len = sig->size();
  return EVP_PKEY_sign(r->sign_ctx, sig->data(), &len, digest, 32) == 1 ? 1 : 0;
}

int openssl_rsa_verify(OpenSslRsa* r, const uint8_t digest[32], const std::vector<uint8_t>& sig) {
  return EVP_PKEY_verify(r->verify_ctx, sig.data(), sig.size(), digest, 32) == 1 ? 1 : 0;
}

void openssl_rsa_free(OpenSslRsa* r) {
  if (r == nullptr) return;
  EVP_PKEY_CTX_free(r->sign_ctx);
  EVP_PKEY_CTX_free(r->verify_ctx);
  EVP_PKEY_free(r->pkey);
  delete r;
}

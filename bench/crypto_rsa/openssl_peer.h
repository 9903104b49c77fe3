#pragma once
// OpenSSL's RSA signing and verification, kept in their own file so its macros stay away from
// our headers.

#include <cstdint>
#include <vector>

struct OpenSslRsa;
// `der` is an RSAPrivateKey (PKCS #1) structure.
OpenSslRsa* openssl_rsa_new(const std::vector<uint8_t>& der);
// PKCS #1 v1.5 over a SHA-256 digest; returns 1 on success.
int openssl_rsa_sign(OpenSslRsa* r, const uint8_t digest[32], std::vector<uint8_t>* sig);
int openssl_rsa_verify(OpenSslRsa* r, const uint8_t digest[32], const std::vector<uint8_t>& sig);
void openssl_rsa_free(OpenSslRsa* r);

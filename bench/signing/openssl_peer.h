#pragma once
// OpenSSL's P-256 ECDSA, kept in its own file so its macros stay away from the benchmark.

#include <cstdint>

struct OpenSslP256;
OpenSslP256* openssl_p256_new();
// Signs (random nonce) or verifies a 32-byte digest; returns the signature's length or 1/0.
int openssl_p256_sign(OpenSslP256* k, const std::uint8_t digest[32]);
int openssl_p256_verify(OpenSslP256* k, const std::uint8_t digest[32]);
void openssl_p256_free(OpenSslP256* k);

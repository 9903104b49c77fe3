#pragma once
// OpenSSL's exponentiations, kept in their own file so its macros stay away from our headers.

#include <cstdint>
#include <vector>

struct OpenSslExp;
OpenSslExp* openssl_exp_new(const std::vector<uint8_t>& m, const std::vector<uint8_t>& a,
                            const std::vector<uint8_t>& p, bool consttime);
// BN_mod_exp_mont_consttime or BN_mod_exp_mont; returns its result.
int openssl_exp_run(OpenSslExp* e);
void openssl_exp_free(OpenSslExp* e);

/*
 * Wraps OpenSSL's BIGNUM modular exponentiation behind an opaque struct. openssl_exp_new converts
 * the big-endian byte operands and builds the Montgomery context once, openssl_exp_run repeats one
 * exponentiation into r, and openssl_exp_free releases everything, so run is valid only between
 * new and free.
 */
#include "crypto_bn/openssl_peer.h"

#include <openssl/bn.h>

struct OpenSslExp {
  BIGNUM *m, *a, *p, *r;
  BN_CTX* ctx;
  BN_MONT_CTX* mont;
  bool consttime;
};

OpenSslExp* openssl_exp_new(const std::vector<uint8_t>& m, const std::vector<uint8_t>& a,
                            const std::vector<uint8_t>& p, bool consttime) {
  auto* e = new OpenSslExp;
  e->m = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
  e->a = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
  e->p = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
  e->r = BN_new();
  e->ctx = BN_CTX_new();
  e->mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(e->mont, e->m, e->ctx);
  e->consttime = consttime;
  if (consttime) BN_set_flags(e->p, BN_FLG_CONSTTIME);
  return e;
}

int openssl_exp_run(OpenSslExp* e) {
  return e->consttime ? BN_mod_exp_mont_consttime(e->r, e->a, e->p, e->m, e->ctx, e->mont)
                      : BN_mod_exp_mont(e->r, e->a, e->p, e->m, e->ctx, e->mont);
}

void openssl_exp_free(OpenSslExp* e) {
  BN_MONT_CTX_free(e->mont);
  BN_CTX_free(e->ctx);
  for (BIGNUM* x : {e->m, e->a, e->p, e->r}) BN_free(x);
  delete e;
}

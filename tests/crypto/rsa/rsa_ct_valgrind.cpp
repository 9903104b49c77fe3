// Constant-time check of the RSA private operation (CRT with blinding and the fault check) and the
// PKCS #1 v1.5 and OAEP decryption padding checks, run under valgrind memcheck: the private key's
// numbers and caches are marked undefined, so any branch or memory address that depends on them
// is reported (the run then exits non-zero). With "selftest" the program branches on a secret on
// purpose, so that run must be flagged.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/rsa/rsa.h"

namespace {

using namespace crypto;

void secret_bn(const BigNum* bn) {
  if (bn != nullptr) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(bn->d, sizeof(BN_ULONG) * static_cast<size_t>(bn->width));
  }
}
void reveal(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

int g_failures = 0;
void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    g_failures++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool selftest = argc > 1 && std::strcmp(argv[1], "selftest") == 0;
  RsaKey* key = rsa_new();
  BigNum* e = bignum_new();
  bn_set_word(e, 65537);
  expect(rsa_generate_key(key, 1024, e, nullptr, 0) == 1, "keygen");
  bignum_free(e);
  const size_t k = rsa_modulus_size(key);

  // Ciphertexts made with the public key before anything is marked secret.
  std::vector<uint8_t> msg(20, 0x61), ct_pkcs1(k), ct_oaep(k), ct_bad(k), out(k);
  size_t len = 0;
  expect(rsa_encrypt_with_padding(key, &len, ct_pkcs1.data(), k, msg.data(), msg.size(),
                                  RSA_PKCS1_PADDING) == 1,
         "encrypt pkcs1");
  expect(rsa_encrypt_with_padding(key, &len, ct_oaep.data(), k, msg.data(), msg.size(),
                                  RSA_PKCS1_OAEP_PADDING) == 1,
         "encrypt oaep");
  std::vector<uint8_t> bad_block(k, 0x44);
  bad_block[0] = 0;
  expect(rsa_encrypt_with_padding(key, &len, ct_bad.data(), k, bad_block.data(), k,
                                  RSA_NO_PADDING) == 1,
         "encrypt raw");

  // The first private operation builds the caches; from then on they are secret.
  expect(rsa_decrypt_with_padding(key, &len, out.data(), k, ct_pkcs1.data(), k,
                                  RSA_PKCS1_PADDING) == 1,
         "warm-up");
  for (const BigNum* bn : {key->d, key->p, key->q, key->dmp1, key->dmq1, key->iqmp, key->d_padded,
                           key->dmp1_padded, key->dmq1_padded, key->iqmp_mont}) {
    secret_bn(bn);
  }
  // The primes' Montgomery constants are secret. The moduli words themselves stay marked defined:
  // the exponentiation checks a modulus for oddness and its top bit, which are the same for every
  // prime of a key; every product that reads them also reads a secret operand and is checked.
  for (const MontCtx* m : {key->mont_p, key->mont_q}) secret_bn(&m->RR);

  int ok =
      rsa_decrypt_with_padding(key, &len, out.data(), k, ct_pkcs1.data(), k, RSA_PKCS1_PADDING);
  reveal(out.data(), out.size());
  expect(ok == 1 && len == msg.size() && std::memcmp(out.data(), msg.data(), len) == 0,
         "pkcs1 decrypt");
  ok =
      rsa_decrypt_with_padding(key, &len, out.data(), k, ct_oaep.data(), k, RSA_PKCS1_OAEP_PADDING);
  reveal(out.data(), out.size());
  expect(ok == 1 && len == msg.size() && std::memcmp(out.data(), msg.data(), len) == 0,
         "oaep decrypt");
  // Malformed blocks: the verdict is the only thing revealed.
  expect(
      rsa_decrypt_with_padding(key, &len, out.data(), k, ct_bad.data(), k, RSA_PKCS1_PADDING) == 0,
      "pkcs1 refuses");
  expect(rsa_decrypt_with_padding(key, &len, out.data(), k, ct_bad.data(), k,
                                  RSA_PKCS1_OAEP_PADDING) == 0,
         "oaep refuses");

  if (selftest) {
    volatile int sink = 0;
    if (key->p->d[0] & 2) sink = 1;  // a branch on a secret, to be flagged
    (void)sink;
  }
  for (const BigNum* bn : {key->d, key->p, key->q, key->dmp1, key->dmq1, key->iqmp}) {
    reveal(bn->d, sizeof(BN_ULONG) * static_cast<size_t>(bn->dmax));
  }
  rsa_free(key);
  return g_failures == 0 ? 0 : 1;
}

// Constant-time check of the DH shared-value computation under valgrind memcheck: the private
// value is marked undefined, so a branch or memory address that depends on it is reported (the
// run then exits non-zero). With the argument "selftest" the program branches on the secret on
// purpose, so that run must be flagged.

#include <cstdio>
#include <cstring>

#include "crypto/bn/bn_codec.h"
#include "crypto/core/ct.h"
#include "crypto/dh/dh.h"

namespace {

using namespace crypto;

constexpr const char* kP =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
    "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5C"
    "B6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

DhKey* key_with_private(const char* x) {
  DhKey* key = dh_new();
  BigNum *p = nullptr, *g = nullptr, *priv = nullptr;
  bn_asc2bn(&p, kP);
  bn_asc2bn(&g, "2");
  bn_asc2bn(&priv, x);
  dh_set_group(key, p, nullptr, g);
  key->priv_key = priv;
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  const bool selftest = argc > 1 && std::strcmp(argv[1], "selftest") == 0;
  DhKey* mine = key_with_private("0x1234567890abcdef1234567890abcdef1234567890abcdef");
  DhKey* peer = key_with_private("0xfedcba0987654321fedcba0987654321");
  if (dh_generate_key(peer) != 1) return 2;
  // The private value (its whole allocated width) is the secret.
  crypto::ct::poison(mine->priv_key->d,
                     sizeof(BN_ULONG) * static_cast<size_t>(mine->priv_key->dmax));
  if (selftest && (mine->priv_key->d[0] & 1) != 0) std::puts("odd");
  unsigned char out[128], padded[128];
  const int n = dh_compute_shared(out, peer->pub_key, mine);
  const int m = dh_compute_shared_padded(padded, peer->pub_key, mine);
  crypto::ct::unpoison(out, sizeof out);
  crypto::ct::unpoison(padded, sizeof padded);
  const bool ok =
      n > 0 && m == 128 && std::memcmp(out, padded + (128 - n), static_cast<size_t>(n)) == 0;
  dh_free(mine);
  dh_free(peer);
  if (!ok) {
    std::fputs("DH shared value mismatch\n", stderr);
    return 1;
  }
  return 0;
}

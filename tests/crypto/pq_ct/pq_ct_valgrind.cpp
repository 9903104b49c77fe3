// Constant-time check of ML-KEM key generation, encapsulation and decapsulation (valid and
// modified ciphertexts) and of ML-DSA signing, run under valgrind memcheck: seeds, coins, secret
// key fields and signing randomness are marked undefined, so a branch or memory index that depends
// on them is reported and the run exits non-zero. Outputs are marked defined before use. With the
// argument "selftest" the program branches on a secret on purpose, so that run must fail.

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/core/ct.h"
#include "crypto/mldsa/internal/mldsa_scheme.h"
#include "crypto/mlkem/internal/mlkem_scheme.h"

namespace {

using namespace crypto;
using Bytes = std::vector<std::uint8_t>;

void secret(const void* p, std::size_t n) { crypto::ct::poison(p, n); }
void reveal(const void* p, std::size_t n) { crypto::ct::unpoison(p, n); }

template <int K>
void check_mlkem() {
  using P = mlkem::MlKemParams<K>;
  Bytes seed(64), pk(P::public_key_len), sk(P::secret_key_len), ct(P::ciphertext_len), ss(32),
      ss2(32), coins(32);
  for (int i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + K);
  for (int i = 0; i < 32; ++i) coins[i] = static_cast<std::uint8_t>(i * 7 + 1);
  secret(seed.data(), seed.size());
  mlkem::keypair_from_seed<K>(pk.data(), sk.data(), seed.data());
  reveal(pk.data(), pk.size());
  // The embedded public key and its hash are public; ŝ and z stay secret.
  reveal(sk.data() + P::poly_vec_bytes, P::public_key_len + 32);

  secret(coins.data(), coins.size());
  mlkem::encapsulate_with_coins<K>(ct.data(), ss.data(), pk.data(), coins.data());
  reveal(ct.data(), ct.size());

  mlkem::decapsulate<K>(ss2.data(), ct.data(), sk.data());
  ct[5] ^= 1;  // implicit rejection path
  mlkem::decapsulate<K>(ss2.data(), ct.data(), sk.data());
  reveal(ss.data(), 32);
  reveal(ss2.data(), 32);
}

template <int Set>
void check_mldsa() {
  using S = mldsa::MlDsaSizes<Set>;
  Bytes seed(32, 0x5C), pk(S::public_key_len), sk(S::private_key_len), sig(S::signature_len),
      rnd(32);
  mldsa::keypair_from_seed<Set>(pk.data(), sk.data(), seed.data());
  for (int i = 0; i < 32; ++i) rnd[i] = static_cast<std::uint8_t>(i + 3);
  // K, s1, s2 and t0 are secret; ρ and tr are public.
  secret(sk.data() + 32, 32);
  secret(sk.data() + 128, S::private_key_len - 128);
  secret(rnd.data(), rnd.size());
  const std::uint8_t msg[3] = {'a', 'b', 'c'};
  const std::uint8_t prefix[2] = {0, 0};
  std::size_t sig_len = 0;
  const int r = mldsa::sign_internal<Set>(sig.data(), &sig_len, msg, sizeof msg, prefix,
                                          sizeof prefix, rnd.data(), sk.data(), false);
  reveal(&sig_len, sizeof sig_len);
  reveal(sig.data(), sig.size());
  if (r != 0 || sig_len != S::signature_len) std::printf("signing failed\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "selftest") == 0) {
    std::uint8_t key[4] = {1, 2, 3, 4};
    secret(key, sizeof key);
    volatile int sink = 0;
    if (key[0] == 1) sink = 1;
    return sink * 0;
  }
  check_mlkem<2>();
  check_mlkem<3>();
  check_mlkem<4>();
  check_mldsa<44>();
  check_mldsa<65>();
  check_mldsa<87>();
  std::printf("done\n");
  return 0;
}

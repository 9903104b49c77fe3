// The hybrid X25519 + ML-KEM-768 key share over the KEM key method and X25519.

#include "crypto/pqkey/hybrid.h"

#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/curve25519/curve25519.h"

namespace crypto {

namespace {

// These are the ML-KEM-768 encapsulation key and ciphertext sizes. They split each share: the
// client share is the key followed by the 32-byte X25519 public key, and the server share is the
// ciphertext followed by the X25519 public key.
constexpr std::size_t kEkLen = 1184;
constexpr std::size_t kCtLen = 1088;

// A KEM context over `pkey`, or over the ML-KEM-768 parameter set when `pkey` is null.
struct KemCtx {
  PqPkeyCtx ctx{nullptr, nullptr};
  bool ok;
  // ok is false if init or setting the parameters fails. The destructor still releases the context
  // data in every case.
  explicit KemCtx(PqPkey* pkey) {
    ok = pkey_kem_init(&ctx) == 1;
    if (ok && pkey == nullptr) ok = pkey_ctx_kem_set_params(&ctx, kNidMlKem768) == 1;
    ctx.pkey = pkey;
  }
  ~KemCtx() { pkey_pq_ctx_data_free(&ctx); }
};

}  // namespace

int x25519_mlkem768_generate(X25519MlKem768Key* key,
                             std::uint8_t share[kX25519MlKem768ClientShareLen]) noexcept {
  // On any ML-KEM failure the key is cleaned up and 0 returned, leaving kem null.
  key->kem = pq_pkey_new();
  KemCtx c(nullptr);
  std::size_t ek_len = kEkLen;
  if (key->kem == nullptr || !c.ok || pkey_kem_keygen(&c.ctx, key->kem) != 1 ||
      kem_asn1_get_pub_raw(key->kem, share, &ek_len) != 1) {
    x25519_mlkem768_key_cleanup(key);
    return 0;
  }
  x25519_generate_key_pair(key->x25519_public, key->x25519_private);
  std::memcpy(share + kEkLen, key->x25519_public, 32);
  return 1;
}

void x25519_mlkem768_key_cleanup(X25519MlKem768Key* key) noexcept {
  pq_pkey_free(key->kem);
  // Resetting kem to null makes a later decapsulate with this key return 0.
  key->kem = nullptr;
  mem_cleanse(key->x25519_private, sizeof key->x25519_private);
}

// The secret is the 32-byte ML-KEM secret followed by the 32-byte X25519 shared secret.
int x25519_mlkem768_encapsulate(const std::uint8_t* client_share, std::size_t client_share_len,
                                std::uint8_t server_share[kX25519MlKem768ServerShareLen],
                                std::uint8_t secret[kX25519MlKem768SecretLen]) noexcept {
  if (client_share == nullptr || client_share_len != kX25519MlKem768ClientShareLen) return 0;
  PqPkey* peer = pkey_kem_new_raw_public_key(kNidMlKem768, client_share, kEkLen);
  if (peer == nullptr) return 0;
  int ok;
  {
    KemCtx c(peer);
    std::size_t ct_len = kCtLen, ss_len = 32;
    ok = c.ok && pkey_kem_encapsulate(&c.ctx, server_share, &ct_len, secret, &ss_len) == 1;
  }
  pq_pkey_free(peer);
  std::uint8_t priv[32];
  if (ok) {
    // A fresh X25519 pair is made for each call. Its public half goes right after the ciphertext.
    x25519_generate_key_pair(server_share + kCtLen, priv);
    ok = x25519_compute_shared(secret + 32, priv, client_share + kEkLen) == 1;
  }
  mem_cleanse(priv, sizeof priv);
  // On failure any partly written secret is wiped.
  if (!ok) mem_cleanse(secret, kX25519MlKem768SecretLen);
  return ok;
}

int x25519_mlkem768_decapsulate(const X25519MlKem768Key* key, const std::uint8_t* server_share,
                                std::size_t server_share_len,
                                std::uint8_t secret[kX25519MlKem768SecretLen]) noexcept {
  if (key == nullptr || key->kem == nullptr || server_share == nullptr ||
      server_share_len != kX25519MlKem768ServerShareLen)
    return 0;
  int ok;
  {
    KemCtx c(key->kem);
    std::size_t ss_len = 32;
    ok = c.ok && pkey_kem_decapsulate(&c.ctx, secret, &ss_len, server_share, kCtLen) == 1;
  }
  // The X25519 half runs only when ML-KEM decapsulation succeeded.
  ok = ok && x25519_compute_shared(secret + 32, key->x25519_private, server_share + kCtLen) == 1;
  if (!ok) mem_cleanse(secret, kX25519MlKem768SecretLen);
  return ok;
}

}  // namespace crypto

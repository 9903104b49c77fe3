// Constant-time check of the symmetric routines, run under valgrind memcheck: keys, hash keys and
// messages are marked undefined, so a branch or memory address that depends on them is reported
// (the run then exits non-zero). Only outputs are marked defined before they are compared. With
// the argument "selftest" the program branches on a secret on purpose, so that run must fail.

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/aes/internal/aes_impl.h"
#include "crypto/chacha/chacha.h"
#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/cipher/aead.h"
#include "crypto/core/cpu.h"
#include "crypto/core/ct.h"
#include "crypto/modes/gcm.h"
#include "crypto/modes/internal/ghash_impl.h"
#include "crypto/poly1305/internal/poly1305_64_inl.h"
#include "crypto/poly1305/poly1305.h"

namespace {

using namespace crypto;

void secret(const void* p, size_t n) { crypto::ct::poison(p, n); }
void reveal(const void* p, size_t n) { crypto::ct::unpoison(p, n); }

std::uint8_t g_key[32], g_msg[300], g_out[300 + 16];

void fill() {
  for (int i = 0; i < 32; i++) g_key[i] = std::uint8_t(17 * i + 3);
  for (int i = 0; i < 300; i++) g_msg[i] = std::uint8_t(i * 7);
  secret(g_key, sizeof g_key);
  secret(g_msg, sizeof g_msg);
}

void check_aes() {
  const std::uint8_t iv[16] = {1, 2, 3};
  AesKey k;
  aes_nohw_set_encrypt_key(g_key, 256, &k);
  aes_nohw_ctr32_blocks(g_msg, g_out, 9, &k, iv);
  aes_nohw_decrypt_block(g_msg, g_out, &k);
  if (cpu_has_ssse3()) {
    aes_vperm_set_encrypt_key(g_key, 192, &k);
    aes_vperm_ctr32_blocks(g_msg, g_out, 3, &k, iv);
    aes_vperm_set_decrypt_key(g_key, 128, &k);
    aes_vperm_decrypt_block(g_msg, g_out, &k);
  }
  if (cpu_has_aesni()) {
    aes_ni_set_encrypt_key(g_key, 128, &k);
    aes_ni_ctr32_blocks(g_msg, g_out, 9, &k, iv);
  }
}

void check_ghash() {
  std::uint8_t H[16], Xi[16] = {};
  std::memcpy(H, g_key, 16);
  GhashEntry t[16];
  std::uint64_t hi, lo;
  std::memcpy(&hi, H, 8);
  std::memcpy(&lo, H + 8, 8);
  gcm_init_portable(t, hi, lo);
  gcm_ghash_portable(Xi, t, g_msg, 64);
  gcm_gmult_portable(Xi, t);
  if (cpu_has_ssse3()) {
    gcm_init_ssse3_table(t, hi, lo);
    ghash_ssse3_blocks(Xi, t, g_msg, 64);
  }
  if (cpu_has_pclmul() && cpu_has_ssse3()) {
    ghash_clmul_init(t, H);
    ghash_clmul_blocks(Xi, t, g_msg, 80);
  }
  reveal(Xi, sizeof Xi);
}

void check_chacha_poly() {
  const std::uint8_t nonce[12] = {5};
  chacha20_blocks_scalar(g_out, g_msg, 100, g_key, nonce);
  if (cpu_has_ssse3()) {
    chacha20_blocks_ssse3(g_out, g_msg, 100, g_key, nonce);
    chacha20_blocks_ssse3_x4(g_out, g_msg, 300, g_key, nonce);
  }
  if (cpu_has_avx2()) chacha20_blocks_avx2_x8(g_out, g_msg, 300, g_key, nonce);
  Poly1305State st;
  poly1305_begin(&st, g_key);
  poly1305_feed(&st, g_msg, 77);
  std::uint8_t tag[16];
  poly1305_end(&st, tag);
  poly64::State p;
  poly64::init(&p, g_key);
  poly64::update(&p, g_msg, 96);
  poly64::finish(&p, tag);
  reveal(tag, sizeof tag);
}

// Sealing through the AEAD layer on the default path (no verdict to declassify).
void check_seal() {
  const std::uint8_t nonce[12] = {9};
  for (const AeadMethod* m : {aead_aes_128_gcm(), aead_chacha20_poly1305()}) {
    AeadCtx ctx;
    aead_ctx_zero(&ctx);
    aead_ctx_init(&ctx, m, g_key, m->key_len, 0);
    std::size_t len;
    aead_seal(&ctx, g_out, &len, sizeof g_out, nonce, 12, g_msg, 300, nullptr, 0);
    aead_ctx_cleanup(&ctx);
  }
  reveal(g_out, sizeof g_out);
  // A long message runs the stitched bulk loop and a remainder pass (300 bytes above is a short
  // input, computed at once).
  static std::uint8_t long_msg[4111], long_out[4111 + 16];
  for (std::size_t i = 0; i < sizeof long_msg; i++) long_msg[i] = std::uint8_t(i * 13);
  secret(long_msg, sizeof long_msg);
  AeadCtx ctx;
  aead_ctx_zero(&ctx);
  aead_ctx_init(&ctx, aead_chacha20_poly1305(), g_key, 32, 0);
  std::size_t len;
  aead_seal(&ctx, long_out, &len, sizeof long_out, nonce, 12, long_msg, sizeof long_msg, nullptr,
            0);
  aead_ctx_cleanup(&ctx);
  reveal(long_out, sizeof long_out);
}

}  // namespace

int main(int argc, char** argv) {
  fill();
  if (argc > 1 && std::strcmp(argv[1], "selftest") == 0) {
    // Branches on a secret: memcheck must report it.
    volatile int sink = 0;
    if (g_key[0] == 3) sink = 1;
    return sink * 0;
  }
  check_aes();
  check_ghash();
  check_chacha_poly();
  check_seal();
  std::printf("done\n");
  return 0;
}

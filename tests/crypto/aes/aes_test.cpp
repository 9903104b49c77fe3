/*
 * Tests the AES key schedules, single-block, CTR and CBC routines, both per back end and through
 * the dispatching entry points. impls() lists the software, vector-permute and AES-NI back ends,
 * each with an availability flag taken from CPU feature queries. The loops skip unavailable rows,
 * so a machine without SSSE3 or AES-NI tests only "nohw" directly. The dispatch tests call
 * aes_set_*_key and aes_ecb_encrypt_block, which run whichever implementation is selected. A death
 * test pins the exact text of the argument checks.
 */
#include "crypto/aes/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes/internal/aes_impl.h"
#include "crypto/cipher/test_hex.h"
#include "crypto/core/cpu.h"

namespace crypto {
namespace {

using symtest::hex;
using symtest::unhex;

// One row per back end. Its function pointers may only be called when available is true.
struct AesImpl {
  const char* name;
  bool available;
  int (*set_enc)(const std::uint8_t*, unsigned, AesKey*);
  int (*set_dec)(const std::uint8_t*, unsigned, AesKey*);
  AesBlockFn enc;
  AesBlockFn dec;
  AesCtr32Fn ctr;
};

// Built on each call, so the CPU feature queries run at that moment.
std::vector<AesImpl> impls() {
  return {
      {"nohw", true, aes_nohw_set_encrypt_key, aes_nohw_set_encrypt_key, aes_nohw_encrypt_block,
       aes_nohw_decrypt_block, aes_nohw_ctr32_blocks},
      {"vperm", cpu_has_ssse3(), aes_vperm_set_encrypt_key, aes_vperm_set_decrypt_key,
       aes_vperm_encrypt_block, aes_vperm_decrypt_block, aes_vperm_ctr32_blocks},
      {"aesni", cpu_has_aesni(), aes_ni_set_encrypt_key, aes_ni_set_decrypt_key,
       aes_ni_encrypt_block, aes_ni_decrypt_block, aes_ni_ctr32_blocks},
  };
}

// FIPS 197 appendix C.
const struct {
  const char* key;
  const char* ct;
} kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, Fips197EveryImplementation) {
  const auto pt = unhex("00112233445566778899aabbccddeeff");
  for (const auto& impl : impls()) {
    if (!impl.available) continue;
    SCOPED_TRACE(impl.name);
    for (const auto& v : kFips197) {
      const auto key = unhex(v.key);
      AesKey ek, dk;
      // A 16-, 24- or 32-byte key gives 128, 192 or 256 bits.
      ASSERT_EQ(impl.set_enc(key.data(), unsigned(key.size() * 8), &ek), 0);
      ASSERT_EQ(impl.set_dec(key.data(), unsigned(key.size() * 8), &dk), 0);
      std::uint8_t ct[16], back[16];
      impl.enc(pt.data(), ct, &ek);
      EXPECT_EQ(hex(ct, 16), v.ct);
      // Decryption uses the separate schedule dk, so a mismatch between the two schedules shows up
      // here.
      impl.dec(ct, back, &dk);
      EXPECT_EQ(hex(back, 16), hex(pt));
    }
  }
}

TEST(Aes, DispatcherRejectsBadBitCounts) {
  AesKey k;
  std::uint8_t key[40] = {};
  // -2 marks a bit count other than 128, 192 or 256. Here 64, 320 and 160 all get it, for both
  // directions.
  EXPECT_EQ(aes_set_encrypt_key(key, 64, &k), -2);
  EXPECT_EQ(aes_set_encrypt_key(key, 320, &k), -2);
  EXPECT_EQ(aes_set_decrypt_key(key, 160, &k), -2);
  if (cpu_has_aesni()) {
    // A null key gives -1 on the AES-NI entry, which differs from the size error. These calls run
    // only when the CPU has AES-NI.
    EXPECT_EQ(aes_ni_set_encrypt_key(nullptr, 128, &k), -1);
    EXPECT_EQ(aes_ni_set_encrypt_key(key, 160, &k), -2);
  }
}

// Misuse of the entry points ends the process with the check's own text.
TEST(AesDeathTest, MisuseNamesTheBrokenCheck) {
  // The key is zeroed because each call must die on its argument check before the key contents
  // matter.
  AesKey k{};
  std::uint8_t key[32] = {}, in[16] = {}, out[16];
  EXPECT_DEATH(aes_ecb_encrypt_block(in, out, &k, 2),
               "check failed: \\(AES_ENCRYPT == enc\\) \\|\\| \\(AES_DECRYPT == enc\\)");
  EXPECT_DEATH(aes_ecb_encrypt_block(nullptr, out, &k, AES_ENCRYPT),
               "check failed: in && out && key");
  // 20 bytes is none of 16, 24 or 32, which trips the key-length check.
  EXPECT_DEATH(aes_ctr_set_key_only(&k, nullptr, nullptr, key, 20),
               "check failed: key_bytes == 128 / 8 \\|\\| key_bytes == 192 / 8 \\|\\| "
               "key_bytes == 256 / 8");
}

TEST(Aes, EcbDecryptInvertsEncryptThroughDispatch) {
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  AesKey ek, dk;
  ASSERT_EQ(aes_set_encrypt_key(key.data(), 128, &ek), 0);
  ASSERT_EQ(aes_set_decrypt_key(key.data(), 128, &dk), 0);
  // Bytes 3 to 15 of the input are zero.
  std::uint8_t in[16] = {1, 2, 3}, ct[16], back[16];
  aes_ecb_encrypt_block(in, ct, &ek, AES_ENCRYPT);
  aes_ecb_encrypt_block(ct, back, &dk, AES_DECRYPT);
  EXPECT_EQ(0, std::memcmp(in, back, 16));
}

// CTR over n blocks equals one-block encryption of successive counters, including the wrap of
// the 32-bit counter, which never touches the first 12 bytes.
TEST(Aes, Ctr32MatchesBlockByBlockAndWraps) {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (const auto& impl : impls()) {
    if (!impl.available) continue;
    SCOPED_TRACE(impl.name);
    AesKey k;
    impl.set_enc(key.data(), 256, &k);
    // The block counts include zero, which writes nothing, and values on either side of 8 and 16.
    for (std::size_t n : {0, 1, 2, 3, 7, 8, 9, 16, 17}) {
      std::uint8_t iv[16];
      // Bytes 0 to 11 are A0 to AB. The test expects these to stay unchanged across the wrap.
      for (int i = 0; i < 16; i++) iv[i] = std::uint8_t(0xA0 + i);
      iv[12] = iv[13] = iv[14] = 0xFF;
      // The low 32-bit counter runs FFFFFFFD, FFFFFFFE and FFFFFFFF, then 00000000 for the fourth
      // block.
      iv[15] = 0xFD;  // wraps after three blocks
      // out is filled with 0xEE first, so a block the routine fails to write shows up as a
      // mismatch.
      std::vector<std::uint8_t> in(16 * n), out(16 * n, 0xEE), expect(16 * n);
      for (std::size_t i = 0; i < in.size(); i++) in[i] = std::uint8_t(i * 7);
      std::uint8_t ctr[16];
      std::memcpy(ctr, iv, 16);
      for (std::size_t b = 0; b < n; b++) {
        std::uint8_t ks[16];
        impl.enc(ctr, ks, &k);
        for (int j = 0; j < 16; j++) expect[16 * b + j] = in[16 * b + j] ^ ks[j];
        // This is a big-endian increment of bytes 15 down to 12 only. A carry out of byte 12 is
        // dropped instead of reaching byte 11, which is the behaviour impl.ctr must match.
        for (int j = 15; j >= 12; j--)
          if (++ctr[j] != 0) break;
      }
      // The untouched iv is passed here, while the reference loop above advanced its own copy in
      // ctr.
      impl.ctr(in.data(), out.data(), n, &k, iv);
      EXPECT_EQ(hex(out), hex(expect)) << n;
    }
  }
}

// A 20-byte input fills one block and 4 bytes of a second. The remaining 12 bytes of that block
// must be zeros, which the check after decryption confirms.
TEST(Aes, NiCbcPadsFinalPartialBlock) {
  if (!cpu_has_aesni()) GTEST_SKIP() << "no AES-NI";
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  AesKey ek, dk;
  aes_ni_set_encrypt_key(key.data(), 128, &ek);
  aes_ni_set_decrypt_key(key.data(), 128, &dk);
  std::uint8_t in[20], out[32], back[32] = {}, iv[16] = {}, iv2[16] = {};
  for (int i = 0; i < 20; i++) in[i] = std::uint8_t(i);
  aes_ni_cbc_crypt(in, out, 20, &ek, iv, AES_ENCRYPT);
  // A separate zero IV is used because encryption has already changed iv.
  aes_ni_cbc_crypt(out, back, 32, &dk, iv2, AES_DECRYPT);
  EXPECT_EQ(0, std::memcmp(back, in, 20));
  for (int i = 20; i < 32; i++) EXPECT_EQ(back[i], 0);
  // After encryption, iv holds the last ciphertext block (out + 16), the chaining value for a
  // following call.
  EXPECT_EQ(0, std::memcmp(iv, out + 16, 16));
}

}  // namespace
}  // namespace crypto

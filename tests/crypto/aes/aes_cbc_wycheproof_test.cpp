// AES-CBC with PKCS#5 padding from Wycheproof, through the CBC routine of whichever AES
// implementation the capabilities select (reruns under masks reach all three).

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/aes/aes.h"
#include "crypto/aes/internal/aes_impl.h"
#include "crypto/cipher/test_hex.h"
#include "crypto/core/cpu.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

void cbc_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
               std::uint8_t iv[16], int enc) {
  if (cpu_has_aesni()) return aes_ni_cbc_crypt(in, out, len, key, iv, enc);
  if (cpu_has_ssse3()) return aes_vperm_cbc_crypt(in, out, len, key, iv, enc);
  for (std::size_t i = 0; i + 16 <= len; i += 16) {
    std::uint8_t b[16];
    if (enc) {
      for (int j = 0; j < 16; j++) b[j] = in[i + j] ^ iv[j];
      aes_ecb_encrypt_block(b, out + i, key, AES_ENCRYPT);
      std::memcpy(iv, out + i, 16);
    } else {
      std::uint8_t c[16];
      std::memcpy(c, in + i, 16);
      aes_ecb_encrypt_block(c, b, key, AES_DECRYPT);
      for (int j = 0; j < 16; j++) out[i + j] = b[j] ^ iv[j];
      std::memcpy(iv, c, 16);
    }
  }
}

TEST(AesCbcWycheproof, Pkcs5File) {
  SCOPED_TRACE(aes_impl_name());
  const auto file = testvec::load_wycheproof("aes_cbc_pkcs5_test.json");
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup&, const testvec::WycheproofTest& t) {
        const auto key = t.hex("key"), msg = t.hex("msg"), ct = t.hex("ct");
        const unsigned bits = unsigned(key.size() * 8);
        AesKey ek, dk;
        ASSERT_EQ(aes_set_encrypt_key(key.data(), bits, &ek), 0);
        ASSERT_EQ(aes_set_decrypt_key(key.data(), bits, &dk), 0);
        // Decrypt and check the padding.
        bool ok = !ct.empty() && ct.size() % 16 == 0;
        std::vector<std::uint8_t> pt(ct.size());
        if (ok) {
          auto iv = t.hex("iv");
          cbc_crypt(ct.data(), pt.data(), ct.size(), &dk, iv.data(), AES_DECRYPT);
          const std::uint8_t pad = pt.back();
          ok = pad >= 1 && pad <= 16;
          for (std::size_t i = 0; ok && i < pad; i++) ok = pt[pt.size() - 1 - i] == pad;
          if (ok) pt.resize(pt.size() - pad);
        }
        if (t.result == testvec::Result::kValid) {
          ASSERT_TRUE(ok);
          EXPECT_EQ(symtest::hex(pt), symtest::hex(msg));
          // Encrypt with padding gives the ciphertext.
          std::vector<std::uint8_t> padded = msg;
          const std::size_t p = 16 - msg.size() % 16;
          padded.insert(padded.end(), p, std::uint8_t(p));
          std::vector<std::uint8_t> out(padded.size());
          auto iv = t.hex("iv");
          cbc_crypt(padded.data(), out.data(), padded.size(), &ek, iv.data(), AES_ENCRYPT);
          EXPECT_EQ(symtest::hex(out), symtest::hex(ct));
        } else if (t.result == testvec::Result::kInvalid) {
          EXPECT_FALSE(ok);
        }
      });
}

}  // namespace
}  // namespace crypto

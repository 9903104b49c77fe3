// AES-CBC with PKCS#5 padding from Wycheproof, through the CBC routine of whichever AES
// implementation the capabilities select (reruns under masks reach all three).

#include <gtest/gtest.h>

#include <vector>

#include "crypto/aes/aes.h"
#include "crypto/cipher/test_hex.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

TEST(AesCbcWycheproof, Pkcs5File) {
  SCOPED_TRACE(aes_impl_name());
  const auto file = testvec::load_wycheproof("aes_cbc_pkcs5_test.json");
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup&, const testvec::WycheproofTest& t) {
        const auto key = t.hex("key"), msg = t.hex("msg"), ct = t.hex("ct");
        // The bit count comes from the key's hex length: 16, 24 or 32 bytes give 128, 192 or 256.
        // Any other size makes the key setup asserts below fail.
        const unsigned bits = unsigned(key.size() * 8);
        AesKey ek, dk;
        ASSERT_EQ(aes_set_encrypt_key(key.data(), bits, &ek), 0);
        ASSERT_EQ(aes_set_decrypt_key(key.data(), bits, &dk), 0);
        // Decrypt and check the padding.
        bool ok = !ct.empty() && ct.size() % 16 == 0;
        // CBC needs a non-empty whole number of 16-byte blocks. Other lengths skip decryption and
        // count as a padding failure, which only a non-valid case may produce.
        std::vector<std::uint8_t> pt(ct.size());
        if (ok) {
          auto iv = t.hex("iv");
          aes_cbc_crypt(ct.data(), pt.data(), ct.size(), &dk, iv.data(), AES_DECRYPT);
          const std::uint8_t pad = pt.back();
          // For example, a 20-byte message ends in twelve 0x0c bytes. pt.back() is 12, the loop
          // checks all twelve, and the erase leaves 20 bytes. A final byte of 0 or of more than 16
          // fails at once.
          ok = pad >= 1 && pad <= 16;
          for (std::size_t i = 0; ok && i < pad; i++) ok = pt[pt.size() - 1 - i] == pad;
          if (ok) pt.erase(pt.end() - pad, pt.end());
        }
        if (t.result == testvec::Result::kValid) {
          ASSERT_TRUE(ok);
          EXPECT_EQ(symtest::hex(pt), symtest::hex(msg));
          // Encrypt with padding gives the ciphertext.
          std::vector<std::uint8_t> padded = msg;
          // p is always between 1 and 16, so a message that already fills its blocks gains a whole
          // block of sixteen 0x10 bytes. A 20-byte message gets p = 12.
          const std::size_t p = 16 - msg.size() % 16;
          padded.insert(padded.end(), p, std::uint8_t(p));
          std::vector<std::uint8_t> out(padded.size());
          // The CBC routine takes the IV through a writable pointer, so a fresh copy is read from
          // the case rather than reusing the one handed to decryption.
          auto iv = t.hex("iv");
          aes_cbc_crypt(padded.data(), out.data(), padded.size(), &ek, iv.data(), AES_ENCRYPT);
          EXPECT_EQ(symtest::hex(out), symtest::hex(ct));
        } else if (t.result == testvec::Result::kInvalid) {
          EXPECT_FALSE(ok);
        }
      });
}

}  // namespace
}  // namespace crypto

/*
 * Checks the AES CFB modes: 8-bit and 1-bit feedback against the SP 800-38A examples, 128-bit
 * feedback fed in pieces against one call, and feedback widths that do nothing. Each call updates
 * the IV buffer and the num position in place. So the tests reload the IV before decrypting, and
 * they carry both values across piece-by-piece calls.
 */
#include "crypto/modes/cfb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/cipher/test_hex.h"

namespace crypto {
namespace {

using symtest::hex;
using symtest::unhex;

const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kIv[] = "000102030405060708090a0b0c0d0e0f";

// SP 800-38A F.3.7 (CFB8-AES128) and F.3.1 (CFB1-AES128).
TEST(Cfb, Sp80038aExamples) {
  AesKey k;
  const auto key = unhex(kKey128);
  ASSERT_EQ(aes_set_encrypt_key(key.data(), 128, &k), 0);
  {
    auto iv = unhex(kIv);
    const auto pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d");
    std::vector<std::uint8_t> ct(pt.size()), back(pt.size());
    unsigned num = 0;
    aes_cfb8_crypt(pt.data(), ct.data(), pt.size(), &k, iv.data(), &num, 1);
    EXPECT_EQ(hex(ct), "3b79424c9c0dd436bace9e0ed4586a4f32b9");
    // The encrypt call advanced iv in place, so it is reset before decrypting.
    iv = unhex(kIv);
    aes_cfb8_crypt(ct.data(), back.data(), ct.size(), &k, iv.data(), &num, 0);
    EXPECT_EQ(hex(back), hex(pt));
  }
  {
    auto iv = unhex(kIv);
    const auto pt = unhex("6bc1");  // bits 0110 1011 1100 0001
    std::vector<std::uint8_t> ct(2), back(2);
    unsigned num = 0;
    // CFB1 lengths count bits, so 16 covers the two bytes of pt.
    aes_cfb1_crypt(pt.data(), ct.data(), 16, &k, iv.data(), &num, 1);
    EXPECT_EQ(hex(ct), "68b3");  // 0110 1000 1011 0011
    iv = unhex(kIv);
    aes_cfb1_crypt(ct.data(), back.data(), 16, &k, iv.data(), &num, 0);
    EXPECT_EQ(hex(back), hex(pt));
  }
}

TEST(Cfb, Cfb128InPiecesMatchesOneCall) {
  AesKey k;
  const auto key = unhex(kKey128);
  aes_set_encrypt_key(key.data(), 128, &k);
  std::vector<std::uint8_t> pt(100);
  for (int i = 0; i < 100; i++) pt[i] = std::uint8_t(i * 3);
  const auto f313 = unhex("6bc1bee22e409f96e93d7e117393172a");
  // The first 16 bytes are replaced by the F.3.13 first plaintext block, so the first output block
  // can be checked against the standard.
  std::memcpy(pt.data(), f313.data(), 16);
  auto iv0 = unhex(kIv);
  std::vector<std::uint8_t> whole(100);
  unsigned n0 = 0;
  aes_cfb128_crypt(pt.data(), whole.data(), 100, &k, iv0.data(), &n0, 1);
  // SP 800-38A F.3.13 first block.
  EXPECT_EQ(hex(whole.data(), 16), "3b3fd92eb72dad20333449f8e83cfb4a");
  // Pieces of 1, 15, 16, 17 and 51 bytes split inside and across blocks. The iv and n carried
  // between calls must end as after the single call.
  for (std::size_t piece : {1, 15, 16, 17, 51}) {
    auto iv = unhex(kIv);
    unsigned n = 0;
    std::vector<std::uint8_t> out(100);
    for (std::size_t i = 0; i < 100; i += piece)
      aes_cfb128_crypt(pt.data() + i, out.data() + i, std::min<std::size_t>(piece, 100 - i), &k,
                       iv.data(), &n, 1);
    EXPECT_EQ(hex(out), hex(whole)) << piece;
    EXPECT_EQ(hex(iv), hex(iv0)) << piece;
    EXPECT_EQ(n, n0);
  }
  auto iv = unhex(kIv);
  unsigned n = 0;
  std::vector<std::uint8_t> back(100);
  aes_cfb128_crypt(whole.data(), back.data(), 100, &k, iv.data(), &n, 0);
  EXPECT_EQ(hex(back), hex(pt));
}

TEST(Cfb, OutOfRangeFeedbackWidthDoesNothing) {
  AesKey k;
  const auto key = unhex(kKey128);
  aes_set_encrypt_key(key.data(), 128, &k);
  auto iv = unhex(kIv);
  std::uint8_t in[16] = {1}, out[16] = {9};
  // Wraps AES block encryption as the generic block function, with the key passed through void*.
  auto fn = [](const std::uint8_t i[16], std::uint8_t o[16], const void* kk) {
    aes_block_encrypt(i, o, static_cast<const AesKey*>(kk));
  };
  // Widths 0 and 129 must leave out at its initial 9 and the iv unchanged.
  for (unsigned bits : {0u, 129u}) {
    cfbr_crypt_block(in, out, bits, &k, iv.data(), 1, fn);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(hex(iv), kIv);
  }
}

}  // namespace
}  // namespace crypto

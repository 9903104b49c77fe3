/*
 * Checks single DES in ECB against known answers, and that changing only the low bit of every key
 * byte leaves the schedule's output unchanged. DES CBC is checked against a known chain, including
 * the IV left for the next call, two 8-byte calls continuing one chain, and a 9-byte message.
 * Triple DES is checked in ECB and CBC, including three equal keys matching single DES and the
 * two-key form with K3 = K1. Every schedule is built through schedule() from a hex key.
 */
#include "crypto/des/des.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/cipher/test_hex.h"

namespace crypto {
namespace {

using symtest::hex;
using symtest::unhex;

DesKeySchedule schedule(const char* key_hex) {
  DesKeySchedule ks;
  des_set_key(unhex(key_hex).data(), &ks);
  return ks;
}

TEST(Des, KnownAnswers) {
  struct {
    const char *key, *pt, *ct;
  } cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // FIPS 81 ECB
  };
  for (const auto& c : cases) {
    auto ks = schedule(c.key);
    std::uint8_t out[8], back[8];
    des_ecb_encrypt(unhex(c.pt).data(), out, &ks, DES_ENCRYPT);
    EXPECT_EQ(hex(out, 8), c.ct);
    des_ecb_encrypt(out, back, &ks, DES_DECRYPT);
    EXPECT_EQ(hex(back, 8), c.pt);
  }
}

TEST(Des, ParityBitsAreIgnored) {
  // The two keys differ only in the low bit of each byte (01/00, 23/22, …, ef/ee), so the same
  // block must encrypt identically.
  auto a = schedule("0123456789abcdef"), b = schedule("0022446688aaccee");
  std::uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, x[8], y[8];
  des_ecb_encrypt(in, x, &a, DES_ENCRYPT);
  des_ecb_encrypt(in, y, &b, DES_ENCRYPT);
  EXPECT_EQ(hex(x, 8), hex(y, 8));
}

TEST(Des, CbcFips81AndPiecesAndPartialBlocks) {
  auto ks = schedule("0123456789abcdef");
  const auto pt = unhex("4e6f77206973207468652074696d6520666f7220616c6c20");
  std::vector<std::uint8_t> out(pt.size());
  auto iv = unhex("1234567890abcdef");
  des_ncbc_encrypt(pt.data(), out.data(), pt.size(), &ks, iv.data(), DES_ENCRYPT);
  EXPECT_EQ(hex(out), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
  // CBC leaves the last ciphertext block in iv for the next call.
  EXPECT_EQ(hex(iv), "683788499a7c05f6");
  // Two calls of 8 bytes continue one chain.
  auto iv2 = unhex("1234567890abcdef");
  std::vector<std::uint8_t> two(16);
  des_ncbc_encrypt(pt.data(), two.data(), 8, &ks, iv2.data(), DES_ENCRYPT);
  // The second call continues from the IV the first call left in iv2.
  des_ncbc_encrypt(pt.data() + 8, two.data() + 8, 8, &ks, iv2.data(), DES_ENCRYPT);
  EXPECT_EQ(hex(two), hex(out.data(), 16));
  // 9 bytes encrypt to 16; decrypting a length of 9 reads 16 and writes 9.
  std::uint8_t nine_ct[16], nine_back[16] = {};
  auto iv3 = unhex("1234567890abcdef");
  // Nine input bytes produce two full ciphertext blocks, so nine_ct needs 16 bytes.
  des_ncbc_encrypt(pt.data(), nine_ct, 9, &ks, iv3.data(), DES_ENCRYPT);
  auto iv4 = unhex("1234567890abcdef");
  des_ncbc_encrypt(nine_ct, nine_back, 9, &ks, iv4.data(), DES_DECRYPT);
  EXPECT_EQ(hex(nine_back, 9), hex(pt.data(), 9));
  // Decryption writes only 9 bytes, so byte 9 keeps its zero. iv4 ends as ciphertext bytes 8 to
  // 15.
  EXPECT_EQ(nine_back[9], 0);
  EXPECT_EQ(hex(iv4), hex(nine_ct + 8, 8));
}

TEST(Des, TripleDes) {
  auto k1 = schedule("0123456789abcdef"), k2 = schedule("23456789abcdef01"),
       k3 = schedule("456789abcdef0123");
  // SP 800-67 example.
  const auto pt = unhex(
      "5468652071756663"
      "6b2062726f776e20"
      "666f78206a756d70");
  std::vector<std::uint8_t> ct(24), back(24);
  // des3_ecb_encrypt handles one 8-byte block per call.
  for (int b = 0; b < 3; b++)
    des3_ecb_encrypt(pt.data() + 8 * b, ct.data() + 8 * b, &k1, &k2, &k3, DES_ENCRYPT);
  EXPECT_EQ(hex(ct), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
  for (int b = 0; b < 3; b++)
    des3_ecb_encrypt(ct.data() + 8 * b, back.data() + 8 * b, &k1, &k2, &k3, DES_DECRYPT);
  EXPECT_EQ(hex(back), hex(pt));
  // Three equal keys are single DES; the two-key form is K3 = K1.
  std::uint8_t a[8], s[8];
  des3_ecb_encrypt(pt.data(), a, &k1, &k1, &k1, DES_ENCRYPT);
  des_ecb_encrypt(pt.data(), s, &k1, DES_ENCRYPT);
  EXPECT_EQ(hex(a, 8), hex(s, 8));
  std::vector<std::uint8_t> cbc(24), cbc_back(24);
  auto iv = unhex("0001020304050607");
  des3_cbc_encrypt(pt.data(), cbc.data(), 24, &k1, &k2, &k1, iv.data(), DES_ENCRYPT);
  auto iv2 = unhex("0001020304050607");
  // A fresh copy of the same IV is used, so decryption does not depend on what encryption left in
  // iv.
  des3_cbc_encrypt(cbc.data(), cbc_back.data(), 24, &k1, &k2, &k1, iv2.data(), DES_DECRYPT);
  EXPECT_EQ(hex(cbc_back), hex(pt));
}

}  // namespace
}  // namespace crypto

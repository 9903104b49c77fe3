// The hybrid X25519 + ML-KEM-768 key share: both sides agree, each half matters, bad shares fail.

#include <gtest/gtest.h>

#include <vector>

#include "crypto/pqkey/hybrid.h"

namespace crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(X25519MlKem768, BothSidesAgreeAndEachHalfCounts) {
  X25519MlKem768Key client{};
  Bytes share(kX25519MlKem768ClientShareLen);
  ASSERT_EQ(x25519_mlkem768_generate(&client, share.data()), 1);
  Bytes server_share(kX25519MlKem768ServerShareLen), s1(64), s2(64);
  ASSERT_EQ(x25519_mlkem768_encapsulate(share.data(), share.size(), server_share.data(), s1.data()),
            1);
  ASSERT_EQ(
      x25519_mlkem768_decapsulate(&client, server_share.data(), server_share.size(), s2.data()), 1);
  EXPECT_EQ(s1, s2);

  // A changed ciphertext byte changes only the ML-KEM half (implicit rejection).
  Bytes bad = server_share;
  bad[10] ^= 1;
  Bytes s3(64);
  ASSERT_EQ(x25519_mlkem768_decapsulate(&client, bad.data(), bad.size(), s3.data()), 1);
  EXPECT_NE(Bytes(s3.begin(), s3.begin() + 32), Bytes(s1.begin(), s1.begin() + 32));
  EXPECT_EQ(Bytes(s3.begin() + 32, s3.end()), Bytes(s1.begin() + 32, s1.end()));

  // Wrong lengths, an all-zero X25519 value and an unreduced encapsulation key fail.
  EXPECT_EQ(
      x25519_mlkem768_decapsulate(&client, server_share.data(), server_share.size() - 1, s3.data()),
      0);
  bad = server_share;
  std::fill(bad.end() - 32, bad.end(), 0);
  EXPECT_EQ(x25519_mlkem768_decapsulate(&client, bad.data(), bad.size(), s3.data()), 0);
  EXPECT_EQ(
      x25519_mlkem768_encapsulate(share.data(), share.size() + 1, server_share.data(), s1.data()),
      0);
  Bytes zero_x = share;
  std::fill(zero_x.end() - 32, zero_x.end(), 0);
  EXPECT_EQ(
      x25519_mlkem768_encapsulate(zero_x.data(), zero_x.size(), server_share.data(), s1.data()), 0);
  Bytes unreduced = share;
  unreduced[0] = 0xFF;
  unreduced[1] |= 0x0F;
  EXPECT_EQ(x25519_mlkem768_encapsulate(unreduced.data(), unreduced.size(), server_share.data(),
                                        s1.data()),
            0);
  x25519_mlkem768_key_cleanup(&client);
}

}  // namespace
}  // namespace crypto

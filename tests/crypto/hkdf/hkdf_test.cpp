/*
 * Tests HKDF derivation, expansion and extraction. A parameterized suite runs each Wycheproof HKDF
 * file through hkdf_derive with the digest that file was built for, checking the derived bytes of
 * valid cases and a zeroed buffer for invalid ones. Standalone tests probe the expand length
 * limit, the refusal of an extendable-output digest, zeroing of the whole buffer on every failure
 * path, and one published extract vector. Every test ends by clearing the error queue, so later
 * tests start with it empty.
 */
#include "crypto/hkdf/hkdf.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/core/err.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::to_hex;

// Pairs a vector file with a function returning its digest; the function is called inside the test
// body, not when the suite is instantiated.
struct HkdfFile {
  const char* file;
  const DigestMethod* (*md)() noexcept;
};

class HkdfWycheproof : public ::testing::TestWithParam<HkdfFile> {};

TEST_P(HkdfWycheproof, File) {
  const auto file = testvec::load_wycheproof(GetParam().file);
  const DigestMethod* md = GetParam().md();
  testvec::for_each_wycheproof_case(file, [&](const auto&, const auto& t) {
    const auto ikm = t.hex("ikm"), salt = t.hex("salt"), info = t.hex("info");
    const auto size = static_cast<std::size_t>(t.integer("size"));
    // Filling with 0xCC first means an all-zero result in an invalid case can only come from
    // hkdf_derive clearing the buffer.
    std::vector<std::uint8_t> out(size, 0xCC);
    const int ok = hkdf_derive(out.data(), out.size(), md, ikm.data(), ikm.size(), salt.data(),
                               salt.size(), info.data(), info.size());
    // Cases marked neither valid nor invalid are still run, but their result is not checked.
    if (t.result == testvec::Result::kValid) {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(to_hex(out), t.str("okm"));
    } else if (t.result == testvec::Result::kInvalid) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(out, std::vector<std::uint8_t>(size, 0));  // a failure zeroes the output
    }
  });
  error_queue_clear();
}

INSTANTIATE_TEST_SUITE_P(Files, HkdfWycheproof,
                         ::testing::Values(HkdfFile{"hkdf_sha1_test.json", md_sha1},
                                           HkdfFile{"hkdf_sha256_test.json", md_sha256},
                                           HkdfFile{"hkdf_sha384_test.json", md_sha384},
                                           HkdfFile{"hkdf_sha512_test.json", md_sha512}),
                         [](const auto& info) {
                           // Test names are the file name up to its first dot, e.g.
                           // "hkdf_sha256_test.json" becomes "hkdf_sha256_test".
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

TEST(Hkdf, ExpandLimitsAndExtract) {
  const std::uint8_t prk[32] = {1};
  // Expand output is capped at 255 digest blocks, for SHA-256 255 * 32 = 8160 bytes, so the buffer
  // has one extra byte for the first refused length.
  std::vector<std::uint8_t> out(255 * 32 + 1, 0xAB);
  EXPECT_EQ(hkdf_expand(out.data(), 255 * 32, md_sha256(), prk, 32, nullptr, 0), 1);
  // Cleared so the error peeked below can only come from the too-long call.
  error_queue_clear();
  EXPECT_EQ(hkdf_expand(out.data(), 255 * 32 + 1, md_sha256(), prk, 32, nullptr, 0), 0);
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_HKDF, HKDF_R_OUTPUT_TOO_LARGE));
  EXPECT_EQ(hkdf_expand(out.data(), 0, md_sha256(), prk, 32, nullptr, 0), 1);
  // SHAKE256 is refused by expand; its reason code is compared only as a packed value.
  EXPECT_EQ(hkdf_expand(out.data(), 16, md_shake256(), prk, 32, nullptr, 0), 0);
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_HKDF, 101));
  error_queue_clear();
}

// Every failure leaves a zeroed output, the too-long request included.
TEST(Hkdf, FailuresZeroTheWholeOutput) {
  const std::uint8_t prk[32] = {1};
  const std::uint8_t salt[32] = {2};
  // 8161 bytes, one past the SHA-256 limit, so derive fails at its expand step as well.
  const std::size_t too_long = 255 * 32 + 1;
  const std::vector<std::uint8_t> zeros(too_long, 0);
  std::vector<std::uint8_t> out(too_long, 0xCC);
  EXPECT_EQ(hkdf_expand(out.data(), out.size(), md_sha256(), prk, 32, nullptr, 0), 0);
  EXPECT_EQ(out, zeros);
  out.assign(too_long, 0xCC);
  // The array named salt is passed here as the input key material, with no salt and no info.
  EXPECT_EQ(hkdf_derive(out.data(), out.size(), md_sha256(), salt, 32, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(out, zeros);
  out.assign(16, 0xCC);
  EXPECT_EQ(hkdf_expand(out.data(), out.size(), md_shake256(), prk, 32, nullptr, 0), 0);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0));
  out.assign(16, 0xCC);
  EXPECT_EQ(hkdf_derive(out.data(), out.size(), md_shake256(), salt, 32, nullptr, 0, nullptr, 0),
            0);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0));
  error_queue_clear();
}

TEST(Hkdf, Rfc5869Extract) {

  // RFC 5869 A.1.
  const auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto salt = from_hex("000102030405060708090a0b0c");
  // The buffer is larger than the 32 bytes SHA-256 writes; len reports how many were produced.
  std::uint8_t extracted[64];
  std::size_t len = 0;
  ASSERT_EQ(
      hkdf_extract(extracted, &len, md_sha256(), ikm.data(), ikm.size(), salt.data(), salt.size()),
      1);
  EXPECT_EQ(to_hex({extracted, len}),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  error_queue_clear();
}

}  // namespace
}  // namespace crypto

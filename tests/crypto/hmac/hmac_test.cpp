/*
 * Tests HMAC and the TLS PRF built on it. A parameterized suite runs Wycheproof HMAC files through
 * hmac_oneshot and compares the leading tagSize/8 bytes of the full MAC with the expected tag.
 * Further tests check the handling of keys longer than a digest block, walk an HmacCtx through
 * init, update, final, reset and copy, and confirm that unsupported digests are refused. The TLS
 * PRF test covers a published SHA-256 vector, a seed split in two, zero-length output, the
 * MD5-SHA1 secret split and a zeroed output on failure.
 */
#include "crypto/hmac/hmac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/core/err.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::to_hex;

struct HmacFile {
  const char* file;
  const DigestMethod* (*md)() noexcept;
};

class HmacWycheproof : public ::testing::TestWithParam<HmacFile> {};

TEST_P(HmacWycheproof, File) {
  const auto file = testvec::load_wycheproof(GetParam().file);
  const DigestMethod* md = GetParam().md();
  testvec::for_each_wycheproof_case(file, [&](const auto& group, const auto& t) {
    const auto key = t.hex("key"), msg = t.hex("msg"), tag = t.hex("tag");
    // tagSize is given in bits, so a 128-bit group compares only the first 16 bytes of the full
    // MAC.
    const std::size_t tag_bytes = static_cast<std::size_t>(group.integer("tagSize")) / 8;
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    ASSERT_NE(hmac_oneshot(md, key.data(), key.size(), msg.data(), msg.size(), out, &len), nullptr);
    // The MAC is always computed at full digest length; truncation happens only in the comparison
    // below.
    ASSERT_EQ(len, md->md_size);
    // A tag whose length differs from the group's tag size never matches, so an invalid case with
    // a wrong-length tag passes.
    const bool match = tag.size() == tag_bytes && std::memcmp(out, tag.data(), tag_bytes) == 0;
    if (t.result == testvec::Result::kValid) {
      EXPECT_TRUE(match) << "computed " << to_hex({out, tag_bytes});
    } else if (t.result == testvec::Result::kInvalid) {
      EXPECT_FALSE(match);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Files, HmacWycheproof,
                         ::testing::Values(HmacFile{"hmac_sha1_test.json", md_sha1},
                                           HmacFile{"hmac_sha256_test.json", md_sha256},
                                           HmacFile{"hmac_sha384_test.json", md_sha384},
                                           HmacFile{"hmac_sha512_test.json", md_sha512},
                                           HmacFile{"hmac_sha3_256_test.json", md_sha3_256}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

// A failed MAC is recorded as a non-fatal expectation, so the caller's comparison still runs.
std::string hmac_hex(const DigestMethod* md, const std::string& key, const std::string& msg) {
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_NE(hmac_oneshot(md, key.data(), key.size(), msg.data(), msg.size(), out, &len), nullptr);
  return to_hex({out, len});
}

TEST(Hmac, KeyLengthsAroundTheBlock) {
  // RFC 4231 case 6: a 131-byte key is hashed first.
  EXPECT_EQ(hmac_hex(md_sha256(), std::string(131, '\xaa'),
                     "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // A key of exactly one block is used as is; one byte more is hashed.
  for (const DigestMethod* md : {md_sha1(), md_sha256(), md_sha512(), md_sha3_224(), md_md5()}) {
    // For SHA-1 (64-byte block), the 65-byte key must give the same MAC as its 20-byte digest. The
    // 64-byte key must differ from its 63-byte prefix, showing that a full-block key is used
    // without dropping a byte.
    const std::string block(md->block_size, 'k'), longer(md->block_size + 1, 'k');
    std::uint8_t hashed[EVP_MAX_MD_SIZE];
    unsigned n;
    ASSERT_EQ(digest_oneshot(longer.data(), longer.size(), hashed, &n, md), 1);
    EXPECT_EQ(hmac_hex(md, longer, "m"), hmac_hex(md, std::string(hashed, hashed + n), "m"));
    EXPECT_NE(hmac_hex(md, block, "m"), hmac_hex(md, block.substr(1), "m"));
  }
}

TEST(Hmac, ContextStatesAndReset) {
  HmacCtx ctx;
  hmac_ctx_init(&ctx);
  // A fresh context holds neither a key nor a digest, so a call that supplies neither fails.
  EXPECT_EQ(hmac_init_ex(&ctx, nullptr, 0, nullptr), 0);  // never keyed: nothing to select
  ASSERT_EQ(hmac_init_ex(&ctx, "key", 3, md_sha256()), 1);
  ASSERT_EQ(HMAC_Update(&ctx, "data", 4), 1);
  std::uint8_t a[32], b[32];
  unsigned len = 0;
  ASSERT_EQ(HMAC_Final(&ctx, a, &len), 1);
  EXPECT_EQ(len, 32u);
  // After final, both update and final fail until the context is initialised again.
  EXPECT_EQ(HMAC_Update(&ctx, "x", 1), 0);  // finished until reset
  EXPECT_EQ(HMAC_Final(&ctx, b, &len), 0);
  // A null key and null digest reuse the stored key and digest and restart the MAC.
  ASSERT_EQ(hmac_init_ex(&ctx, nullptr, 0, nullptr), 1);  // reset keeps the key
  ASSERT_EQ(HMAC_Update(&ctx, "da", 2), 1);
  HmacCtx copy;
  // The copy carries the "da" already absorbed, so adding "ta" gives the MAC of "data", which must
  // equal a.
  hmac_ctx_copy(&copy, &ctx);
  ASSERT_EQ(HMAC_Update(&copy, "ta", 2), 1);
  // A null length pointer is accepted by final.
  ASSERT_EQ(HMAC_Final(&copy, b, nullptr), 1);
  EXPECT_EQ(to_hex(a), to_hex(b));
  // Reset mid-stream drops the absorbed data.
  ASSERT_EQ(hmac_init_ex(&ctx, nullptr, 0, md_sha256()), 1);
  HMAC_Update(&ctx, "data", 4);
  HMAC_Final(&ctx, b, nullptr);
  EXPECT_EQ(to_hex(a), to_hex(b));

  // Digests without an HMAC entry, and extendable-output digests, are refused.
  error_queue_clear();
  HmacCtx other;
  hmac_ctx_init(&other);
  EXPECT_EQ(hmac_init_ex(&other, "k", 1, md_md4()), 0);
  EXPECT_EQ(hmac_init_ex(&other, "k", 1, md_shake128()), 0);
  // Only the last error is checked, which is the one from the SHAKE128 call.
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_HMAC, 106));
  std::uint8_t out[64];
  std::memset(out, 0x77, sizeof out);
  EXPECT_EQ(hmac_oneshot(md_md4(), "k", 1, "m", 1, out, nullptr), nullptr);
  // Only the first byte of the output is inspected after the failed one-shot call.
  EXPECT_EQ(out[0], 0);  // the digest-size prefix is zeroed on failure
  error_queue_clear();
}

TEST(TlsPrf, PublishedSha256VectorAndEdges) {
  const auto secret = from_hex("9b63232436de25e783fae7d5b7c17e88");
  const auto seed = from_hex("a0ba9f936cda311827a6f796ffd5198c");
  const std::string label = "test label";
  std::vector<std::uint8_t> out(100);
  // The label is passed as raw bytes; the seed goes in the first of two seed pieces, with the
  // second left empty.
  ASSERT_EQ(tls1_prf_derive(md_sha256(), out.data(), out.size(), secret.data(), secret.size(),
                            reinterpret_cast<const std::uint8_t*>(label.data()), label.size(),
                            seed.data(), seed.size(), nullptr, 0),
            1);
  EXPECT_EQ(
      to_hex(out),
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e"
      "14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5"
      "a72e5a5110fff70187347b66");
  // The seed may come in two pieces.
  std::vector<std::uint8_t> split(100);
  // Splitting the seed after 5 bytes must match the whole seed, so the two pieces are processed as
  // one concatenation.
  tls1_prf_derive(md_sha256(), split.data(), split.size(), secret.data(), secret.size(),
                  reinterpret_cast<const std::uint8_t*>(label.data()), label.size(), seed.data(), 5,
                  seed.data() + 5, seed.size() - 5);
  EXPECT_EQ(out, split);

  // Output length 0 leaves the output alone.
  std::uint8_t untouched = 0x5A;
  EXPECT_EQ(tls1_prf_derive(md_sha256(), &untouched, 0, secret.data(), secret.size(), nullptr, 0,
                            nullptr, 0, nullptr, 0),
            1);
  EXPECT_EQ(untouched, 0x5A);

  // MD5-SHA1 with a 5-byte secret: MD5 over bytes 0-2, SHA-1 over bytes 2-4, XORed.
  const std::uint8_t s5[5] = {1, 2, 3, 4, 5};
  const std::uint8_t lbl[] = {'l'};
  std::vector<std::uint8_t> combined(40), expect(40, 0);
  ASSERT_EQ(tls1_prf_derive(md_md5_sha1(), combined.data(), 40, s5, 5, lbl, 1, seed.data(),
                            seed.size(), nullptr, 0),
            1);
  // expect starts zeroed and receives both streams. Equality with combined therefore requires
  // tls1_p_hash to XOR into its output, leaving MD5-stream XOR SHA-1-stream after both calls.
  ASSERT_EQ(
      tls1_p_hash(expect.data(), 40, md_md5(), s5, 3, lbl, 1, seed.data(), seed.size(), nullptr, 0),
      1);
  ASSERT_EQ(tls1_p_hash(expect.data(), 40, md_sha1(), s5 + 2, 3, lbl, 1, seed.data(), seed.size(),
                        nullptr, 0),
            1);
  EXPECT_EQ(combined, expect);

  // A failed derivation leaves no partial key behind.
  std::vector<std::uint8_t> failed(40, 0x11);
  // MD4 is refused, and the buffer filled with 0x11 must come back all zero.
  EXPECT_EQ(tls1_prf_derive(md_md4(), failed.data(), 40, s5, 5, lbl, 1, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(failed, std::vector<std::uint8_t>(40, 0));
}

}  // namespace
}  // namespace crypto

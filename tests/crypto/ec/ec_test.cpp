// NIST curves: ECDSA and ECDH against the Wycheproof files under every dispatch mask, RFC 6979
// deterministic nonces, point encodings, key checks and the refusal cases.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/bn/bignum.h"
#include "crypto/core/cpu.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/ec.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::load_wycheproof;
using testvec::Result;
using testvec::to_hex;
using testvec::WycheproofGroup;
using testvec::WycheproofTest;

// Cumulative capability masks: all, without ADX/BMI2, without AVX2 as well.
struct Mask {
  // Label shown through SCOPED_TRACE so that a failure names the mask it ran under.
  const char* name;
  // Passed as the third argument of ScopedCpuMaskForTest. Zero is the "all" row, and each later
  // row holds every bit of the row before it plus more.
  uint32_t w2;
};
// The third row is the second row with bit 5 added, which makes the masks cumulative.
constexpr Mask kMasks[] = {{"all", 0},
                           {"no-adx-bmi2", (1u << 19) | (1u << 8) | (1u << 3)},
                           {"baseline", (1u << 19) | (1u << 8) | (1u << 3) | (1u << 5)}};

// Maps the Wycheproof "sha" field to a digest. Any other name gives nullptr, which hash would then
// pass on to digest_oneshot.
const DigestMethod* md_by_name(const std::string& name) {
  if (name == "SHA-256") return md_sha256();
  if (name == "SHA-384") return md_sha384();
  if (name == "SHA-512") return md_sha512();
  return nullptr;
}

// The buffer is 64 bytes, the largest of the three digests (SHA-512), and is shrunk to the length
// digest_oneshot reports.
std::vector<uint8_t> hash(const DigestMethod* md, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(64);
  unsigned n = 0;
  EXPECT_TRUE(digest_oneshot(msg.data(), msg.size(), out.data(), &n, md));
  out.resize(n);
  return out;
}

// One Wycheproof ECDSA file: the JSON name, the curve it uses, and whether signatures are
// fixed-width r || s (p1363) or DER.
struct EcdsaFile {
  const char* file;
  const EcGroup* (*group)();
  bool p1363;
};

class EcdsaWycheproofTest : public ::testing::TestWithParam<EcdsaFile> {};

// Every case in the file is run once under each mask, so each dispatch path meets the same
// vectors.
TEST_P(EcdsaWycheproofTest, Verify) {
  const EcdsaFile& f = GetParam();
  auto file = load_wycheproof(f.file);
  for (const Mask& mask : kMasks) {
    // The mask is set for one pass of the loop body and restored when the scoped object is
    // destroyed at the end of that pass.
    ScopedCpuMaskForTest scoped(0, 0, mask.w2, 0);
    SCOPED_TRACE(mask.name);
    size_t count = 0;
    testvec::for_each_wycheproof_case(file, [&](const WycheproofGroup& g, const WycheproofTest& t) {
      EcKey key;
      auto pub = g.hex("publicKey.uncompressed");
      ASSERT_TRUE(ec_key_set_public_octets(&key, f.group(), pub.data(), pub.size()));
      auto digest = hash(md_by_name(g.str("sha")), t.hex("msg"));
      auto raw = t.hex("sig");
      EcdsaSignature sig;
      // A signature that fails to decode counts as rejected, just as one that fails verification
      // does. The && below skips verification when decoding has already failed.
      bool ok = f.p1363 ? ecdsa_sig_from_p1363(f.group(), raw.data(), raw.size(), &sig)
                        : ecdsa_sig_from_der(f.group(), raw.data(), raw.size(), &sig);
      ok = ok && ecdsa_verify_digest(&key, digest.data(), digest.size(), &sig);
      // Only cases marked valid or invalid are checked. A case with any other result may pass or
      // fail.
      if (t.result == Result::kValid) {
        EXPECT_TRUE(ok);
      }
      if (t.result == Result::kInvalid) {
        EXPECT_FALSE(ok);
      }
      count++;
    });
    // Guards against a file that loads empty or yields few cases and so would pass with almost
    // nothing checked.
    EXPECT_GT(count, 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, EcdsaWycheproofTest,
    ::testing::Values(EcdsaFile{"ecdsa_secp256r1_sha256_test.json", ec_group_p256, false},
                      EcdsaFile{"ecdsa_secp256r1_sha256_p1363_test.json", ec_group_p256, true},
                      EcdsaFile{"ecdsa_secp384r1_sha384_test.json", ec_group_p384, false},
                      EcdsaFile{"ecdsa_secp521r1_sha512_test.json", ec_group_p521, false}));

// One Wycheproof ECDH file and the curve its private keys belong to.
struct EcdhFile {
  const char* file;
  const EcGroup* (*group)();
};

class EcdhWycheproofTest : public ::testing::TestWithParam<EcdhFile> {};

// The peer key comes as SubjectPublicKeyInfo DER and our key as raw scalar bytes. The computed
// secret is compared to the file's "shared" hex under every mask.
TEST_P(EcdhWycheproofTest, Derive) {
  const EcGroup* group = GetParam().group();
  auto file = load_wycheproof(GetParam().file);
  for (const Mask& mask : kMasks) {
    ScopedCpuMaskForTest scoped(0, 0, mask.w2, 0);
    SCOPED_TRACE(mask.name);
    testvec::for_each_wycheproof_case(file, [&](const WycheproofGroup&, const WycheproofTest& t) {
      auto spki = t.hex("public");
      auto priv = t.hex("private");
      EcKey peer, mine;
      // EC_MAX_BYTES is large enough for the x-coordinate on any of the three curves.
      uint8_t out[EC_MAX_BYTES];
      size_t out_len = 0;
      // A peer key on another curve is refused by the caller's group comparison.
      bool ok = ec_pub_decode_spki(&peer, spki.data(), spki.size()) && peer.group == group &&
                ec_key_set_private_key(&mine, group, priv.data(), priv.size()) &&
                ecdh_compute_shared(&mine, &peer.pub, out, sizeof(out), &out_len);
      if (t.result == Result::kValid) {
        ASSERT_TRUE(ok);
        // ASSERT above stops the case when a valid vector fails, so the secret is only compared
        // after a successful derivation.
        EXPECT_EQ(to_hex({out, out_len}), t.str("shared"));
      }
      // Explicit parameters equal to the curve and without the optional cofactor name that
      // curve: accepted here, though the file marks one such case invalid.
      if (t.result == Result::kInvalid && !t.has_flag("NoCofactor")) {
        EXPECT_FALSE(ok);
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Files, EcdhWycheproofTest,
                         ::testing::Values(EcdhFile{"ecdh_secp256r1_test.json", ec_group_p256},
                                           EcdhFile{"ecdh_secp384r1_test.json", ec_group_p384},
                                           EcdhFile{"ecdh_secp521r1_test.json", ec_group_p521}));

// RFC 6979 A.2.5: P-256 with the key below, messages "sample" and "test".
TEST(EcdsaDeterministicTest, Rfc6979P256) {
  // The private scalar d from the RFC's P-256 example. The next lines check that the derived
  // public point matches the RFC's Ux and Uy.
  const auto d = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  EcKey key;
  ASSERT_TRUE(ec_key_set_private_key(&key, ec_group_p256(), d.data(), d.size()));
  uint8_t x[32], y[32];
  ASSERT_TRUE(ec_point_get_affine(key.group, &key.pub, x, y));
  EXPECT_EQ(to_hex(x), "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
  EXPECT_EQ(to_hex(y), "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  // One RFC vector: the digest, the message, and the expected nonce k, r and s as hex.
  struct Case {
    const DigestMethod* md;
    const char* msg;
    const char *k, *r, *s;
  };
  const Case cases[] = {
      {md_sha256(), "sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {md_sha256(), "test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
      {md_sha384(), "sample", "09f634b188cefd98e7ec88b1aa9852d734d0bc272f7d2a47decc6ebeb375aad4",
       "0eafea039b20e9b42309fb1d89e213057cbf973dc0cfc8f129edddc800ef7719",
       "4861f0491e6998b9455193e34e7b0d284ddd7149a74b95b9261f13abde940954"},
      {md_sha512(), "sample", "5fa81c63109badb88c1f367b47da606da28cad69aa22c4fe6ad7df73a7173aa5",
       "8496a60b5e9b47c825488827e0495b0e3fa109ec4568fd3f8d1097678eb97f00",
       "2362ab1adbe2b8adf9cb9edab740ea6049c028114f2460f96554f61fae3302fe"},
  };
  // For each vector, the nonce is derived on its own and then inside deterministic signing. Both
  // must match the RFC, so a wrong k is told apart from a wrong signature formula.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    std::vector<uint8_t> msg(c.msg, c.msg + std::strlen(c.msg));
    auto digest = hash(c.md, msg);
    EcScalar k;
    ASSERT_TRUE(
        ecdsa_rfc6979_nonce(key.group, c.md, &key.priv, digest.data(), digest.size(), 0, &k));
    uint8_t kb[32];
    // k is compared with the RFC's hex, so ec_scalar_to_bytes writes the most significant byte
    // first.
    ec_scalar_to_bytes(key.group, kb, &k);
    EXPECT_EQ(to_hex(kb), c.k);
    EcdsaSignature sig;
    ASSERT_TRUE(ecdsa_sign_deterministic(&key, c.md, digest.data(), digest.size(), &sig));
    // r and s are fixed width, sig.len bytes each (32 for P-256), with no leading-zero trimming.
    EXPECT_EQ(to_hex({sig.r, sig.len}), c.r);
    EXPECT_EQ(to_hex({sig.s, sig.len}), c.s);
    EXPECT_TRUE(ecdsa_verify_digest(&key, digest.data(), digest.size(), &sig));
    // DER round trip.
    uint8_t der[80];
    size_t der_len = 0;
    ASSERT_TRUE(ecdsa_sig_to_der(key.group, &sig, der, sizeof(der), &der_len));
    EcdsaSignature back;
    ASSERT_TRUE(ecdsa_sig_from_der(key.group, der, der_len, &back));
    // After the DER round trip, the parsed r and s must equal the originals in all 32 bytes.
    EXPECT_EQ(0, std::memcmp(back.r, sig.r, 32));
    EXPECT_EQ(0, std::memcmp(back.s, sig.s, 32));
  }
}

TEST(EcdsaTest, SignVerifyRoundTripEveryCurve) {
  for (auto group : {ec_group_p256, ec_group_p384, ec_group_p521}) {
    const EcGroup* g = group();
    SCOPED_TRACE(g->name);
    EcKey key;
    ASSERT_TRUE(ec_key_generate(&key, g));
    ASSERT_TRUE(ec_key_check(&key));
    // A 64-byte digest is longer than the P-256 and P-384 orders, so those curves take only its
    // leftmost bits, as ECDSA specifies.
    std::vector<uint8_t> digest(64, 0x5a);
    EcdsaSignature a, b;
    ASSERT_TRUE(ecdsa_sign_digest(&key, digest.data(), digest.size(), &a));
    ASSERT_TRUE(ecdsa_sign_digest(&key, digest.data(), digest.size(), &b));
    // Two randomised signatures of the same digest must use different nonces. Equal r values would
    // mean the nonce does not depend on fresh randomness.
    EXPECT_NE(0, std::memcmp(a.r, b.r, a.len));  // hedged: fresh nonces
    EXPECT_TRUE(ecdsa_verify_digest(&key, digest.data(), digest.size(), &a));
    // b is reused for a deterministic signature with SHA-512, which must also verify.
    ASSERT_TRUE(ecdsa_sign_deterministic(&key, md_sha512(), digest.data(), digest.size(), &b));
    EXPECT_TRUE(ecdsa_verify_digest(&key, digest.data(), digest.size(), &b));
    // Flipping one bit of the digest must make the first signature fail.
    digest[0] ^= 1;
    EXPECT_FALSE(ecdsa_verify_digest(&key, digest.data(), digest.size(), &a));
    // 160 bytes covers the largest bound, 141 for P-521.
    uint8_t der[160];
    size_t der_len = 0;
    ASSERT_TRUE(ecdsa_sig_to_der(g, &a, der, sizeof(der), &der_len));
    EXPECT_LE(der_len, ecdsa_max_der_size(g));
  }
  // Each bound allows an INTEGER of order_bytes + 1 content bytes, plus a 2-byte SEQUENCE header,
  // or 3 bytes once the content reaches 128. P-256: 2 + 2·(2+33) = 72. P-384: 2 + 2·(2+49) = 104.
  // P-521: 3 + 2·(2+67) = 141.
  EXPECT_EQ(ecdsa_max_der_size(ec_group_p256()), 72u);
  EXPECT_EQ(ecdsa_max_der_size(ec_group_p384()), 104u);
  EXPECT_EQ(ecdsa_max_der_size(ec_group_p521()), 141u);
}

// The caller supplies the nonce. The retry flag is 0 for a normal signature and 1 when r or s
// comes out zero, the only case where a new nonce could help.
TEST(EcdsaTest, SignWithNonceAsksForRetryOnlyForZeroValues) {
  const auto d = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  EcKey key;
  ASSERT_TRUE(ec_key_set_private_key(&key, ec_group_p256(), d.data(), d.size()));
  // k = 1: only the lowest word is set, so r is the x-coordinate of G.
  EcScalar k{};
  k.words[0] = 1;
  std::vector<uint8_t> digest(32, 1);
  EcdsaSignature sig;
  int retry = -1;
  ASSERT_TRUE(ecdsa_sign_with_nonce(&key, digest.data(), digest.size(), &k, &sig, &retry));
  EXPECT_EQ(retry, 0);
  EXPECT_TRUE(ecdsa_verify_digest(&key, digest.data(), digest.size(), &sig));
  // e + r d = 0 mod n makes s zero: choose the digest so.
  // e = -r d: compute via a second key of d = 1 so that e = n - r.
  const uint8_t one = 1;
  EcKey key1;
  ASSERT_TRUE(ec_key_set_private_key(&key1, ec_group_p256(), &one, 1));
  uint8_t gx[32];
  // d = 1 gives public point G, so its affine x is gx, which is r when k = 1.
  ASSERT_TRUE(ec_point_get_affine(key1.group, &key1.pub, gx, nullptr));  // r for k = 1
  // n - gx (gx < n for P-256's generator).
  const auto n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  uint8_t e[32];
  int borrow = 0;
  // Big-endian byte subtraction n - gx, from the last byte backward with a borrow. For example,
  // n[31] = 0x51 and gx[31] = 0x96 give -69, stored as 0xbb with a borrow of 1 into byte 30.
  for (int i = 31; i >= 0; i--) {
    int v = n[i] - gx[i] - borrow;
    borrow = v < 0;
    e[i] = static_cast<uint8_t>(v);
  }
  // With d = 1 and k = 1, s = k⁻¹(e + r·d) = (n - r) + r = n ≡ 0. Signing fails and asks for a
  // retry.
  EXPECT_FALSE(ecdsa_sign_with_nonce(&key1, e, 32, &k, &sig, &retry));
  EXPECT_EQ(retry, 1);
}

// The fixed-width DER reader rejects each malformed form below and accepts the minimal one.
TEST(EcdsaTest, DerIsStrict) {
  const EcGroup* g = ec_group_p256();
  EcdsaSignature sig;
  const char* bad[] = {
      "3006020101020101ff",      // trailing byte
      "30060201010201",          // truncated
      "300702020001020101",      // non-minimal integer
      "3006020181020101",        // negative r
      "308006020101020101",      // indefinite length
      "3081060201010201010000",  // non-minimal length, trailing zeros
      "3003020101",              // s missing
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    auto der = from_hex(hex);
    EXPECT_FALSE(ecdsa_sig_from_der(g, der.data(), der.size(), &sig));
  }
  // r = 1 and s = 2 are right-aligned into the 32-byte fixed-width fields, so their value sits in
  // the last byte.
  auto ok = from_hex("3006020101020102");
  ASSERT_TRUE(ecdsa_sig_from_der(g, ok.data(), ok.size(), &sig));
  EXPECT_EQ(sig.r[31], 1);
  EXPECT_EQ(sig.s[31], 2);
  // 33 significant bytes cannot be a P-256 value.
  std::string wide = "3027022201" + std::string(64, '0') + "020101";
  auto w = from_hex(wide);
  EXPECT_FALSE(ecdsa_sig_from_der(g, w.data(), w.size(), &sig));
}

// Every point form round-trips on every NIST curve, and corrupted or short input is refused.
TEST(EcPointTest, EncodingsRoundTripAndReject) {
  for (auto group : {ec_group_p256, ec_group_p384, ec_group_p521}) {
    const EcGroup* g = group();
    SCOPED_TRACE(g->name);
    EcKey key;
    ASSERT_TRUE(ec_key_generate(&key, g));
    for (EcPointForm form :
         {EcPointForm::kCompressed, EcPointForm::kUncompressed, EcPointForm::kHybrid}) {
      // The size of the largest form: one prefix octet plus two coordinates of the largest field.
      uint8_t buf[1 + 2 * EC_MAX_BYTES], again[1 + 2 * EC_MAX_BYTES];
      // ec_point_to_octets returns the number of bytes written, and 0 on failure.
      size_t len = ec_point_to_octets(g, &key.pub, form, buf, sizeof(buf));
      ASSERT_NE(len, 0u);
      EcJacobian p;
      ASSERT_TRUE(ec_point_from_octets(g, &p, buf, len));
      // Encoding the decoded point again in the same form must give exactly the same bytes.
      ASSERT_EQ(len, ec_point_to_octets(g, &p, form, again, sizeof(again)));
      EXPECT_EQ(0, std::memcmp(buf, again, len));
      // Wrong length, flipped parity (compressed gives the other root, still valid; hybrid
      // must refuse), corrupted coordinate.
      EXPECT_FALSE(ec_point_from_octets(g, &p, buf, len - 1));
      if (form == EcPointForm::kHybrid) {
        // The low bit of a hybrid prefix states y's parity. Toggling it contradicts the y that
        // follows, so decoding fails; the prefix is then restored.
        buf[0] ^= 1;
        EXPECT_FALSE(ec_point_from_octets(g, &p, buf, len));
        buf[0] ^= 1;
      }
      if (form != EcPointForm::kCompressed) {
        buf[len - 1] ^= 1;
        EXPECT_FALSE(ec_point_from_octets(g, &p, buf, len));
        // The safe point is left behind.
        EXPECT_TRUE(ec_point_is_on_curve(g, &p));
      }
    }
    // Short buffer is refused.
    uint8_t small[10];
    // Ten bytes is less than an uncompressed point on any of these curves, so nothing is written
    // and 0 is returned.
    EXPECT_EQ(0u,
              ec_point_to_octets(g, &key.pub, EcPointForm::kUncompressed, small, sizeof(small)));
    // x >= p is refused.
    std::vector<uint8_t> big(1 + g->field_bytes, 0xff);
    big[0] = 2;
    EcJacobian p;
    EXPECT_FALSE(ec_point_from_octets(g, &p, big.data(), big.size()));
    // SPKI round trip.
    uint8_t spki[200];
    size_t spki_len = 0;
    ASSERT_TRUE(ec_pub_encode_spki(&key, spki, sizeof(spki), &spki_len));
    EcKey back;
    ASSERT_TRUE(ec_pub_decode_spki(&back, spki, spki_len));
    EXPECT_EQ(back.group, g);
  }
}

// Packed error codes (library << 24 | reason) as the library's reason table numbers them.
constexpr uint32_t ec_code(uint32_t reason) { return (15u << 24) | reason; }
// Library numbers for the ECDSA and ECDH codes, shifted into the top byte the same way ec_code
// does.
constexpr uint32_t kEcdsaLib = 26, kEcdhLib = 27;
constexpr const char* kP256GxHex =
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr const char* kP256GyHex =
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// The P-256 generator in uncompressed form: 0x04 followed by the Gx and Gy values above.
std::vector<uint8_t> p256_generator_octets() {
  return from_hex(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

// Each failure records the reason the table gives it; where the table lists two entries, the
// first and the newest are both checked.
TEST(EcReasonTest, FailuresCarryTheTableReasons) {
  // Each case clears the queue, must return 0, and must leave exactly the first and last queue
  // entries listed.
  const EcGroup* p256 = ec_group_p256();
  EcKey key;
  ASSERT_TRUE(ec_key_generate(&key, p256));
  EcKey pub_only;
  const auto gen = p256_generator_octets();
  // pub_only holds only the public point G and no private scalar; the ECDH and signing cases below
  // use it.
  ASSERT_TRUE(ec_key_set_public_octets(&pub_only, p256, gen.data(), gen.size()));
  // The P-256 field prime. Used as a coordinate, it is the smallest value that is out of range.
  const std::string p_hex = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
  std::vector<uint8_t> digest(32, 7);
  EcdsaSignature sig;
  ASSERT_TRUE(ecdsa_sign_digest(&key, digest.data(), digest.size(), &sig));

  // Decodes into a throwaway point and returns only the success flag.
  auto decode = [](const EcGroup* g, const std::vector<uint8_t>& in) {
    EcJacobian p;
    return ec_point_from_octets(g, &p, in.data(), in.size());
  };
  // first and last are the oldest and newest queue entries expected. They are equal where a
  // failure adds a single reason.
  struct Case {
    const char* name;
    std::function<int()> run;
    uint32_t first, last;
  } cases[] = {
      {"empty point encoding", [&] { return decode(p256, {}); }, ec_code(100), ec_code(100)},
      {"infinity with a trailing byte",
       [&] {
         // 0x00 encodes the point at infinity and must be exactly one octet long, so a second byte
         // is refused.
         return decode(p256, {0, 0});
       },
       ec_code(109), ec_code(109)},
      {"first octet 0x01", [&] { return decode(p256, from_hex("01" + p_hex)); }, ec_code(109),
       ec_code(109)},
      {"first octet 0x08", [&] { return decode(p256, from_hex("08" + p_hex + p_hex)); },
       ec_code(109), ec_code(109)},
      {"first octet 0x05",
       [&] {
         auto e = gen;
         e[0] = 5;
         return decode(p256, e);
       },
       ec_code(109), ec_code(109)},
      {"uncompressed of 64 octets",
       [&] { return decode(p256, std::vector<uint8_t>(gen.begin(), gen.end() - 1)); }, ec_code(109),
       ec_code(109)},
      {"hybrid parity differs",
       [&] {
         auto e = gen;
         e[0] = 6;  // y of G is odd
         return decode(p256, e);
       },
       ec_code(109), ec_code(109)},
      {"uncompressed x = p",
       [&] {
         // x is replaced by p, one past the largest field element. This reports a reason different
         // from the off-curve case.
         auto e = gen;
         auto pb = from_hex(p_hex);
         std::copy(pb.begin(), pb.end(), e.begin() + 1);
         return decode(p256, e);
       },
       ec_code(128), ec_code(128)},
      {"uncompressed off the curve",
       [&] {
         auto e = gen;
         // Flips bit 1 of the last byte of y, so (x, y) no longer satisfies the curve equation.
         e.back() ^= 2;
         return decode(p256, e);
       },
       ec_code(120), ec_code(120)},
      {"compressed x = p", [&] { return decode(p256, from_hex("02" + p_hex)); }, ec_code(109),
       ec_code(109)},
      {"compressed non-square on P-224",
       [&] {
         CRYPTO_PUT_ERROR(ERR_LIB_BN, 100);  // an earlier, unrelated entry is cleared
         // 29 octets: the 0x02 prefix plus P-224's 28-byte x.
         std::vector<uint8_t> e(29, 0);
         e[0] = 2;
         e[28] = 1;  // x = 1: 1 - 3 + b is not a square modulo the P-224 prime
         return decode(ec_group_p224(), e);
       },
       ec_code(107), ec_code(107)},
      {"encoded length of form 3",
       [&] { return int(ec_point_encoded_len(p256, static_cast<EcPointForm>(3))); }, ec_code(111),
       ec_code(111)},
      {"encoding in form 8",
       [&] {
         uint8_t out[80];
         return int(ec_point_to_octets(p256, &key.pub, static_cast<EcPointForm>(8), out, 80));
       },
       ec_code(111), ec_code(111)},
      {"private scalar zero",
       [&] {
         EcKey k;
         const uint8_t zero[32] = {};
         return ec_key_set_private_key(&k, p256, zero, 32);
       },
       ec_code(113), ec_code(113)},
      {"private scalar n (INVALID_SCALAR, then INVALID_PRIVATE_KEY)",
       [&] {
         EcKey k;
         const auto n =
             from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
         return ec_key_set_private_key(&k, p256, n.data(), n.size());
       },
       ec_code(133), ec_code(113)},
      {"private scalar of 33 significant octets",
       [&] {
         EcKey k;
         // A leading 1 followed by 32 zero octets is 2^256, larger than any P-256 scalar. It gets
         // the same two reasons as n.
         std::vector<uint8_t> wide(33, 0);
         wide[0] = 1;
         return ec_key_set_private_key(&k, p256, wide.data(), wide.size());
       },
       ec_code(133), ec_code(113)},
      {"public point at infinity",
       [&] {
         EcKey k;
         // The single octet 0x00 is the point at infinity. It decodes as a point but is refused as
         // a public key.
         const uint8_t inf[1] = {0};
         return ec_key_set_public_octets(&k, p256, inf, 1);
       },
       ec_code(119), ec_code(119)},
      {"unknown curve", [&] { return ec_group_by_nid(0) != nullptr ? 1 : 0; }, ec_code(123),
       ec_code(123)},
      {"key check without a public point",
       [&] {
         // A default-constructed key has no group and no public point.
         EcKey k;
         return ec_key_check(&k);
       },
       ec_code(67), ec_code(67)},
      {"ECDH without a private scalar",
       [&] {
         uint8_t out[32];
         size_t n;
         return ecdh_compute_shared(&pub_only, &key.pub, out, 32, &n);
       },
       (kEcdhLib << 24) | 101, (kEcdhLib << 24) | 101},
      {"ECDH with a peer off the curve",
       [&] {
         uint8_t out[32];
         size_t n;
         // Flipping the lowest bit of one internal Y word moves the point off the curve. The curve
         // reason comes first, then 132.
         EcJacobian bad = key.pub;
         bad.Y.words[0] ^= 1;
         return ecdh_compute_shared(&key, &bad, out, 32, &n);
       },
       ec_code(120), ec_code(132)},
      {"ECDSA signing without a private scalar",
       [&] {
         EcdsaSignature s;
         return ecdsa_sign_digest(&pub_only, digest.data(), digest.size(), &s);
       },
       (kEcdsaLib << 24) | 67, (kEcdsaLib << 24) | 67},
      {"ECDSA verification without a key",
       [&] {
         EcKey k;
         return ecdsa_verify_digest(&k, digest.data(), digest.size(), &sig);
       },
       (kEcdsaLib << 24) | 101, (kEcdsaLib << 24) | 101},
      {"ECDSA verification with r = 0",
       [&] {
         // r is zeroed while s stays as signed. Zero is out of range, so verification refuses
         // before any point arithmetic.
         EcdsaSignature s = sig;
         std::memset(s.r, 0, sizeof(s.r));
         return ecdsa_verify_digest(&key, digest.data(), digest.size(), &s);
       },
       (kEcdsaLib << 24) | 100, (kEcdsaLib << 24) | 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error_queue_clear();
    // Each failure path must return exactly 0, not just a value that converts to false.
    EXPECT_EQ(c.run(), 0);
    EXPECT_EQ(error_peek_first(), c.first);
    EXPECT_EQ(error_peek_last(), c.last);
  }
  // ECDH into 31 bytes on P-256: BUFFER_TOO_SMALL of the curve code, then an ECDH entry.
  error_queue_clear();
  // The P-256 shared secret is 32 bytes, so a 31-byte buffer is refused.
  uint8_t out[31];
  size_t n;
  EcKey other;
  ASSERT_TRUE(ec_key_generate(&other, p256));
  EXPECT_FALSE(ecdh_compute_shared(&key, &other.pub, out, sizeof(out), &n));
  EXPECT_EQ(error_peek_first(), ec_code(100));
  // Only the library byte of the last entry is checked here, not its reason.
  EXPECT_EQ(error_peek_last() >> 24, kEcdhLib);
  // A valid signature over another digest: an ECDSA reason other than BAD_SIGNATURE.
  error_queue_clear();
  // The signature was made over the digest before this bit flip. It is now a well-formed signature
  // that simply does not match.
  digest[0] ^= 1;
  EXPECT_FALSE(ecdsa_verify_digest(&key, digest.data(), digest.size(), &sig));
  EXPECT_EQ(error_peek_last() >> 24, kEcdsaLib);
  // A mismatch must not be reported with the reason used for an out-of-range r.
  EXPECT_NE(error_peek_last(), (kEcdsaLib << 24) | 100);
  error_queue_clear();
}

// A fault in a scalar multiplication (the corrupted-result seam moves the product off the curve)
// releases nothing derived from the secret: no signature (and no retry), no shared secret, no
// key. Reasons as the table numbers them: the internal reason 68 of the curve code, then the
// caller's own entry where it adds one.
TEST(EcFaultTest, OffCurveProductsReleaseNothing) {
  // Turns the corrupted-product hook on for as long as the object lives. The destructor turns it
  // off again even if an assertion leaves the scope early.
  struct Seam {
    Seam() { ec_mul_corrupt_for_test(true); }
    ~Seam() { ec_mul_corrupt_for_test(false); }
  };
  const std::vector<uint8_t> digest(32, 7);
  // The same fault cases run on all five built-in groups.
  for (auto group :
       {ec_group_p224, ec_group_p256, ec_group_p384, ec_group_p521, ec_group_secp256k1}) {
    const EcGroup* g = group();
    SCOPED_TRACE(g->curve_name);
    EcKey key, peer;
    ASSERT_TRUE(ec_key_generate(&key, g));
    ASSERT_TRUE(ec_key_generate(&peer, g));
    // A copy of the key as generated. The key-generation case checks that a failed attempt leaves
    // this state untouched.
    const EcKey saved = key;
    EcScalar k{};
    k.words[0] = 5;
    uint8_t d[EC_MAX_BYTES];
    size_t d_len = 0;
    // The private scalar as bytes, used by the case that sets a private key from bytes.
    ASSERT_TRUE(ec_key_private_to_bytes(&key, d, sizeof(d), &d_len));
    // Compares the flags and the raw bytes of the scalar and the point, so any partial write shows
    // up.
    auto unchanged = [&](const EcKey& k2) {
      return k2.has_private == saved.has_private && k2.has_public == saved.has_public &&
             std::memcmp(&k2.priv, &saved.priv, sizeof(k2.priv)) == 0 &&
             std::memcmp(&k2.pub, &saved.pub, sizeof(k2.pub)) == 0;
    };
    // True only while the seam is active. The same lambdas run again afterwards without the fault,
    // when their output checks must not apply.
    bool faulty = false;
    struct Case {
      const char* name;
      std::function<int()> run;
      uint32_t first, last;
    } cases[] = {
        {"ECDSA signing attempt",
         [&] {
           EcdsaSignature sig;
           // 0xAA fills the signature, so any byte written by the failing call shows up.
           std::memset(&sig, 0xAA, sizeof(sig));
           int retry = -1;
           const int ok =
               ecdsa_sign_with_nonce(&key, digest.data(), digest.size(), &k, &sig, &retry);
           // A fault is not a zero value, so the retry flag must stay 0 and no new nonce is
           // requested.
           EXPECT_EQ(retry, 0);
           if (faulty) {
             // r and s still hold 0xAA in their first byte, and len was not set to the order
             // width.
             EXPECT_TRUE(sig.r[0] == 0xAA && sig.s[0] == 0xAA && sig.len != g->order_bytes);
           }
           return ok;
         },
         ec_code(68), ec_code(68)},
        {"ECDSA signing (no retry after the fault)",
         [&] {
           EcdsaSignature sig;
           return ecdsa_sign_digest(&key, digest.data(), digest.size(), &sig);
         },
         ec_code(68), ec_code(68)},
        {"ECDSA deterministic signing",
         [&] {
           EcdsaSignature sig;
           return ecdsa_sign_deterministic(&key, md_sha256(), digest.data(), digest.size(), &sig);
         },
         ec_code(68), ec_code(68)},
        {"ECDH",
         [&] {
           uint8_t out[EC_MAX_BYTES];
           std::memset(out, 0xAA, sizeof(out));
           size_t n = 0;
           const int ok = ecdh_compute_shared(&key, &peer.pub, out, sizeof(out), &n);
           if (faulty) {
             // No length is reported, and the first and last bytes of the field-sized output keep
             // the fill.
             EXPECT_TRUE(n == 0 && out[0] == 0xAA && out[g->field_bytes - 1] == 0xAA);
           }
           return ok;
         },
         ec_code(68), (kEcdhLib << 24) | 102},
        {"key generation",
         [&] {
           // Starts from the saved key, so the check can show that a failed generation overwrote
           // nothing.
           EcKey fresh = saved;
           const int ok = ec_key_generate(&fresh, g);
           if (faulty) {
             EXPECT_TRUE(unchanged(fresh));
           }
           return ok;
         },
         ec_code(68), ec_code(68)},
        {"private key from bytes",
         [&] {
           EcKey fresh;
           const int ok = ec_key_set_private_key(&fresh, g, d, d_len);
           if (faulty) {
             // A key set from bytes that fails under the fault must hold neither a private scalar
             // nor a public point.
             EXPECT_FALSE(fresh.has_private || fresh.has_public);
           }
           return ok;
         },
         ec_code(68), ec_code(68)},
        {"key check", [&] { return ec_key_check(&key); }, ec_code(68), ec_code(15)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      error_queue_clear();
      {
        // The seam covers only the call. The queue is read after it ends, and the case then runs
        // again without it.
        Seam seam;
        faulty = true;
        EXPECT_EQ(c.run(), 0);
        faulty = false;
      }
      EXPECT_EQ(error_peek_first(), c.first);
      EXPECT_EQ(error_peek_last(), c.last);
      error_queue_clear();
      // Running again without the fault must succeed. This shows the fault left no lasting state
      // behind.
      EXPECT_EQ(c.run(), 1);  // and each works again once the arithmetic is sound
    }
  }
  error_queue_clear();
}

// An order below 160 bits is refused before any arithmetic: by ECDSA under its own library
// (reason 112) and by key generation (INVALID_GROUP_ORDER, 112 of the curve code).
TEST(EcFaultTest, OrdersBelow160BitsAreRefused) {
  // A static copy of P-256 with only order_bits lowered to 159. Static, so the pointer stored in
  // key.group stays valid.
  static EcGroup small = *ec_group_p256();
  small.order_bits = 159;
  EcKey key;
  ASSERT_TRUE(ec_key_generate(&key, ec_group_p256()));
  // The key keeps its real P-256 scalar and point but now points at the lowered group.
  key.group = &small;
  EcScalar k{};
  k.words[0] = 5;
  const std::vector<uint8_t> digest(32, 7);
  EcdsaSignature sig;
  int retry = -1;
  error_queue_clear();
  EXPECT_FALSE(ecdsa_sign_with_nonce(&key, digest.data(), digest.size(), &k, &sig, &retry));
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(error_peek_first(), (kEcdsaLib << 24) | 112);
  EXPECT_EQ(error_peek_last(), (kEcdsaLib << 24) | 112);
  error_queue_clear();
  EcKey fresh;
  EXPECT_FALSE(ec_key_generate(&fresh, &small));
  EXPECT_EQ(error_peek_first(), ec_code(112));
  EXPECT_EQ(error_peek_last(), ec_code(112));
  // The refused generation sets no private scalar in the fresh key.
  EXPECT_FALSE(fresh.has_private);
  error_queue_clear();
}

// Hex to a new BigNum through bn_from_be_bytes, treating the bytes as big-endian.
BigNum* bn_hex(const std::string& hex) {
  const auto bytes = from_hex(hex);
  return bn_from_be_bytes(bytes.data(), bytes.size(), nullptr);
}

// The big-number signature object: its DER reader and writer, setters, and signing and
// verification over it (the fixed-width forms stay as they are).
TEST(EcdsaSigTest, DerFormsAndVerification) {
  // The big-number library's number, used for the first entry when an INTEGER itself is malformed.
  constexpr uint32_t kBnLib = 3;
  struct Row {
    const char* name;
    std::string der;
    uint32_t first, last;  // 0: accepted
  } rows[] = {
      {"r = 1, s = 0x80",
       "3007020101020200"
       "80",
       0, 0},
      {"r = 0 is read (verification refuses it)", "3006020100020101", 0, 0},
      {"trailing byte",
       "300702010102020080"
       "00",
       (kEcdsaLib << 24) | 100, (kEcdsaLib << 24) | 100},
      {"negative INTEGER", "3006020180020101", (kBnLib << 24) | 109, (kEcdsaLib << 24) | 100},
      {"superfluous leading 00", "300702020001020101", (kBnLib << 24) | 117,
       (kEcdsaLib << 24) | 100},
      {"empty INTEGER", "30050200020101", (kBnLib << 24) | 117, (kEcdsaLib << 24) | 100},
      {"bytes after s inside the sequence",
       "3009020101020101050000"
       "",
       (kEcdsaLib << 24) | 100, (kEcdsaLib << 24) | 100},
  };
  // Refused rows must return null with the listed queue entries. Accepted rows must write back the
  // same bytes they were read from.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto der = from_hex(row.der);
    error_queue_clear();
    EcdsaSig* sig = ecdsa_sig_from_der(der.data(), der.size());
    if (row.first != 0) {
      EXPECT_EQ(sig, nullptr);
      EXPECT_EQ(error_peek_first(), row.first);
      EXPECT_EQ(error_peek_last(), row.last);
      continue;
    }
    ASSERT_NE(sig, nullptr);
    uint8_t* out = nullptr;
    size_t out_len = 0;
    ASSERT_EQ(ecdsa_sig_to_der(&out, &out_len, sig), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + out_len), der);  // the same bytes back
    mem_free(out);
    ecdsa_sig_free(sig);
  }
  // The reader stops after one signature.
  const auto two = from_hex(
      "3006020101020101"
      "3006020102020102");
  // Two signatures back to back. The parser takes only the first and leaves the second's 8 bytes
  // in the reader.
  CBS in;
  cbs_init(&in, two.data(), two.size());
  EcdsaSig* first = ecdsa_sig_parse(&in);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(in.len, 8u);
  EXPECT_TRUE(bn_is_word(ecdsa_sig_get0_r(first), 1));

  // Setters: null leaves both values; otherwise ownership passes.
  BigNum* r = bn_hex("05");
  // A null s makes the setter return 0 and keep r = 1, so r is passed again in the next call.
  EXPECT_EQ(ecdsa_sig_set_rs(first, r, nullptr), 0);
  EXPECT_TRUE(bn_is_word(ecdsa_sig_get0_r(first), 1));
  ASSERT_EQ(ecdsa_sig_set_rs(first, r, bn_hex("06")), 1);
  const BigNum *gr = nullptr, *gs = nullptr;
  ecdsa_sig_get0(first, &gr, &gs);
  EXPECT_TRUE(bn_is_word(gr, 5));
  EXPECT_TRUE(bn_is_word(gs, 6));
  // A negative value cannot be written.
  first->r->neg = 1;
  error_queue_clear();
  uint8_t* out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(ecdsa_sig_to_der(&out, &out_len, first), 0);
  EXPECT_EQ(error_peek_last(), (kEcdsaLib << 24) | 105);
  ecdsa_sig_free(first);
  // A fresh signature object holds r = 0 and s = 0.
  EcdsaSig* fresh = ecdsa_sig_new();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(BN_is_zero(ecdsa_sig_get0_r(fresh)));
  EXPECT_TRUE(BN_is_zero(ecdsa_sig_get0_s(fresh)));
  ecdsa_sig_free(fresh);

  // Sign, write, read back and verify; n - s still verifies (no low-s rule).
  const EcGroup* p256 = ec_group_p256();
  EcKey key;
  ASSERT_TRUE(ec_key_generate(&key, p256));
  std::vector<uint8_t> digest(32, 0x42);
  EcdsaSig* sig = ecdsa_sign_digest(digest.data(), digest.size(), &key);
  ASSERT_NE(sig, nullptr);
  ASSERT_EQ(ecdsa_sig_to_der(&out, &out_len, sig), 1);
  // Whatever the values, the written signature fits the P-256 DER bound of 72.
  EXPECT_LE(out_len, 72u);
  EcdsaSig* back = ecdsa_sig_from_der(out, out_len);
  mem_free(out);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), back, &key), 1);
  const std::string n_hex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  BigNum* n = bn_hex(n_hex);
  BigNum* neg_s = bignum_new();
  // s' = n - s. Both s and s' verify, so the verifier does not require the lower of the two.
  ASSERT_TRUE(bn_sub(neg_s, n, back->s));
  // r is duplicated so that the object is given its own copy alongside the new s.
  ASSERT_EQ(ecdsa_sig_set_rs(back, bignum_dup(back->r), neg_s), 1);
  EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), back, &key), 1);
  ecdsa_sig_free(back);

  // Each row edits a copy of sig, or for the last row the digest, and lists the queue entries
  // verification must leave.
  struct Bad {
    const char* name;
    std::function<void(EcdsaSig*)> edit;
    uint32_t first, last;
  } bads[] = {
      {"r = 0", [](EcdsaSig* s) { bignum_set_zero(s->r); }, (kEcdsaLib << 24) | 100,
       (kEcdsaLib << 24) | 100},
      {"s = 0", [](EcdsaSig* s) { bignum_set_zero(s->s); }, (kEcdsaLib << 24) | 100,
       (kEcdsaLib << 24) | 100},
      {"r = n", [&](EcdsaSig* s) { bignum_copy(s->r, n); }, ec_code(133), (kEcdsaLib << 24) | 100},
      {"s = n", [&](EcdsaSig* s) { bignum_copy(s->s, n); }, ec_code(133), (kEcdsaLib << 24) | 100},
      {"negative r", [](EcdsaSig* s) { s->r->neg = 1; }, ec_code(133), (kEcdsaLib << 24) | 100},
      {"another digest", [&](EcdsaSig*) { digest[0] ^= 1; }, (kEcdsaLib << 24) | 102,
       (kEcdsaLib << 24) | 102},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    // Each row starts from a new copy of sig's r and s, so one row's edit does not carry into the
    // next.
    EcdsaSig* copy = ecdsa_sig_new();
    ASSERT_EQ(ecdsa_sig_set_rs(copy, bignum_dup(sig->r), bignum_dup(sig->s)), 1);
    b.edit(copy);
    error_queue_clear();
    EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), copy, &key), 0);
    EXPECT_EQ(error_peek_first(), b.first);
    EXPECT_EQ(error_peek_last(), b.last);
    ecdsa_sig_free(copy);
  }
  error_queue_clear();
  EcKey no_key;
  // A key with nothing set is refused for verification (101) and for signing (67).
  EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), sig, &no_key), 0);
  EXPECT_EQ(error_peek_last(), (kEcdsaLib << 24) | 101);
  EXPECT_EQ(ecdsa_sign_digest(digest.data(), digest.size(), &no_key), nullptr);
  EXPECT_EQ(error_peek_last(), (kEcdsaLib << 24) | 67);
  error_queue_clear();
  bignum_free(n);
  ecdsa_sig_free(sig);
}

// The point object and the reference-counted key with its setters and checks.
TEST(EcKeyTest, PointObjectAndKeySetters) {
  const EcGroup* p256 = ec_group_p256();
  const EcGroup* p384 = ec_group_p384();
  const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  // n ends in ...2551; changing the last hex digit to 0 gives ...2550, which is n - 1.
  std::string n_minus_1 = n;
  n_minus_1.back() = '0';
  // A scalar row: the hex magnitude, whether the sign flag is set, and the reason expected, where
  // 0 means accepted.
  struct Scalar {
    const char* name;
    std::string hex;
    bool negative;
    uint32_t reason;  // 0: accepted
  } scalars[] = {{"0", "00", false, ec_code(113)},
                 {"n", n, false, ec_code(113)},
                 {"-1", "01", true, ec_code(113)},
                 {"1", "01", false, 0},
                 {"n - 1", n_minus_1, false, 0}};
  for (const Scalar& c : scalars) {
    SCOPED_TRACE(c.name);
    EcKey* key = ec_key_new();
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(ec_key_set_group(key, p256), 1);
    BigNum* d = bn_hex(c.hex);
    // The sign is set through the neg field, so "-1" is the magnitude 01 with neg = 1.
    d->neg = c.negative ? 1 : 0;
    error_queue_clear();
    EXPECT_EQ(ec_key_set_private_key(key, d), c.reason == 0 ? 1 : 0);
    if (c.reason != 0) {
      EXPECT_EQ(error_peek_last(), c.reason);
    }
    // The public point is not derived: the key cannot pass the check without one.
    EXPECT_FALSE(key->has_public);
    bignum_free(d);
    ec_key_free(key);
  }

  EcKey* key = ec_key_new();
  ASSERT_NE(key, nullptr);
  // Defaults of a new key: point form 4, no encoding flags, and not opaque.
  EXPECT_EQ(ec_key_get_point_form(key), 4);
  EXPECT_EQ(ec_key_get_enc_flags(key), 0);
  EXPECT_EQ(ec_key_is_opaque(key), 0);
  BigNum* one = bn_hex("01");
  error_queue_clear();
  // Setting a private key before any group is refused with reason 114.
  EXPECT_EQ(ec_key_set_private_key(key, one), 0);  // no group yet
  EXPECT_EQ(error_peek_last(), ec_code(114));
  // Setting the same group again succeeds. Changing to another group is refused with
  // GROUP_MISMATCH.
  ASSERT_EQ(ec_key_set_group(key, p256), 1);
  EXPECT_EQ(ec_key_set_group(key, p256), 1);
  EXPECT_EQ(ec_key_set_group(key, p384), 0);
  EXPECT_EQ(error_peek_last(), ec_code(130));

  // Points: infinity at first; (x, y) off the curve leaves the generator.
  EcPoint* pt = ec_point_new(p256);
  ASSERT_NE(pt, nullptr);
  EXPECT_EQ(ec_point_is_infinity(p256, pt), 1);
  EXPECT_TRUE(ec_point_is_on_curve(p256, &pt->raw));  // infinity counts as on the curve
  error_queue_clear();
  EXPECT_EQ(ec_key_set_public_key(key, pt), 0);
  EXPECT_EQ(error_peek_last(), ec_code(119));
  BigNum* gx = bn_hex(kP256GxHex);
  BigNum* gy = bn_hex(kP256GyHex);
  BigNum* p = bn_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // (Gx, 1) is off the curve. After the refusal pt equals the generator, not the infinity it held
  // before.
  EXPECT_EQ(ec_point_set_affine_bn(p256, pt, gx, one), 0);
  EXPECT_EQ(error_peek_last(), ec_code(120));
  EXPECT_EQ(ec_point_equal_jacobian(p256, &pt->raw, &p256->generator), 1);
  // x = p is out of range and is refused with a reason (101) different from off-curve.
  EXPECT_EQ(ec_point_set_affine_bn(p256, pt, p, gy), 0);
  EXPECT_EQ(error_peek_last(), ec_code(101));
  ASSERT_EQ(ec_point_set_affine_bn(p256, pt, gx, gy), 1);
  BigNum* x = bignum_new();
  // A null y output asks for x only.
  ASSERT_EQ(ec_point_get_affine_bn(p256, pt, x, nullptr), 1);
  EXPECT_EQ(BN_cmp(x, gx), 0);
  EcPoint* inf = ec_point_new(p256);
  // Infinity has no affine coordinates, so the query fails with 119.
  EXPECT_EQ(ec_point_get_affine_bn(p256, inf, x, nullptr), 0);
  EXPECT_EQ(error_peek_last(), ec_code(119));
  // compare returns 0 for equal points, 1 for different ones, and -1 with reason 106 when the
  // groups differ.
  EXPECT_EQ(ec_point_compare(p256, pt, inf), 1);
  EXPECT_EQ(ec_point_compare(p256, pt, pt), 0);
  EcPoint* other = ec_point_new(p384);
  EXPECT_EQ(ec_point_compare(p256, pt, other), -1);
  EXPECT_EQ(error_peek_last(), ec_code(106));
  uint8_t enc[97];
  error_queue_clear();
  // A P-384 point given with the P-256 group is refused by both the encoder and the decoder with
  // reason 106.
  EXPECT_EQ(ec_point_to_octets(p256, other, EcPointForm::kUncompressed, enc, sizeof(enc)), 0u);
  EXPECT_EQ(error_peek_last(), ec_code(106));
  EXPECT_EQ(ec_point_from_octets(p256, other, enc, 1), 0);
  EXPECT_EQ(error_peek_last(), ec_code(106));
  // The builder form writes what the buffer form writes.
  CBB cbb;
  ASSERT_TRUE(cbb_init(&cbb, 0));
  // Compressed G starts with 03 because Gy ends in 0xf5, which is odd. The P-256 OID TLV follows
  // it in the same builder.
  ASSERT_TRUE(ec_point_marshal(&cbb, p256, pt, EcPointForm::kCompressed));
  ASSERT_TRUE(ec_group_marshal_curve_oid(&cbb, p256));
  uint8_t* built = nullptr;
  size_t built_len = 0;
  ASSERT_TRUE(cbb_finish(&cbb, &built, &built_len));
  EXPECT_EQ(to_hex({built, built_len}), std::string("03") + kP256GxHex + "06082a8648ce3d030107");
  mem_free(built);
  // A P-384 point on a P-256 key: INCOMPATIBLE_OBJECTS from the infinity test, then
  // GROUP_MISMATCH.
  error_queue_clear();
  EXPECT_EQ(ec_key_set_public_key(key, other), 0);
  EXPECT_EQ(error_peek_first(), ec_code(106));
  EXPECT_EQ(error_peek_last(), ec_code(130));

  // d = 1 with Q = G passes; with Q = 2G the check reports INVALID_PRIVATE_KEY.
  ASSERT_EQ(ec_key_set_public_key(key, pt), 1);
  ASSERT_EQ(ec_key_set_private_key(key, one), 1);
  EXPECT_EQ(ec_key_check(key), 1);
  EXPECT_EQ(ec_key_validate(key), 1);
  // Doubles pt in place, so pt becomes 2G. The public point then no longer matches d = 1.
  ec_point_add_jacobian(&p256->mont, &pt->raw, &pt->raw, &pt->raw);
  ASSERT_EQ(ec_key_set_public_key(key, pt), 1);
  error_queue_clear();
  EXPECT_EQ(ec_key_check(key), 0);
  EXPECT_EQ(error_peek_last(), ec_code(113));
  // A null point is refused, and the key is left with no public point.
  EXPECT_EQ(ec_key_set_public_key(key, nullptr), 0);
  EXPECT_FALSE(key->has_public);

  // Reference counting: the key lives until its last reference goes.
  ASSERT_EQ(ec_key_up_ref(key), 1);
  ec_key_free(key);
  EXPECT_EQ(key->group, p256);
  ec_key_free(key);

  // An opaque key cannot be validated.
  static const EcKeyMethod opaque = {nullptr, nullptr, nullptr, nullptr, EC_KEY_METHOD_OPAQUE};
  EcKey held;
  ASSERT_TRUE(ec_key_generate(&held, p256));
  held.key_method = &opaque;
  EXPECT_EQ(ec_key_is_opaque(&held), 1);
  error_queue_clear();
  EXPECT_EQ(ec_key_validate(&held), 0);
  EXPECT_EQ(error_peek_last(), ec_code(132));

  error_queue_clear();
  // A point cannot be created without a group; reason 67.
  EXPECT_EQ(ec_point_new(nullptr), nullptr);
  EXPECT_EQ(error_peek_last(), ec_code(67));
  for (BigNum* b : {one, gx, gy, p, x}) bignum_free(b);
  for (EcPoint* q : {pt, inf, other}) ec_point_free(q);
  error_queue_clear();
}

// Group lookups and queries: ids, short names, sizes, sharing, comparison and a = p - 3.
TEST(EcGroupTest, LookupsAndQueries) {
  // One row of the curve table: the id, the short name, and the field and order sizes.
  struct Row {
    int id;
    const char* short_name;  // nullptr: none
    unsigned field_bits, order_bits;
  } rows[] = {{713, "P-224", 224, 224},
              {415, "P-256", 256, 256},
              {715, "P-384", 384, 384},
              {716, "P-521", 521, 521},
              {714, nullptr, 256, 256}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const EcGroup* g = ec_group_by_curve_id(r.id);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ec_group_get_curve_nid(g), r.id);
    EXPECT_EQ(ec_group_by_curve_id(r.id), g);
    // copy_ref returns the same shared group pointer. release balances that reference.
    EXPECT_EQ(ec_group_copy_ref(g), g);
    ec_group_release(g);
    EXPECT_EQ(ec_group_compare(g, g, nullptr), 0);
    if (r.short_name == nullptr) {
      EXPECT_EQ(ec_curve_short_name(r.id), nullptr);
    } else {
      EXPECT_STREQ(ec_curve_short_name(r.id), r.short_name);
    }
    EXPECT_EQ(ec_group_field_bits(g), r.field_bits);
    EXPECT_EQ(ec_group_order_bits(g), r.order_bits);
    EXPECT_EQ(BN_num_bits(ec_group_order(g)), r.order_bits);
    EXPECT_NE(ec_group_generator(g), nullptr);
    BigNum* p = bignum_new();
    BigNum* a = bignum_new();
    // b is not requested; a null output is passed for it.
    ASSERT_EQ(ec_group_curve_params(g, p, a, nullptr), 1);
    // Id 714 has a = 0. The other curves have a = p - 3, so a + 3 must equal p.
    if (r.id == 714) {
      EXPECT_TRUE(BN_is_zero(a));
    } else {
      ASSERT_EQ(bn_add_word(a, 3), 1);
      EXPECT_EQ(BN_cmp(a, p), 0);
    }
    bignum_free(p);
    bignum_free(a);
  }
  EXPECT_EQ(ec_group_compare(ec_group_p256(), ec_group_p384(), nullptr), 1);
  // Each unknown id gives null with reason 123.
  for (int id : {0, 714 + 1000, 412}) {
    error_queue_clear();
    EXPECT_EQ(ec_group_by_curve_id(id), nullptr);
    EXPECT_EQ(error_peek_last(), ec_code(123));
  }
}

// The encoder: a length query without a buffer, the point at infinity as one octet 0x00 in every
// form, the generator compressed as 03 || x, and the allocating form.
TEST(EcPointTest, EncoderLengthsInfinityAndAllocation) {
  const EcGroup* g = ec_group_p256();
  const struct {
    EcPointForm form;
    size_t len;
  } forms[] = {
      {EcPointForm::kCompressed, 33}, {EcPointForm::kUncompressed, 65}, {EcPointForm::kHybrid, 65}};
  EcJacobian inf{};
  for (const auto& f : forms) {
    // A null buffer is a length query. For P-256 it gives 1 + 32 bytes compressed and 1 + 64 bytes
    // for the other two forms.
    EXPECT_EQ(ec_point_to_octets(g, &g->generator, f.form, nullptr, 0), f.len);
    EXPECT_EQ(ec_point_encoded_len(g, f.form), f.len);
    // Only out[0] starts as 0xAA, so the check below sees the 0x00 that was actually written.
    uint8_t out[65] = {0xAA};
    // Infinity is the single octet 0x00 in every form, both as a length and as output.
    EXPECT_EQ(ec_point_to_octets(g, &inf, f.form, nullptr, 0), 1u);
    EXPECT_EQ(ec_point_to_octets(g, &inf, f.form, out, sizeof(out)), 1u);
    EXPECT_EQ(out[0], 0);
  }
  error_queue_clear();
  uint8_t none[1];
  // A zero-capacity buffer is refused with reason 100, even for the one-byte infinity encoding.
  EXPECT_EQ(ec_point_to_octets(g, &inf, EcPointForm::kUncompressed, none, 0), 0u);
  EXPECT_EQ(error_peek_last(), ec_code(100));
  uint8_t c[33];
  ASSERT_EQ(ec_point_to_octets(g, &g->generator, EcPointForm::kCompressed, c, sizeof(c)), 33u);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(c, c + 33)),
            "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  EcJacobian back;
  // Decompressing 03 || Gx must recover the odd Gy.
  ASSERT_TRUE(ec_point_from_octets(g, &back, c, sizeof(c)));
  uint8_t x[32], y[32];
  ASSERT_TRUE(ec_point_get_affine(g, &back, x, y));
  EXPECT_EQ(to_hex(std::vector<uint8_t>(y, y + 32)),
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  EcKey key;
  const auto gen = p256_generator_octets();
  ASSERT_TRUE(ec_key_set_public_octets(&key, g, gen.data(), gen.size()));
  uint8_t* buf = nullptr;
  // The allocating form returns the length and a buffer that the caller frees with mem_free.
  const size_t len = ec_key_public_to_octets(&key, EcPointForm::kUncompressed, &buf);
  ASSERT_EQ(len, 65u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), gen);
  mem_free(buf);
  EcKey empty;
  // A key with no public point gives length 0.
  EXPECT_EQ(ec_key_public_to_octets(&empty, EcPointForm::kUncompressed, &buf), 0u);
}

TEST(EcKeyTest, PrivateKeyRangeAndCheck) {
  const EcGroup* g = ec_group_p256();
  EcKey key;
  const auto n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  const uint8_t zero[32] = {};
  // Scalars 0 and n are out of range; n - 1 is the largest accepted.
  EXPECT_FALSE(ec_key_set_private_key(&key, g, zero, sizeof(zero)));
  EXPECT_FALSE(ec_key_set_private_key(&key, g, n.data(), n.size()));
  auto n_minus_1 = n;
  // n ends in 0x51, so decrementing the last byte gives n - 1 with no borrow.
  n_minus_1[31]--;
  ASSERT_TRUE(ec_key_set_private_key(&key, g, n_minus_1.data(), n_minus_1.size()));
  // The byte-form setter also derives the public point, so the check passes right after it.
  EXPECT_TRUE(ec_key_check(&key));
  // (n - 1) G = -G: same x as G.
  uint8_t x[32];
  ASSERT_TRUE(ec_point_get_affine(g, &key.pub, x, nullptr));
  // (n - 1)·G = -G, which has the same x as G and the negated y.
  EXPECT_EQ(to_hex(x), "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  // A public point not matching the private scalar fails the check.
  EcKey other;
  ASSERT_TRUE(ec_key_generate(&other, g));
  // The public point is replaced with another key's point, so it no longer matches the scalar.
  key.pub = other.pub;
  EXPECT_FALSE(ec_key_check(&key));
}

TEST(EcdhTest, RefusesShortBuffer) {
  const EcGroup* g = ec_group_p384();
  EcKey a, b;
  ASSERT_TRUE(ec_key_generate(&a, g));
  ASSERT_TRUE(ec_key_generate(&b, g));
  uint8_t out[EC_MAX_BYTES];
  size_t len = 0;
  // A P-384 secret is 48 bytes. A 47-byte buffer is refused and the output length is left at 0.
  EXPECT_FALSE(ecdh_compute_shared(&a, &b.pub, out, 47, &len));
  EXPECT_EQ(len, 0u);
  uint8_t ab[EC_MAX_BYTES], ba[EC_MAX_BYTES];
  ASSERT_TRUE(ecdh_compute_shared(&a, &b.pub, ab, sizeof(ab), &len));
  ASSERT_EQ(len, 48u);
  ASSERT_TRUE(ecdh_compute_shared(&b, &a.pub, ba, sizeof(ba), &len));
  EXPECT_EQ(0, std::memcmp(ab, ba, 48));
}

// A child process forked after the parent drew keys must not draw the parent's next key.
TEST(EcKeyTest, ForkedChildGetsFreshKeys) {
  const EcGroup* g = ec_group_p256();
  EcKey warm;
  // The parent draws a key before forking, so any generator state already exists when the child
  // starts.
  ASSERT_TRUE(ec_key_generate(&warm, g));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    EcKey k;
    uint8_t d[32];
    size_t len = 0;
    // The child writes its scalar to the pipe. Its exit status shows only whether the full 32
    // bytes were written.
    ec_key_generate(&k, g);
    ec_key_private_to_bytes(&k, d, sizeof(d), &len);
    ssize_t w = write(fds[1], d, sizeof(d));
    _exit(w == static_cast<ssize_t>(sizeof(d)) ? 0 : 1);
  }
  EcKey k;
  uint8_t mine[32], child[32];
  size_t len = 0;
  ASSERT_TRUE(ec_key_generate(&k, g));
  ASSERT_TRUE(ec_key_private_to_bytes(&k, mine, sizeof(mine), &len));
  // The parent draws its own next key, then reads the child's. The two must differ.
  ASSERT_EQ(static_cast<ssize_t>(sizeof(child)), read(fds[0], child, sizeof(child)));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(0, std::memcmp(mine, child, sizeof(mine)));
}

}  // namespace
}  // namespace crypto

namespace crypto {
namespace {

// A P-256 key in both private-key forms (written by another implementation).
constexpr char kPkcs8[] =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b02010104200123456789abcdef0123"
    "456789abcdef0123456789abcdef0123456789abcdefa14403420004d8cd12ea5c67f2f8a00c1124893edcfa6754"
    "c4d6cede6be13bdf2295c810a97fa5a89d2d2a360c0ca9a4d6c7c9ed4b28d3e199d6627f2e696d689c310a5b0f48";
constexpr char kEcPrivateKey[] =
    "307702010104200123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefa00a06082a8648"
    "ce3d030107a14403420004d8cd12ea5c67f2f8a00c1124893edcfa6754c4d6cede6be13bdf2295c810a97fa5a89d"
    "2d2a360c0ca9a4d6c7c9ed4b28d3e199d6627f2e696d689c310a5b0f48";

TEST(EcEncodingTest, PrivateKeyFormsRoundTrip) {
  auto pkcs8 = from_hex(kPkcs8);
  auto raw = from_hex(kEcPrivateKey);
  EcKey a, b;
  ASSERT_TRUE(ec_pkcs8_decode(&a, pkcs8.data(), pkcs8.size()));
  ASSERT_TRUE(ec_private_key_decode(&b, raw.data(), raw.size(), nullptr));
  EXPECT_EQ(a.group, ec_group_p256());
  // Both readers must recover the same private scalar.
  EXPECT_EQ(0, std::memcmp(&a.priv, &b.priv, sizeof(a.priv)));
  uint8_t out[200];
  size_t len = 0;
  ASSERT_TRUE(ec_pkcs8_encode(&a, out, sizeof(out), &len));
  // Writing each form back must reproduce the input byte for byte.
  EXPECT_EQ(to_hex({out, len}), kPkcs8);
  ASSERT_TRUE(ec_private_key_encode(&b, out, sizeof(out), &len));
  EXPECT_EQ(to_hex({out, len}), kEcPrivateKey);
  // 100 bytes is less than the PKCS#8 encoding, so the writer refuses.
  EXPECT_FALSE(ec_pkcs8_encode(&a, out, 100, &len));  // too small a buffer

  // The curve parameters may be left out when the caller names the group; a different group is
  // refused. A stated public key that is not the private key's own is refused.
  EcKey c;
  EXPECT_FALSE(ec_private_key_decode(&c, raw.data(), raw.size(), ec_group_p384()));
  auto wrong_pub = raw;
  // Flips the last byte of the stated public point, so it is no longer the private key's own.
  wrong_pub.back() ^= 1;
  EXPECT_FALSE(ec_private_key_decode(&c, wrong_pub.data(), wrong_pub.size(), nullptr));
  auto trailing = raw;
  trailing.push_back(0);
  EXPECT_FALSE(ec_private_key_decode(&c, trailing.data(), trailing.size(), nullptr));
}

// DER built from hex pieces: a tag, the length, the content.
std::string tlv(const char* tag, const std::string& content) {
  const size_t n = content.size() / 2;
  char len[24];
  if (n < 128) {
    std::snprintf(len, sizeof(len), "%02zx", n);
  } else if (n < 256) {
    std::snprintf(len, sizeof(len), "81%02zx", n);
  } else {
    std::snprintf(len, sizeof(len), "82%04zx", n);
  }
  return tag + std::string(len) + content;
}
std::string seq(const std::string& c) { return tlv("30", c); }

const std::string kP256Prime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
const std::string kP256A = "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc";
const std::string kP256B = "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b";
const std::string kP256Gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kP256Gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The order's top bit is set, so a 00 octet keeps the INTEGER positive.
const std::string kP256Order = "00ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kOidEcPublicKey = tlv("06", "2a8648ce3d0201");
const std::string kOidP256 = tlv("06", "2a8648ce3d030107");

// Explicit prime-field ECParameters of P-256, with pieces replaced by a row.
struct Explicit {
  std::string prime = "00" + kP256Prime;
  std::string a = kP256A;
  std::string base = "04" + kP256Gx + kP256Gy;
  std::string cofactor = tlv("02", "01");  // empty: absent
  // Version 1, the prime field (its OID and the prime), the curve (a and b), the base point, the
  // order, and the cofactor when present.
  std::string der() const {
    return seq(tlv("02", "01") + seq(tlv("06", "2a8648ce3d0101") + tlv("02", prime)) +
               seq(tlv("04", a) + tlv("04", kP256B)) + tlv("04", base) + tlv("02", kP256Order) +
               cofactor);
  }
};

// AlgorithmIdentifier with the given parameters, then a BIT STRING with 00 unused bits holding G
// uncompressed.
std::string spki_with(const std::string& params) {
  return seq(seq(kOidEcPublicKey + params) + tlv("03", "0004" + kP256Gx + kP256Gy));
}

// Curve parameters of a SubjectPublicKeyInfo: named, or explicit and equal to a built-in curve.
TEST(EcEncodingTest, ExplicitParametersMatchBuiltInCurves) {
  // Starts from the unchanged P-256 parameters, applies one change, and wraps the result as an
  // SPKI.
  auto with = [](auto change) {
    Explicit e;
    change(e);
    return spki_with(e.der());
  };
  struct Row {
    const char* name;
    std::string spki;
    uint32_t reason;  // 0: decodes as P-256 from explicit parameters
  } rows[] = {
      {"cofactor 01", with([](Explicit&) {}), 0},
      {"no cofactor", with([](Explicit& e) { e.cofactor.clear(); }), 0},
      {"cofactor 02", with([](Explicit& e) { e.cofactor = tlv("02", "02"); }), ec_code(123)},
      {"compressed base", with([](Explicit& e) { e.base = "03" + kP256Gx; }), ec_code(111)},
      {"prime with a redundant 00", with([](Explicit& e) { e.prime = "0000" + kP256Prime; }),
       ec_code(128)},
      {"a = 0", with([](Explicit& e) { e.a = std::string(64, '0'); }), ec_code(123)},
      {"base of odd length", with([](Explicit& e) { e.base += "00"; }), ec_code(128)},
      {"named curve OID one byte short", spki_with(tlv("06", "2a8648ce3d0301")), ec_code(123)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto der = from_hex(row.spki);
    EcKey key;
    error_queue_clear();
    const int ok = ec_pub_decode_spki(&key, der.data(), der.size());
    if (row.reason == 0) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(key.group, ec_group_p256());
      // A key decoded from explicit parameters is marked as such, even though its group is the
      // built-in P-256.
      EXPECT_EQ(key.from_explicit_params, 1);
      // Written again, the key names its curve.
      uint8_t out[100];
      size_t len = 0;
      ASSERT_TRUE(ec_pub_encode_spki(&key, out, sizeof(out), &len));
      // Written back, the key uses the named-curve OID instead of explicit parameters.
      EXPECT_EQ(to_hex({out, len}), spki_with(kOidP256));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error_peek_last(), row.reason);
    }
  }
  // The named form sets no explicit-parameters mark.
  const auto named = from_hex(spki_with(kOidP256));
  EcKey key;
  ASSERT_TRUE(ec_pub_decode_spki(&key, named.data(), named.size()));
  EXPECT_EQ(key.from_explicit_params, 0);
}

// ECPrivateKey and PKCS#8 readers: what each refuses, and that a key read is written back in the
// same shape (no [1] when there was none, a compressed [1] stays compressed).
TEST(EcEncodingTest, PrivateKeyReadersAndShapeKeepingWriter) {
  // d = 1: the public point is G.
  const std::string d = "0000000000000000000000000000000000000000000000000000000000000001";
  const std::string g = "04" + kP256Gx + kP256Gy;
  // Builds ECPrivateKey: the version INTEGER, the scalar OCTET STRING, then the optional [0] and
  // [1] fields.
  auto ecpriv = [](const std::string& version, const std::string& scalar, const std::string& rest) {
    return seq(tlv("02", version) + tlv("04", scalar) + rest);
  };
  const std::string params0 = tlv("a0", kOidP256);
  // [1] holds a BIT STRING with 00 unused bits and G uncompressed; pub1c holds G compressed.
  const std::string pub1 = tlv("a1", tlv("03", "00" + g));
  const std::string pub1c = tlv("a1", tlv("03", "0003" + kP256Gx));
  struct Row {
    const char* name;
    std::string der;
    const EcGroup* (*group)();
    uint32_t reason;      // 0: accepted
    // Empty means the input itself must come back. A row gives other bytes only where the writer
    // normalises them.
    std::string written;  // accepted: what ec_private_key_encode writes back ("" = the input)
  } rows[] = {
      {"without [1]", ecpriv("01", d, params0), nullptr, 0, ""},
      {"compressed [1]", ecpriv("01", d, params0 + pub1c), nullptr, 0, ""},
      {"31 private octets", ecpriv("01", d.substr(2), params0 + pub1), nullptr, 0,
       ecpriv("01", d, params0 + pub1)},
      {"version 0", ecpriv("00", d, params0), nullptr, ec_code(128), ""},
      {"version 2", ecpriv("02", d, params0), nullptr, ec_code(128), ""},
      {"[0] P-384 read as P-256",
       ecpriv("01", "00" + d.substr(0, 30) + d, tlv("a0", tlv("06", "2b81040022"))), ec_group_p256,
       ec_code(130), ""},
      {"no curve at all", ecpriv("01", d, ""), nullptr, ec_code(114), ""},
      {"[1] with unused bits 01", ecpriv("01", d, params0 + tlv("a1", tlv("03", "01" + g))),
       nullptr, ec_code(128), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto der = from_hex(row.der);
    EcKey key;
    error_queue_clear();
    const int ok =
        ec_private_key_decode(&key, der.data(), der.size(), row.group ? row.group() : nullptr);
    if (row.reason != 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error_peek_last(), row.reason);
      continue;
    }
    ASSERT_TRUE(ok);
    uint8_t out[200];
    size_t len = 0;
    ASSERT_TRUE(ec_private_key_encode(&key, out, sizeof(out), &len));
    EXPECT_EQ(to_hex({out, len}), row.written.empty() ? row.der : row.written);
  }

  // PKCS#8: after the key only the [0] attributes may follow; an EC key takes no [1] field.
  const std::string inner = ecpriv("01", d, pub1);
  const std::string alg = seq(kOidEcPublicKey + kOidP256);
  struct P8Row {
    const char* name;
    std::string der;
    bool ok;
  } p8[] = {
      {"version 0", seq(tlv("02", "00") + alg + tlv("04", inner)), true},
      {"version 1 without a public key", seq(tlv("02", "01") + alg + tlv("04", inner)), true},
      {"attributes", seq(tlv("02", "00") + alg + tlv("04", inner) + tlv("a0", "")), true},
      {"explicit parameters",
       seq(tlv("02", "00") + seq(kOidEcPublicKey + Explicit{}.der()) + tlv("04", inner)), true},
      {"an INTEGER after the key", seq(tlv("02", "00") + alg + tlv("04", inner) + tlv("02", "05")),
       false},
      {"version 1 with a public key",
       seq(tlv("02", "01") + alg + tlv("04", inner) + tlv("81", "00" + g)), false},
      {"version 2", seq(tlv("02", "02") + alg + tlv("04", inner)), false},
  };
  for (const P8Row& row : p8) {
    SCOPED_TRACE(row.name);
    const auto der = from_hex(row.der);
    EcKey key;
    error_queue_clear();
    EXPECT_EQ(ec_pkcs8_decode(&key, der.data(), der.size()), row.ok ? 1 : 0);
    if (!row.ok) {
      // Each refused PKCS#8 row reports reason 128.
      EXPECT_EQ(error_peek_last(), ec_code(128));
    }
  }
}

}  // namespace
}  // namespace crypto

namespace crypto {
namespace {

// P-224 (p = 1 mod 4: compressed points through Tonelli-Shanks) and secp256k1 (a = 0) on the
// generic method, against values computed with another implementation.
struct ExtraCurve {
  const char* name;
  const EcGroup* (*group)();
  // Hex for the generator's x, a private scalar, the peer point uncompressed and compressed, the
  // shared secret, a digest, and the r and s of a signature by the peer.
  const char *gx, *d1, *pub2, *pub2c, *shared, *digest, *r, *s;
};

TEST(EcExtraCurves, KnownAnswers) {
  const ExtraCurve curves[] = {
      {"P-224", ec_group_p224, "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
       "1234567890abcdef1234567890abcdef1234567890abcdef12345678",
       "04f229d99f6d0187ca3e56694bcbd0f79aede2c2e143734b067669a487068e83f016ec007c2120668e781a6d"
       "3ecc7a803120451d4c44573628",
       "02f229d99f6d0187ca3e56694bcbd0f79aede2c2e143734b067669a487",
       "ac4eb1fc4f4b00d5f2de117f84948f8fa21473ad2f1d215b40e574cc",
       "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
       "a1c0d4f257b1d7bbe6c07fe8dc8a60c6e59aa2d4e5a25084f79d8aee",
       "b82dc4a002b904a44dc75e7d0ff3010eed228fa3cb622adca9ce18e3"},
      {"secp256k1", ec_group_secp256k1,
       "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
       "1234567890abcdef1234567890abcdef1234567890abcdef12345678",
       "04a8cfcbd8e5900c1f1b05790cbd2cd383d00c5863d02e6de983b5e5cee46b43304191012f9b6617c0908bf0"
       "a8a550f45416600c11c544099d23529376ab1bfa65",
       "03a8cfcbd8e5900c1f1b05790cbd2cd383d00c5863d02e6de983b5e5cee46b4330",
       "354918edeb917ce29e5627f7e48c3a1fdd1e8c49e06f71dcc98c5a9d9e374d97",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "137fba386e0b45260b64d1e6b5b374873dc926bf15fb8ae6d1f9a47fe0da1eaa",
       "bcd84788b2e8dcc556e3cda0338019eb7447e3664d8fe5b9165433a6e9ecc109"},
  };
  for (const ExtraCurve& c : curves) {
    SCOPED_TRACE(c.name);
    const EcGroup* g = c.group();
    ASSERT_NE(g, nullptr);
    // A group must be found again by the curve name it carries.
    EXPECT_EQ(ec_group_by_nid(g->curve_name), g);
    uint8_t x[EC_MAX_BYTES];
    ASSERT_TRUE(ec_point_get_affine(g, &g->generator, x, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(x, x + g->field_bytes), from_hex(c.gx));

    // The compressed peer decodes to the uncompressed one; ECDH gives the known secret.
    const auto pub2 = from_hex(c.pub2), pub2c = from_hex(c.pub2c);
    EcKey peer, peer_c;
    ASSERT_TRUE(ec_key_set_public_octets(&peer, g, pub2.data(), pub2.size()));
    ASSERT_TRUE(ec_key_set_public_octets(&peer_c, g, pub2c.data(), pub2c.size()));
    uint8_t enc[1 + 2 * EC_MAX_BYTES];
    size_t enc_len =
        ec_point_to_octets(g, &peer_c.pub, EcPointForm::kUncompressed, enc, sizeof(enc));
    // Decompressing the peer point and encoding it uncompressed must give the same bytes as the
    // given uncompressed form.
    EXPECT_EQ(std::vector<uint8_t>(enc, enc + enc_len), pub2);
    auto bad = pub2c;
    bad.back() ^= 1;  // most x values have no point on the curve; this one must fail or differ
    EcKey other;
    if (ec_key_set_public_octets(&other, g, bad.data(), bad.size())) {
      enc_len = ec_point_to_octets(g, &other.pub, EcPointForm::kUncompressed, enc, sizeof(enc));
      EXPECT_NE(std::vector<uint8_t>(enc, enc + enc_len), pub2);
    }
    const auto d1 = from_hex(c.d1);
    EcKey key;
    ASSERT_TRUE(ec_key_set_private_key(&key, g, d1.data(), d1.size()));
    uint8_t shared[EC_MAX_BYTES];
    size_t shared_len = 0;
    ASSERT_TRUE(ecdh_compute_shared(&key, &peer.pub, shared, sizeof(shared), &shared_len));
    EXPECT_EQ(std::vector<uint8_t>(shared, shared + shared_len), from_hex(c.shared));

    // The other implementation's signature verifies; ours round-trips and survives DER.
    const auto digest = from_hex(c.digest), r = from_hex(c.r), s = from_hex(c.s);
    // r and s are right-aligned into fixed-width fields of order_bytes each. Any shorter value
    // keeps its leading zeros.
    EcdsaSignature sig{};
    sig.len = g->order_bytes;
    std::memcpy(sig.r + sig.len - r.size(), r.data(), r.size());
    std::memcpy(sig.s + sig.len - s.size(), s.data(), s.size());
    EXPECT_TRUE(ecdsa_verify_digest(&peer, digest.data(), digest.size(), &sig));
    // Flipping the last bit of s must make the peer's signature fail.
    sig.s[sig.len - 1] ^= 1;
    EXPECT_FALSE(ecdsa_verify_digest(&peer, digest.data(), digest.size(), &sig));
    // A signature made here must verify, and its DER form must fit the curve's bound.
    ASSERT_TRUE(ecdsa_sign_digest(&key, digest.data(), digest.size(), &sig));
    EXPECT_TRUE(ecdsa_verify_digest(&key, digest.data(), digest.size(), &sig));
    uint8_t der[160];
    size_t der_len = 0;
    ASSERT_TRUE(ecdsa_sig_to_der(g, &sig, der, sizeof(der), &der_len));
    EXPECT_LE(der_len, ecdsa_max_der_size(g));
    EcKey fresh;
    // Key generation on the curve yields a key that passes the check.
    ASSERT_TRUE(ec_key_generate(&fresh, g));
    EXPECT_TRUE(ec_key_check(&fresh));
  }
}

}  // namespace
}  // namespace crypto

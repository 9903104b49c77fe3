// The symmetric half of the programming interface: known answers, the key-length rules and the
// process-ending limits.

#include "crypto/api/symmetric.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/api/der.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto::api {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testvec::from_hex;
using testvec::to_hex;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ApiSymmetric, DigestsAndHmacKnownAnswers) {
  EXPECT_EQ(to_hex(digest(DigestAlg::kSha256, text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_STREQ(digest_alg_name(kSha3_256), "SHA3_256");
  EXPECT_EQ(digest_output_len(DigestAlg::kSha384), 48u);
  // The one-shot forms without allocation: FIPS 180 "abc" answers; a buffer of another length
  // is refused and zeroed.
  EXPECT_EQ(to_hex(sha256(text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha1(text("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Bytes d384(48, 0xCC), d_short(47, 0xCC);
  ASSERT_TRUE(digest_into(DigestAlg::kSha384, text("abc"), d384).has_value());
  EXPECT_EQ(
      to_hex(d384),
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
      "34c825a7");
  EXPECT_FALSE(digest_into(DigestAlg::kSha384, text("abc"), d_short).has_value());
  EXPECT_EQ(d_short, Bytes(47, 0));
  // Every identifier has its name, length and method in the one table.
  const std::pair<DigestAlg, std::pair<const char*, std::size_t>> named[] = {
      {DigestAlg::kSha1, {"SHA1", 20}},     {DigestAlg::kSha224, {"SHA224", 28}},
      {DigestAlg::kSha256, {"SHA256", 32}}, {DigestAlg::kSha384, {"SHA384", 48}},
      {DigestAlg::kSha512, {"SHA512", 64}}, {kSha512_256, {"SHA512_256", 32}},
      {kSha3_256, {"SHA3_256", 32}},        {kSha3_384, {"SHA3_384", 48}},
      {kSha3_512, {"SHA3_512", 64}}};
  for (const auto& [alg, want] : named) {
    EXPECT_STREQ(digest_alg_name(alg), want.first);
    EXPECT_EQ(digest_output_len(alg), want.second) << want.first;
    EXPECT_EQ(digest(alg, text("abc")).size(), want.second) << want.first;
  }
  // A copied context runs on independently.
  DigestContext ctx(DigestAlg::kSha256);
  ctx.update(text("a"));
  DigestContext copy(ctx);
  ctx.update(text("bc"));
  copy.update(text("bc"));
  EXPECT_EQ(ctx.finish(), copy.finish());
  // RFC 4231 test case 2; a second message with the same key gives a fresh MAC.
  auto key = HmacKey::create(DigestAlg::kSha256, text("Jefe"));
  ASSERT_TRUE(key.has_value());
  const Bytes msg = text("what do ya want for nothing?");
  const std::string want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(to_hex(key->sign(msg)), want);
  EXPECT_EQ(to_hex(key->sign(msg)), want);
  HmacKey clone(*key);
  EXPECT_TRUE(clone.verify(msg, from_hex(want)));
  Bytes bad = from_hex(want);
  bad[0] ^= 1;
  EXPECT_FALSE(clone.verify(msg, bad));
  // The one-shot form into a caller's buffer gives the same MAC; a buffer of another length is
  // refused and zeroed.
  Bytes mac(32, 0xCC);
  ASSERT_TRUE(hmac_sign_into(DigestAlg::kSha256, text("Jefe"), msg, mac).has_value());
  EXPECT_EQ(to_hex(mac), want);
  Bytes short_mac(31, 0xCC);
  EXPECT_FALSE(hmac_sign_into(DigestAlg::kSha256, text("Jefe"), msg, short_mac).has_value());
  EXPECT_EQ(short_mac, Bytes(31, 0));
  // Fed in pieces from a key that has already signed, and copied half way: the same MAC.
  HmacContext running(*key);
  running.update(Bytes(msg.begin(), msg.begin() + 10));
  HmacContext half(running);
  running.update(Bytes(msg.begin() + 10, msg.end()));
  half.update(Bytes(msg.begin() + 10, msg.end()));
  Bytes m1(32), m2(32);
  ASSERT_TRUE(running.finish(m1).has_value());
  ASSERT_TRUE(half.finish(m2).has_value());
  EXPECT_EQ(to_hex(m1), want);
  EXPECT_EQ(m2, m1);
  EXPECT_EQ(digest_block_len(DigestAlg::kSha256), 64u);
  EXPECT_EQ(digest_block_len(DigestAlg::kSha512), 128u);
}

// The DER reader: elements taken by tag, strictly; a refused read leaves the reader as it was.
TEST(ApiDer, ReadsStrictlyAndLeavesARefusedReadUndone) {
  // SEQUENCE { INTEGER 5, OCTET STRING "ab", [0] { NULL } }
  const Bytes seq_der = from_hex("300b02010504026162a0020500");
  DerReader top(seq_der), seq;
  ASSERT_TRUE(top.read(DerReader::kSequence, seq));
  EXPECT_TRUE(top.empty());
  EXPECT_TRUE(seq.next_is(DerReader::kInteger));
  std::uint64_t v = 0;
  ASSERT_TRUE(seq.read_uint64(v));
  EXPECT_EQ(v, 5u);
  DerReader octets, ctx, null_value;
  EXPECT_FALSE(seq.read(DerReader::kInteger, octets));  // an OCTET STRING comes next
  ASSERT_TRUE(seq.read(DerReader::kOctetString, octets));
  EXPECT_TRUE(octets.equals(text("ab")));
  bool present = true;
  ASSERT_TRUE(seq.read_optional(DerReader::kContextSpecific | 1, ctx, present));
  EXPECT_FALSE(present);
  ASSERT_TRUE(
      seq.read_optional(DerReader::kContextSpecific | DerReader::kConstructed | 0, ctx, present));
  EXPECT_TRUE(present);
  ASSERT_TRUE(ctx.read(DerReader::kNull, null_value));
  EXPECT_TRUE(null_value.empty());
  EXPECT_TRUE(seq.empty());

  struct Case {
    const char* hex;
    const char* why;
  };
  const Case refused[] = {
      {"30810100", "a length in the long form that fits the short one"},
      {"3004020105", "a length past the end"},
      {"0201ff", "a negative INTEGER"},
      {"02020005", "an INTEGER with a needless leading zero"},
      {"0209010000000000000000", "an INTEGER past 64 bits"},
  };
  for (const Case& c : refused) {
    const Bytes bytes = from_hex(c.hex);
    DerReader r(bytes), out;
    std::uint64_t n = 0;
    const bool ok = bytes[0] == 0x30 ? r.read(DerReader::kSequence, out) : r.read_uint64(n);
    EXPECT_FALSE(ok) << c.why;
    EXPECT_EQ(r.size(), bytes.size()) << c.why;
  }
}

TEST(ApiSymmetric, KeyDerivation) {
  // RFC 5869 test case 1.
  const Bytes ikm(22, 0x0b), salt = from_hex("000102030405060708090a0b0c"),
                             info = from_hex("f0f1f2f3f4f5f6f7f8f9");
  // The pseudorandom key itself, for callers that hand it on; a buffer of another length fails.
  Bytes prk_bytes(32);
  ASSERT_TRUE(hkdf_extract_into(DigestAlg::kSha256, salt, ikm, prk_bytes).has_value());
  EXPECT_EQ(to_hex(prk_bytes), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  Bytes long_prk(48, 0xCC);
  EXPECT_FALSE(hkdf_extract_into(DigestAlg::kSha256, salt, ikm, long_prk).has_value());
  EXPECT_EQ(long_prk, Bytes(48, 0));
  auto prk = Prk::extract(DigestAlg::kSha256, salt, ikm);
  ASSERT_TRUE(prk.has_value());
  Bytes okm(42);
  const std::span<const std::uint8_t> pieces[] = {std::span(info).first(4),
                                                  std::span(info).subspan(4)};
  ASSERT_TRUE(prk->expand(pieces, okm).has_value());
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Expand-only from the extracted key gives the same output.
  const Bytes raw = from_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  Prk direct = Prk::new_less_safe(DigestAlg::kSha256, raw);
  Bytes okm2(42);
  ASSERT_TRUE(direct.expand(pieces, okm2).has_value());
  EXPECT_EQ(okm, okm2);
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(direct.expand(pieces, too_long).has_value());
  (void)Prk::new_less_safe(DigestAlg::kSha256, Bytes(64, 1));
  EXPECT_DEATH((void)Prk::new_less_safe(DigestAlg::kSha256, Bytes(65, 1)),
               "Prk length limit exceeded.");

  EXPECT_FALSE(tls12_prf(DigestAlg::kSha256, text("s"), text("l"), text("a"), text("b"), 0));
  auto out = tls12_prf(DigestAlg::kSha256, text("secret"), text("label"), text("seed"), {}, 100);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 100u);
  EXPECT_EQ(*out, *tls12_prf(DigestAlg::kSha256, text("secret"), text("label"), text("se"),
                             text("ed"), 100));
}

TEST(ApiSymmetric, AeadKeysAndRecordKeys) {
  EXPECT_FALSE(AeadKey::create(AeadKey::Alg::kAes128Gcm, Bytes(32, 1)).has_value());
  EXPECT_FALSE(AeadKey::create(AeadKey::Alg::kChaCha20Poly1305, Bytes(16, 1)).has_value());
  const std::uint8_t nonce[12] = {1, 2, 3};
  const Bytes ad = text("header"), plain = text("a message of some length");
  for (auto alg :
       {AeadKey::Alg::kAes128Gcm, AeadKey::Alg::kAes256Gcm, AeadKey::Alg::kChaCha20Poly1305}) {
    auto key = AeadKey::create(alg, Bytes(alg == AeadKey::Alg::kAes128Gcm ? 16 : 32, 7));
    ASSERT_TRUE(key.has_value());
    Bytes buf = plain;
    auto tag = key->seal_in_place(nonce, ad, buf);
    ASSERT_TRUE(tag.has_value());
    EXPECT_NE(buf, plain);
    Bytes copy = buf;
    ASSERT_TRUE(key->open_in_place(nonce, ad, copy, *tag).has_value());
    EXPECT_EQ(copy, plain);
    Bytes forged = buf;
    forged[3] ^= 1;
    EXPECT_FALSE(key->open_in_place(nonce, ad, forged, *tag).has_value());
    EXPECT_EQ(forged, Bytes(forged.size(), 0));  // nothing of the forgery is left
  }
  using TV = AeadKey::TlsVersion;
  using Dir = AeadKey::Direction;
  EXPECT_FALSE(AeadKey::tls_record(AeadKey::Alg::kAes256Gcm, TV::kTls13, Dir::kSeal, Bytes(16, 1)));
  EXPECT_FALSE(
      AeadKey::tls_record(AeadKey::Alg::kChaCha20Poly1305, TV::kTls13, Dir::kSeal, Bytes(32, 1)));
  auto seal = AeadKey::tls_record(AeadKey::Alg::kAes128Gcm, TV::kTls13, Dir::kSeal, Bytes(16, 1));
  auto open = AeadKey::tls_record(AeadKey::Alg::kAes128Gcm, TV::kTls13, Dir::kOpen, Bytes(16, 1));
  ASSERT_TRUE(seal.has_value());
  ASSERT_TRUE(open.has_value());
  Bytes rec = plain;
  auto tag = seal->seal_in_place(nonce, ad, rec);
  ASSERT_TRUE(tag.has_value());
  ASSERT_TRUE(open->open_in_place(nonce, ad, rec, *tag).has_value());
  EXPECT_EQ(rec, plain);
}

TEST(ApiSymmetric, AesCbcBothWays) {
  // SP 800-38A F.2.1 / F.2.2 (CBC-AES128), the first two blocks.
  const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv_bytes = from_hex("000102030405060708090a0b0c0d0e0f");
  const std::span<const std::uint8_t, 16> iv(iv_bytes.data(), 16);
  const Bytes plain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes out(32);
  ASSERT_TRUE(aes_cbc_encrypt(key, iv, plain, out).has_value());
  EXPECT_EQ(to_hex(out), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  ASSERT_TRUE(aes_cbc_decrypt(key, iv, out, out).has_value());  // in place
  EXPECT_EQ(out, plain);
  // Part blocks, other key lengths and a short output are refused.
  Bytes odd(15);
  EXPECT_FALSE(aes_cbc_encrypt(key, iv, Bytes(15), odd).has_value());
  EXPECT_FALSE(aes_cbc_encrypt(Bytes(20), iv, plain, out).has_value());
  Bytes short_out(16);
  EXPECT_FALSE(aes_cbc_encrypt(key, iv, plain, short_out).has_value());
}

TEST(ApiSymmetric, AesBlockKeys) {
  EXPECT_FALSE(AesBlockKey::create(Bytes(24, 1)).has_value());  // AES-192 is not offered
  auto key = AesBlockKey::create(from_hex("000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(key.has_value());
  Bytes block = from_hex("00112233445566778899aabbccddeeff");
  key->encrypt_block(std::span<std::uint8_t, 16>(block.data(), 16));
  EXPECT_EQ(to_hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");  // FIPS-197 C.1
}

}  // namespace
}  // namespace crypto::api

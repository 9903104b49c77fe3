// RSA against the Wycheproof files: PKCS #1 v1.5 and PSS signatures (with and without parameters
// in the key), OAEP and PKCS #1 v1.5 decryption, under every private-operation dispatch path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/core/cpu.h"
#include "crypto/core/err.h"
#include "crypto/digest/digest.h"
#include "crypto/rsa/rsa.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::Result;
using testvec::WycheproofGroup;
using testvec::WycheproofTest;

// Maps the group's hash name to a digest method; any name not listed gives nullptr.
const DigestMethod* digest_named(const std::string& name) {
  if (name == "SHA-1") return md_sha1();
  if (name == "SHA-224") return md_sha224();
  if (name == "SHA-256") return md_sha256();
  if (name == "SHA-384") return md_sha384();
  if (name == "SHA-512") return md_sha512();
  if (name == "SHA-512/224") return md_sha512_224();
  if (name == "SHA-512/256") return md_sha512_256();
  return nullptr;
}

// Hashes the whole message in one call into a buffer of the digest's md_size; the length written
// to n is not compared, so the vector always keeps md_size bytes.
std::vector<uint8_t> hash(const DigestMethod* md, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(md->md_size);
  unsigned n = 0;
  EXPECT_EQ(digest_oneshot(msg.data(), msg.size(), out.data(), &n, md), 1);
  return out;
}

// Counts the verdicts a runner checked: a runner whose file yields no case of a verdict it
// expects has tested nothing of that verdict, and fails.
struct VerdictCount {
  size_t valid = 0;
  size_t invalid = 0;
  // Only kValid and kInvalid are counted; kAcceptable cases leave both counters unchanged, so a
  // file made only of acceptable cases fails expect_both.
  void add(Result r) {
    if (r == Result::kValid) valid++;
    if (r == Result::kInvalid) invalid++;
  }
  void expect_both() const {
    EXPECT_GT(valid, 0u) << "no valid case ran";
    EXPECT_GT(invalid, 0u) << "no invalid case ran";
  }
};

// Frees the decoded key when the case's lambda returns, including the early return that a failed
// ASSERT inside the lambda causes.
struct KeyHolder {
  RsaKey* key = nullptr;
  ~KeyHolder() { rsa_free(key); }
};

// Private-operation paths: IFMA dual exponentiation, AVX2 1024-bit, and the generic kernels.
struct DispatchMask {
  const char* name;
  uint32_t w2;
};
// Each entry's w2 is handed to ScopedCpuMaskForTest as its third word; "all" passes 0, and each
// later entry sets every bit of the entry before it plus more.
constexpr DispatchMask kMasks[] = {
    {"all", 0},
    {"no-ifma", 1u << 21},
    {"avx2-1024", (1u << 21) | (1u << 19) | (1u << 8) | (1u << 3)},
    {"baseline", (1u << 21) | (1u << 19) | (1u << 8) | (1u << 3) | (1u << 5)},
};

// Runs every case of a PKCS #1 v1.5 signature file: each case decodes the group's public key,
// hashes the case's message with the group's digest and verifies the signature over that digest.
void run_pkcs1_signature_file(const char* name) {
  auto file = testvec::load_wycheproof(name);
  VerdictCount count;
  testvec::for_each_wycheproof_case(file, [&](const WycheproofGroup& g, const WycheproofTest& t) {
    int type = 0;
    auto der = g.hex("publicKeyDer");
    KeyHolder k{rsa_spki_decode(der.data(), der.size(), &type)};
    // A failed ASSERT in the lambda ends only this case; the remaining cases still run.
    ASSERT_NE(k.key, nullptr);
    const DigestMethod* md = digest_named(g.str("sha"));
    ASSERT_NE(md, nullptr);
    auto digest = hash(md, t.hex("msg"));
    auto sig = t.hex("sig");
    int ok = rsa_verify_pkcs1(md->id, digest.data(), digest.size(), sig.data(), sig.size(), k.key);
    // Cleared after every verification so errors left by a rejected signature do not reach the
    // next case.
    error_queue_clear();
    count.add(t.result);
    // Acceptable cases make no demand on ok, so either outcome passes for them.
    if (t.result == Result::kValid) {
      EXPECT_EQ(ok, 1);
    }
    if (t.result == Result::kInvalid) {
      EXPECT_EQ(ok, 0);
    }
  });
  count.expect_both();
}

TEST(RsaWycheproof, Pkcs1Signatures2048) {
  run_pkcs1_signature_file("rsa_signature_2048_sha256_test.json");
}
TEST(RsaWycheproof, Pkcs1Signatures3072) {
  run_pkcs1_signature_file("rsa_signature_3072_sha384_test.json");
}
TEST(RsaWycheproof, Pkcs1Signatures4096) {
  run_pkcs1_signature_file("rsa_signature_4096_sha512_test.json");
}

// With params_in_key the digest, MGF1 digest and salt length used for verification are the ones
// read from the key, and the group's fields only serve to check them.
void run_pss_file(const char* name, bool params_in_key) {
  auto file = testvec::load_wycheproof(name);
  VerdictCount count;
  testvec::for_each_wycheproof_case(file, [&](const WycheproofGroup& g, const WycheproofTest& t) {
    int type = 0;
    auto der = g.hex("publicKeyDer");
    KeyHolder k{rsa_spki_decode(der.data(), der.size(), &type)};
    ASSERT_NE(k.key, nullptr);
    const DigestMethod* md = digest_named(g.str("sha"));
    const DigestMethod* mgf1 = digest_named(g.str("mgfSha"));
    // sLen is read as long long and narrowed to int, the type that both the params getter and the
    // verifier take.
    int salt = static_cast<int>(g.integer("sLen"));
    if (params_in_key) {
      // The restriction comes from the key's own parameters, not from the group's fields.
      ASSERT_EQ(type, PKEY_RSA_PSS);
      ASSERT_NE(k.key->pss_params, nullptr);
      // Overwrites md, mgf1 and salt with the key's own values.
      ASSERT_EQ(rsa_pss_params_get_digests(k.key->pss_params, &md, &mgf1, &salt), 1);
      EXPECT_EQ(md, digest_named(g.str("sha")));
      EXPECT_EQ(mgf1, digest_named(g.str("mgfSha")));
      EXPECT_EQ(salt, g.integer("sLen"));
    } else {
      // Without parameters in the key the decoder is expected to report a plain RSA key type.
      EXPECT_EQ(type, PKEY_RSA);
    }
    auto digest = hash(md, t.hex("msg"));
    auto sig = t.hex("sig");
    int ok = rsa_verify_pss_mgf1(k.key, digest.data(), digest.size(), md, mgf1, salt, sig.data(),
                                 sig.size());
    error_queue_clear();
    count.add(t.result);
    if (t.result == Result::kValid) {
      EXPECT_EQ(ok, 1);
    }
    if (t.result == Result::kInvalid) {
      EXPECT_EQ(ok, 0);
    }
  });
  count.expect_both();
}

TEST(RsaWycheproof, Pss) { run_pss_file("rsa_pss_2048_sha256_mgf1_32_test.json", false); }
TEST(RsaWycheproof, PssWithKeyParameters) {
  run_pss_file("rsa_pss_2048_sha256_mgf1_32_params_test.json", true);
}

// Decryption runs in two steps: a raw RSA private operation with no padding, then OAEP decoding of
// that raw result with the case's label.
TEST(RsaWycheproof, OaepDecrypt) {
  // The file is loaded once and replayed under each dispatch mask.
  auto file = testvec::load_wycheproof("rsa_oaep_2048_sha256_mgf1sha256_test.json");
  for (const DispatchMask& mask : kMasks) {
    // The mask object lives for one pass of the loop, so every case of that pass runs under the
    // same mask entry.
    ScopedCpuMaskForTest scoped(0, 0, mask.w2, 0);
    SCOPED_TRACE(mask.name);
    // Counted afresh per mask, so each dispatch path must see both valid and invalid cases.
    VerdictCount count;
    testvec::for_each_wycheproof_case(file, [&](const WycheproofGroup& g, const WycheproofTest& t) {
      int type = 0;
      auto der = g.hex("privateKeyPkcs8");
      KeyHolder k{rsa_pkcs8_decode(der.data(), der.size(), &type)};
      ASSERT_NE(k.key, nullptr);
      const DigestMethod* md = digest_named(g.str("sha"));
      const DigestMethod* mgf1 = digest_named(g.str("mgfSha"));
      // Both buffers are modulus-sized, e.g. 256 bytes for a 2048-bit key, which bounds both the
      // raw result and the decoded message.
      const size_t n = rsa_modulus_size(k.key);
      auto ct = t.hex("ct");
      auto label = t.hex("label");
      std::vector<uint8_t> raw(n), out(n);
      size_t raw_len = 0, out_len = 0;
      // The && skips the decoder after a failed private operation, leaving ok at 0.
      int ok = rsa_decrypt_with_padding(k.key, &raw_len, raw.data(), n, ct.data(), ct.size(),
                                        RSA_NO_PADDING) &&
               rsa_oaep_decode(out.data(), &out_len, n, raw.data(), raw_len, label.data(),
                               label.size(), md, mgf1);
      error_queue_clear();
      count.add(t.result);
      if (t.result == Result::kValid) {
        // ASSERT ends the case on failure, so out_len is only used after a successful decode.
        ASSERT_EQ(ok, 1);
        // Trims the buffer to the decoded message length before comparing it with msg.
        out.resize(out_len);
        EXPECT_EQ(out, t.hex("msg"));
      } else if (t.result == Result::kInvalid) {
        EXPECT_EQ(ok, 0);
      }
    });
    count.expect_both();
  }
}

// Same per-mask loop as OaepDecrypt, but a single call performs the private operation together
// with PKCS #1 v1.5 unpadding.
TEST(RsaWycheproof, Pkcs1Decrypt) {
  auto file = testvec::load_wycheproof("rsa_pkcs1_2048_test.json");
  for (const DispatchMask& mask : kMasks) {
    ScopedCpuMaskForTest scoped(0, 0, mask.w2, 0);
    SCOPED_TRACE(mask.name);
    VerdictCount count;
    testvec::for_each_wycheproof_case(file, [&](const WycheproofGroup& g, const WycheproofTest& t) {
      int type = 0;
      auto der = g.hex("privateKeyPkcs8");
      KeyHolder k{rsa_pkcs8_decode(der.data(), der.size(), &type)};
      ASSERT_NE(k.key, nullptr);
      const size_t n = rsa_modulus_size(k.key);
      auto ct = t.hex("ct");
      std::vector<uint8_t> out(n);
      size_t out_len = 0;
      int ok = rsa_decrypt_with_padding(k.key, &out_len, out.data(), n, ct.data(), ct.size(),
                                        RSA_PKCS1_PADDING);
      error_queue_clear();
      count.add(t.result);
      if (t.result == Result::kValid) {
        ASSERT_EQ(ok, 1);
        out.resize(out_len);
        EXPECT_EQ(out, t.hex("msg"));
      } else if (t.result == Result::kInvalid) {
        EXPECT_EQ(ok, 0);
      }
    });
    count.expect_both();
  }
}

}  // namespace
}  // namespace crypto

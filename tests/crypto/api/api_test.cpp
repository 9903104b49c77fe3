// The programming interface's RSA half, random fill and status, against the Wycheproof files.

#include <gtest/gtest.h>

#include <vector>

#include "crypto/api/api.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/mem.h"
#include "crypto/evp/evp.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto::api {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Api, RandomAndStatus) {
  Bytes empty;
  EXPECT_TRUE(rand_fill(empty).has_value());
  Bytes a(32, 0), b(32, 0);
  ASSERT_TRUE(rand_fill(a).has_value());
  ASSERT_TRUE(rand_fill(b).has_value());
  EXPECT_NE(a, b);
  auto status = fips_mode_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "FIPS mode not enabled!");
}

TEST(Api, Pkcs1VerificationWithParameterSets) {
  struct File {
    const char* name;
    const RsaParameters* params;
  } files[] = {{"rsa_signature_2048_sha256_test.json", &RSA_PKCS1_2048_8192_SHA256},
               {"rsa_signature_3072_sha384_test.json", &RSA_PKCS1_3072_8192_SHA384},
               {"rsa_signature_4096_sha512_test.json", &RSA_PKCS1_2048_8192_SHA512}};
  for (const File& f : files) {
    auto file = testvec::load_wycheproof(f.name);
    testvec::for_each_wycheproof_case(
        file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
          // Both key forms: RSAPublicKey and SubjectPublicKeyInfo.
          for (const char* field : {"publicKeyAsn", "publicKeyDer"}) {
            bool ok = rsa_verify_with_params(*f.params, g.hex(field), t.hex("msg"), t.hex("sig"));
            if (t.result == testvec::Result::kValid) EXPECT_TRUE(ok) << field;
            if (t.result == testvec::Result::kInvalid) EXPECT_FALSE(ok) << field;
          }
        });
  }
  // A 2048-bit key under a 3072-bit minimum is invalid whatever the signature.
  auto file = testvec::load_wycheproof("rsa_signature_2048_sha256_test.json");
  const auto& g = file.groups.front();
  for (const auto& t : g.tests) {
    if (t.result != testvec::Result::kValid) continue;
    EXPECT_FALSE(rsa_verify_with_params(RSA_PKCS1_3072_8192_SHA384, g.hex("publicKeyAsn"),
                                        t.hex("msg"), t.hex("sig")));
    break;
  }
}

TEST(Api, PssVerification) {
  auto file = testvec::load_wycheproof("rsa_pss_2048_sha256_mgf1_32_test.json");
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
        bool ok = rsa_verify_with_params(RSA_PSS_2048_8192_SHA256, g.hex("publicKeyDer"),
                                         t.hex("msg"), t.hex("sig"));
        if (t.result == testvec::Result::kValid) EXPECT_TRUE(ok);
        if (t.result == testvec::Result::kInvalid) EXPECT_FALSE(ok);
      });
}

TEST(Api, KeyPairSignAndVerify) {
  auto file = testvec::load_wycheproof("rsa_pkcs1_2048_test.json");
  auto pair = rsa_key_pair_from_pkcs8(file.groups.front().hex("privateKeyPkcs8"));
  ASSERT_TRUE(pair.has_value()) << pair.error().reason;
  ASSERT_EQ(pair->public_modulus_len(), 256u);
  EXPECT_EQ(pair->e, (Bytes{1, 0, 1}));
  Bytes msg = {'h', 'i'};
  for (auto [enc, params] : {std::pair{RSA_PKCS1_SHA256, &RSA_PKCS1_2048_8192_SHA256},
                             std::pair{RSA_PSS_SHA384, &RSA_PSS_2048_8192_SHA384}}) {
    Bytes sig(256);
    ASSERT_TRUE(rsa_sign_into(*pair, enc, msg, sig).has_value());
    EXPECT_TRUE(rsa_verify_with_params(*params, pair->public_key_pkcs1, msg, sig));
    sig[0] ^= 1;
    EXPECT_FALSE(rsa_verify_with_params(*params, pair->public_key_pkcs1, msg, sig));
  }
  // Copies share the key object.
  PKey copy = pair->key;
  EXPECT_EQ(copy.get(), pair->key.get());
  EXPECT_EQ(copy.bits(), 2048);
}

TEST(Api, KeyRejections) {
  // A 1024-bit key is too small.
  PKeyCtx* ctx = pkey_ctx_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* small = nullptr;
  ASSERT_EQ(pkey_keygen_init(ctx), 1);
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx, "rsa_keygen_bits", "1024"), 1);
  ASSERT_EQ(pkey_keygen(ctx, &small), 1);
  pkey_ctx_free(ctx);
  CBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(pkey_marshal_private_key(&cbb, small), 1);
  ASSERT_EQ(cbb_finish(&cbb, &der, &len), 1);
  auto r = rsa_key_pair_from_pkcs8(Bytes(der, der + len));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KeyRejected::too_small());
  mem_free(der);
  pkey_free(small);

  EXPECT_EQ(rsa_key_pair_from_pkcs8(Bytes{0x30, 0x00}).error(), KeyRejected::invalid_encoding());
  EXPECT_EQ(public_key_from_spki(Bytes{1, 2, 3}).error(), KeyRejected::invalid_encoding());
}

}  // namespace
}  // namespace crypto::api

// The public-key framework over RSA: key encodings, the operation state machine, the control
// gate and the RSA context settings, and the Wycheproof RSA files through contexts.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "crypto/bn/bn_codec.h"
#include "crypto/bn/prime.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/dh/dh.h"
#include "crypto/digest/digest.h"
#include "crypto/dsa/dsa.h"
#include "crypto/ec/ec.h"
#include "crypto/evp/evp.h"
#include "crypto/hmac/hmac.h"
#include "crypto/rsa/rsa.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using Bytes = std::vector<uint8_t>;
int last_reason() { return err_reason(error_peek_last()); }

struct Ctx {
  PKeyCtx* c;
  ~Ctx() { pkey_ctx_free(c); }
};
struct Pkey {
  EVP_PKEY* k;
  ~Pkey() { pkey_free(k); }
};

EVP_PKEY* parse_spki(const Bytes& der) {
  CBS cbs;
  cbs_init(&cbs, der.data(), der.size());
  EVP_PKEY* key = pkey_parse_public_key(&cbs);
  if (key != nullptr && cbs.len != 0) {
    pkey_free(key);
    return nullptr;
  }
  return key;
}

EVP_PKEY* shared_key() {
  static EVP_PKEY* key = [] {
    Ctx ctx{pkey_ctx_new_id(EVP_PKEY_RSA, nullptr)};
    EVP_PKEY* out = nullptr;
    EXPECT_EQ(pkey_keygen_init(ctx.c), 1);
    EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "rsa_keygen_bits", "1024"), 1);
    EXPECT_EQ(pkey_keygen(ctx.c, &out), 1);
    return out;
  }();
  return key;
}

TEST(EvpRsa, KeygenEncodingsRoundTrip) {
  EVP_PKEY* key = shared_key();
  EXPECT_EQ(pkey_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(pkey_bits(key), 1024);
  EXPECT_EQ(pkey_size(key), 128u);
  for (bool priv : {false, true}) {
    CBB cbb;
    uint8_t* der = nullptr;
    size_t len = 0;
    ASSERT_EQ(cbb_init(&cbb, 0), 1);
    ASSERT_EQ(priv ? pkey_marshal_private_key(&cbb, key) : pkey_marshal_public_key(&cbb, key), 1);
    ASSERT_EQ(cbb_finish(&cbb, &der, &len), 1);
    CBS cbs;
    cbs_init(&cbs, der, len);
    Pkey back{priv ? pkey_parse_private_key(&cbs) : pkey_parse_public_key(&cbs)};
    ASSERT_NE(back.k, nullptr);
    EXPECT_EQ(pkey_cmp(key, back.k), 1);
    mem_free(der);
  }
}

TEST(EvpRsa, StateMachineAndGate) {
  EVP_PKEY* key = shared_key();
  Ctx ctx{pkey_ctx_new(key, nullptr)};
  ASSERT_NE(ctx.c, nullptr);
  Bytes sig(128), digest(32, 3);
  size_t sig_len = sig.size();
  // No operation started.
  EXPECT_EQ(pkey_sign(ctx.c, sig.data(), &sig_len, digest.data(), 32), 0);
  EXPECT_EQ(last_reason(), EVP_R_OPERATON_NOT_INITIALIZED);
  EXPECT_EQ(pkey_ctx_set_md(ctx.c, md_sha256()), 0);
  EXPECT_EQ(last_reason(), EVP_R_NO_OPERATION_SET);
  // Derivation is not an RSA operation.
  EXPECT_EQ(pkey_derive_init(ctx.c), 0);
  EXPECT_EQ(last_reason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);

  ASSERT_EQ(pkey_sign_init(ctx.c), 1);
  // PSS on a signing context is fine, OAEP is not.
  EXPECT_EQ(pkey_ctx_set_rsa_padding(ctx.c, RSA_PKCS1_OAEP_PADDING), 0);
  EXPECT_EQ(last_reason(), EVP_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
  // Salt length only in PSS mode.
  EXPECT_EQ(pkey_ctx_set_rsa_pss_saltlen(ctx.c, 32), 0);
  EXPECT_EQ(last_reason(), EVP_R_INVALID_PSS_SALTLEN);
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "rsa_padding_mode", "PKCS1"), -2);
  EXPECT_EQ(last_reason(), RSA_R_UNKNOWN_PADDING_TYPE);
  // PSS without a digest makes SHA-1 the digest, and MGF1 follows it.
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "rsa_padding_mode", "pss"), 1);
  const DigestMethod* mgf1 = nullptr;
  ASSERT_EQ(pkey_ctx_ctrl(ctx.c, -1, -1, EVP_PKEY_CTRL_GET_RSA_MGF1_MD, 0, &mgf1), 1);
  EXPECT_EQ(mgf1, md_sha1());
  for (const char* salt : {"digest", "-1", "0", "32"}) {
    EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "rsa_pss_saltlen", salt), 1) << salt;
  }
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "rsa_pss_saltlen", "-2"), -2);
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "rsa_pss_saltlen", "abc"), -2);
  // "none" after a digest was set: refused.
  EXPECT_EQ(pkey_ctx_set_rsa_padding(ctx.c, RSA_NO_PADDING), 0);
  EXPECT_EQ(last_reason(), EVP_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);

  ASSERT_EQ(pkey_ctx_set_md(ctx.c, md_sha256()), 1);
  sig_len = sig.size();
  ASSERT_EQ(pkey_sign(ctx.c, sig.data(), &sig_len, digest.data(), 32), 1);
  // A duplicate keeps the settings.
  Ctx dup{pkey_ctx_dup(ctx.c)};
  ASSERT_NE(dup.c, nullptr);
  Ctx vctx{pkey_ctx_new(key, nullptr)};
  ASSERT_EQ(pkey_verify_init(vctx.c), 1);
  ASSERT_EQ(pkey_ctx_set_rsa_padding(vctx.c, RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(pkey_ctx_set_md(vctx.c, md_sha256()), 1);
  EXPECT_EQ(pkey_verify(vctx.c, sig.data(), sig_len, digest.data(), 32), 1);
  sig[5] ^= 1;
  EXPECT_EQ(pkey_verify(vctx.c, sig.data(), sig_len, digest.data(), 32), 0);
  // Keygen bits below 256 pass the text check but not the command.
  Ctx gen{pkey_ctx_new_id(EVP_PKEY_RSA, nullptr)};
  ASSERT_EQ(pkey_keygen_init(gen.c), 1);
  EXPECT_EQ(pkey_ctx_ctrl_str(gen.c, "rsa_keygen_bits", "255"), 0);
  EXPECT_EQ(last_reason(), EVP_R_INVALID_KEYBITS);
  EXPECT_EQ(pkey_ctx_ctrl_str(gen.c, "rsa_keygen_bits", "0"), -2);
}

TEST(EvpRsa, OaepThroughContext) {
  EVP_PKEY* key = shared_key();
  Ctx enc{pkey_ctx_new(key, nullptr)};
  ASSERT_EQ(pkey_encrypt_init(enc.c), 1);
  ASSERT_EQ(pkey_ctx_set_rsa_padding(enc.c, RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(pkey_ctx_set_rsa_oaep_md(enc.c, md_sha256()), 1);
  Bytes msg = {1, 2, 3, 4}, ct(128), pt(128);
  size_t ct_len = ct.size(), pt_len = pt.size();
  ASSERT_EQ(pkey_encrypt(enc.c, ct.data(), &ct_len, msg.data(), msg.size()), 1);
  Ctx dec{pkey_ctx_new(key, nullptr)};
  ASSERT_EQ(pkey_decrypt_init(dec.c), 1);
  ASSERT_EQ(pkey_ctx_ctrl_str(dec.c, "rsa_padding_mode", "oeap"), 1);
  ASSERT_EQ(pkey_ctx_ctrl_str(dec.c, "rsa_oaep_md", "SHA256"), 1);
  ASSERT_EQ(pkey_decrypt(dec.c, pt.data(), &pt_len, ct.data(), ct_len), 1);
  EXPECT_EQ(Bytes(pt.begin(), pt.begin() + pt_len), msg);
}

TEST(EvpRsa, WycheproofPssKeyParametersThroughContext) {
  auto file = testvec::load_wycheproof("rsa_pss_2048_sha256_mgf1_32_params_test.json");
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
        Pkey key{parse_spki(g.hex("publicKeyDer"))};
        ASSERT_NE(key.k, nullptr);
        EXPECT_EQ(pkey_id(key.k), EVP_PKEY_RSA_PSS);
        Ctx ctx{pkey_ctx_new(key.k, nullptr)};
        ASSERT_EQ(pkey_verify_init(ctx.c), 1);  // takes SHA-256, MGF1-SHA-256, salt 32 from the key
        // The key's restrictions hold: a smaller salt is refused.
        EXPECT_EQ(pkey_ctx_set_rsa_pss_saltlen(ctx.c, 20), 0);
        Bytes msg = t.hex("msg"), digest(32);
        digest_oneshot(msg.data(), msg.size(), digest.data(), nullptr, md_sha256());
        Bytes sig = t.hex("sig");
        int ok = pkey_verify(ctx.c, sig.data(), sig.size(), digest.data(), digest.size());
        error_queue_clear();
        if (t.result == testvec::Result::kValid) {
          EXPECT_EQ(ok, 1);
        }
        if (t.result == testvec::Result::kInvalid) {
          EXPECT_EQ(ok, 0);
        }
      });
}

TEST(EvpRsa, WycheproofKeyParsing) {
  // Every RSA file's keys parse through the generic codecs.
  for (const char* name :
       {"rsa_signature_2048_sha256_test.json", "rsa_signature_3072_sha384_test.json",
        "rsa_signature_4096_sha512_test.json", "rsa_pss_2048_sha256_mgf1_32_test.json",
        "rsa_pss_2048_sha256_mgf1_32_params_test.json", "rsa_oaep_2048_sha256_mgf1sha256_test.json",
        "rsa_pkcs1_2048_test.json"}) {
    SCOPED_TRACE(name);
    auto file = testvec::load_wycheproof(name);
    for (const auto& g : file.groups) {
      if (g.has("publicKeyDer")) {
        Pkey key{parse_spki(g.hex("publicKeyDer"))};
        EXPECT_NE(key.k, nullptr);
      }
      if (g.has("privateKeyPkcs8")) {
        Bytes der = g.hex("privateKeyPkcs8");
        CBS cbs;
        cbs_init(&cbs, der.data(), der.size());
        Pkey key{pkey_parse_private_key(&cbs)};
        EXPECT_NE(key.k, nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace crypto

namespace crypto {
namespace {

// The curve methods through the framework: Wycheproof ECDSA and Ed25519 verification from
// SubjectPublicKeyInfo through digest-then-verify (the digest for ECDSA, the whole message for
// Ed25519), and P-256 / X25519 key generation and agreement.
struct DigestGuard {
  DigestCtx d;
  DigestGuard() { digest_ctx_init(&d); }
  ~DigestGuard() { digest_ctx_cleanup(&d); }
};

void run_curve_verify_file(const char* name, int expected_type, const DigestMethod* md) {
  auto file = testvec::load_wycheproof(name);
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
        Pkey key{parse_spki(g.hex("publicKeyDer"))};
        ASSERT_NE(key.k, nullptr);
        EXPECT_EQ(pkey_id(key.k), expected_type);
        DigestGuard dg;
        ASSERT_EQ(digest_verify_init(&dg.d, nullptr, md, nullptr, key.k), 1);
        Bytes msg = t.hex("msg"), sig = t.hex("sig");
        int ok = digest_verify_oneshot(&dg.d, sig.data(), sig.size(), msg.data(), msg.size());
        error_queue_clear();
        if (t.result == testvec::Result::kValid) {
          EXPECT_EQ(ok, 1);
        }
        if (t.result == testvec::Result::kInvalid) {
          EXPECT_EQ(ok, 0);
        }
      });
}

TEST(EvpCurve, WycheproofEcdsaP256) {
  run_curve_verify_file("ecdsa_secp256r1_sha256_test.json", EVP_PKEY_EC, md_sha256());
}
TEST(EvpCurve, WycheproofEcdsaP384) {
  run_curve_verify_file("ecdsa_secp384r1_sha384_test.json", EVP_PKEY_EC, md_sha384());
}
TEST(EvpCurve, WycheproofEd25519) {
  run_curve_verify_file("ed25519_test.json", EVP_PKEY_ED25519, nullptr);
}

TEST(EvpCurve, KeygenAndAgreement) {
  for (int type : {EVP_PKEY_EC, EVP_PKEY_X25519}) {
    SCOPED_TRACE(type);
    EVP_PKEY* keys[2] = {nullptr, nullptr};
    for (auto& k : keys) {
      Ctx gen{pkey_ctx_new_id(type, nullptr)};
      ASSERT_EQ(pkey_keygen_init(gen.c), 1);
      if (type == EVP_PKEY_EC) {
        ASSERT_EQ(pkey_ctx_ctrl_str(gen.c, "ec_paramgen_curve", "P-256"), 1);
      }
      ASSERT_EQ(pkey_keygen(gen.c, &k), 1);
    }
    Bytes secrets[2];
    for (int i = 0; i < 2; i++) {
      Ctx ctx{pkey_ctx_new(keys[i], nullptr)};
      ASSERT_EQ(pkey_derive_init(ctx.c), 1);
      ASSERT_EQ(pkey_derive_set_peer(ctx.c, keys[1 - i]), 1);
      size_t len = 0;
      ASSERT_EQ(pkey_derive(ctx.c, nullptr, &len), 1);
      secrets[i].resize(len);
      ASSERT_EQ(pkey_derive(ctx.c, secrets[i].data(), &len), 1);
      secrets[i].resize(len);
    }
    EXPECT_EQ(secrets[0], secrets[1]);
    EXPECT_EQ(secrets[0].size(), 32u);
    // Public key round trip through SubjectPublicKeyInfo.
    CBB cbb;
    uint8_t* der = nullptr;
    size_t len = 0;
    ASSERT_EQ(cbb_init(&cbb, 0), 1);
    ASSERT_EQ(pkey_marshal_public_key(&cbb, keys[0]), 1);
    ASSERT_EQ(cbb_finish(&cbb, &der, &len), 1);
    Pkey back{parse_spki(Bytes(der, der + len))};
    ASSERT_NE(back.k, nullptr);
    EXPECT_EQ(pkey_cmp(keys[0], back.k), 1);
    EXPECT_EQ(pkey_cmp(keys[1], back.k), 0);
    mem_free(der);
    for (auto* k : keys) pkey_free(k);
  }
}

// Digest-then-sign: finals work on a copy (the context stays usable), a length query does not
// absorb the message, and each key type takes the path its hooks allow.
TEST(EvpDigestSign, PathsAndEdgeCases) {
  EVP_PKEY* rsa = shared_key();
  const Bytes msg = {'a', 'b', 'c'}, more = {'d', 'e'};

  // RSA: sign in two steps; a second final over more data signs the longer message.
  DigestGuard s;
  PKeyCtx* pctx = nullptr;
  ASSERT_EQ(digest_sign_init(&s.d, &pctx, md_sha256(), nullptr, rsa), 1);
  ASSERT_NE(pctx, nullptr);
  size_t len = 0;
  ASSERT_EQ(digest_sign_oneshot(&s.d, nullptr, &len, msg.data(), msg.size()), 1);
  EXPECT_EQ(len, 128u);
  Bytes sig1(len), sig2(len);
  ASSERT_EQ(digest_update(&s.d, msg.data(), msg.size()), 1);  // the query absorbed nothing
  ASSERT_EQ(digest_sign_final(&s.d, sig1.data(), &len), 1);
  ASSERT_EQ(digest_update(&s.d, more.data(), more.size()), 1);
  ASSERT_EQ(digest_sign_final(&s.d, sig2.data(), &len), 1);
  Bytes longer = msg;
  longer.insert(longer.end(), more.begin(), more.end());
  for (const auto& [m, sig] : {std::pair{msg, sig1}, std::pair{longer, sig2}}) {
    DigestGuard v;
    ASSERT_EQ(digest_verify_init(&v.d, nullptr, md_sha256(), nullptr, rsa), 1);
    EXPECT_EQ(digest_verify_oneshot(&v.d, sig.data(), sig.size(), m.data(), m.size()), 1);
  }
  // A context set up for verification cannot sign.
  DigestGuard v;
  ASSERT_EQ(digest_verify_init(&v.d, nullptr, md_sha256(), nullptr, rsa), 1);
  error_queue_clear();
  EXPECT_EQ(digest_sign_final(&v.d, sig1.data(), &len), 0);
  // The digest path needs a digest.
  DigestGuard nomd;
  error_queue_clear();
  EXPECT_EQ(digest_sign_init(&nomd.d, nullptr, nullptr, nullptr, rsa), 0);
  EXPECT_EQ(last_reason(), EVP_R_NO_DEFAULT_DIGEST);

  // Ed25519 signs the message: the length comes from the message hook, the digest final refuses.
  Ctx gen{pkey_ctx_new_id(EVP_PKEY_ED25519, nullptr)};
  EVP_PKEY* ed = nullptr;
  ASSERT_EQ(pkey_keygen_init(gen.c), 1);
  ASSERT_EQ(pkey_keygen(gen.c, &ed), 1);
  Pkey ed_key{ed};
  DigestGuard es;
  ASSERT_EQ(digest_sign_init(&es.d, nullptr, nullptr, nullptr, ed), 1);
  len = 0;
  ASSERT_EQ(digest_sign_oneshot(&es.d, nullptr, &len, msg.data(), msg.size()), 1);
  EXPECT_EQ(len, 64u);
  Bytes edsig(len);
  ASSERT_EQ(digest_sign_oneshot(&es.d, edsig.data(), &len, msg.data(), msg.size()), 1);
  error_queue_clear();
  EXPECT_EQ(digest_sign_final(&es.d, edsig.data(), &len), 0);
  EXPECT_EQ(last_reason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  DigestGuard ev;
  ASSERT_EQ(digest_verify_init(&ev.d, nullptr, nullptr, nullptr, ed), 1);
  EXPECT_EQ(digest_verify_oneshot(&ev.d, edsig.data(), edsig.size(), msg.data(), msg.size()), 1);
  edsig[0] ^= 1;
  EXPECT_EQ(digest_verify_oneshot(&ev.d, edsig.data(), edsig.size(), msg.data(), msg.size()), 0);

  // X25519 has no signing hooks: refused at set-up.
  Ctx xgen{pkey_ctx_new_id(EVP_PKEY_X25519, nullptr)};
  EVP_PKEY* x = nullptr;
  ASSERT_EQ(pkey_keygen_init(xgen.c), 1);
  ASSERT_EQ(pkey_keygen(xgen.c, &x), 1);
  Pkey x_key{x};
  DigestGuard xs;
  error_queue_clear();
  EXPECT_EQ(digest_sign_init(&xs.d, nullptr, md_sha256(), nullptr, x), 0);
  EXPECT_EQ(last_reason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  error_queue_clear();
}

// The lattice types through the framework: ML-KEM key generation, encapsulation to a public key
// made from raw bytes and decapsulation; ML-DSA through digest-then-sign (message path); the
// SubjectPublicKeyInfo round trip; the binding edge cases.
TEST(EvpPq, KemAndMlDsaThroughTheFramework) {
  Ctx gen{pkey_ctx_new_id(EVP_PKEY_KEM, nullptr)};
  ASSERT_NE(gen.c, nullptr);
  ASSERT_EQ(pkey_ctx_kem_set_params(gen.c, 989), 1);
  ASSERT_EQ(pkey_keygen_init(gen.c), 1);
  EVP_PKEY* kem = nullptr;
  ASSERT_EQ(pkey_keygen(gen.c, &kem), 1);
  Pkey kem_key{kem};
  EXPECT_EQ(pkey_id(kem), EVP_PKEY_KEM);
  EXPECT_EQ(pkey_pq_params_id(kem), 989);

  CBB cbb;
  uint8_t* der = nullptr;
  size_t der_len = 0;
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(pkey_marshal_public_key(&cbb, kem), 1);
  ASSERT_EQ(cbb_finish(&cbb, &der, &der_len), 1);
  Pkey pub{parse_spki(Bytes(der, der + der_len))};
  mem_free(der);
  ASSERT_NE(pub.k, nullptr);
  EXPECT_EQ(pkey_cmp(kem, pub.k), 1);

  Ctx enc{pkey_ctx_new(pub.k, nullptr)};
  size_t ct_len = 0, ss_len = 0;
  ASSERT_EQ(pkey_encapsulate(enc.c, nullptr, &ct_len, nullptr, &ss_len), 1);
  ASSERT_EQ(ct_len, 1088u);
  Bytes ct(ct_len), ss1(ss_len), ss2(32);
  ASSERT_EQ(pkey_encapsulate(enc.c, ct.data(), &ct_len, ss1.data(), &ss_len), 1);
  Ctx dec{pkey_ctx_new(kem, nullptr)};
  size_t ss2_len = ss2.size();
  ASSERT_EQ(pkey_decapsulate(dec.c, ss2.data(), &ss2_len, ct.data(), ct.size()), 1);
  EXPECT_EQ(ss1, ss2);

  // Binding edge cases.
  error_queue_clear();
  EXPECT_EQ(pkey_kem_new(991), nullptr);
  EXPECT_EQ(last_reason(), EVP_R_UNSUPPORTED_ALGORITHM_EVP);
  Bytes raw(1184, 7);
  Pkey from_raw{pkey_kem_new_raw_public(989, raw.data(), raw.size())};
  EXPECT_NE(from_raw.k, nullptr);
  error_queue_clear();
  EXPECT_EQ(pkey_kem_new_raw_public(989, raw.data(), 1183), nullptr);
  EXPECT_EQ(last_reason(), 137);
  error_queue_clear();
  EXPECT_EQ(pkey_ctx_kem_set_params(dec.c, 988), 0);
  EXPECT_EQ(last_reason(), EVP_R_INVALID_OPERATION);
  // A signing set-up refuses the KEM type.
  DigestGuard no_sign;
  error_queue_clear();
  EXPECT_EQ(digest_sign_init(&no_sign.d, nullptr, nullptr, nullptr, kem), 0);
  EXPECT_EQ(last_reason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);

  // ML-DSA-65: the message path signs and verifies; the digest final is refused.
  Pkey params{pkey_pqdsa_new(995)};
  ASSERT_NE(params.k, nullptr);
  Ctx dgen{pkey_ctx_new(params.k, nullptr)};
  ASSERT_EQ(pkey_keygen_init(dgen.c), 1);
  EVP_PKEY* dsa = nullptr;
  ASSERT_EQ(pkey_keygen(dgen.c, &dsa), 1);
  Pkey dsa_key{dsa};
  EXPECT_TRUE(pkey_is_mldsa(dsa));
  EXPECT_EQ(pkey_size(dsa), 3309u);
  DigestGuard s;
  ASSERT_EQ(digest_sign_init(&s.d, nullptr, nullptr, nullptr, dsa), 1);
  const Bytes msg = {'p', 'q'};
  size_t len = 0;
  ASSERT_EQ(digest_sign_oneshot(&s.d, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes sig(len);
  ASSERT_EQ(digest_sign_oneshot(&s.d, sig.data(), &len, msg.data(), msg.size()), 1);
  EXPECT_EQ(len, 3309u);
  DigestGuard v;
  ASSERT_EQ(digest_verify_init(&v.d, nullptr, nullptr, nullptr, dsa), 1);
  EXPECT_EQ(digest_verify_oneshot(&v.d, sig.data(), sig.size(), msg.data(), msg.size()), 1);
  error_queue_clear();
  EXPECT_EQ(digest_verify_final(&v.d, sig.data(), sig.size()), 0);
  EXPECT_EQ(last_reason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  sig[10] ^= 1;
  EXPECT_EQ(digest_verify_oneshot(&v.d, sig.data(), sig.size(), msg.data(), msg.size()), 0);
  error_queue_clear();
}

// HKDF as a derive-only type: text and numbered controls, the three modes, the edge table.
TEST(EvpHkdf, ControlsModesAndEdges) {
  auto derive_ctx = [] {
    PKeyCtx* c = pkey_ctx_new_id(EVP_PKEY_HKDF, nullptr);
    EXPECT_EQ(pkey_derive_init(c), 1);
    return c;
  };
  Ctx ctx{derive_ctx()};
  Bytes out(32);
  size_t len = out.size();
  error_queue_clear();
  EXPECT_EQ(pkey_derive(ctx.c, out.data(), &len), 0);
  EXPECT_EQ(last_reason(), EVP_R_MISSING_PARAMETERS);
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "md", "sha256"), 1);
  ASSERT_EQ(hkdf_ctx_set_key(ctx.c, nullptr, 0), 1);  // accepted, but no key for derive
  error_queue_clear();
  EXPECT_EQ(pkey_derive(ctx.c, out.data(), &len), 0);
  EXPECT_EQ(last_reason(), EVP_R_NO_KEY_SET);

  // RFC 5869 test case 1 through hex texts, info in two pieces.
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "hexkey", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), 1);
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "hexsalt", "000102030405060708090a0b0c"), 1);
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "hexinfo", "f0f1f2f3f4"), 1);
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "hexinfo", "f5f6f7f8f9"), 1);
  Bytes okm(42);
  len = okm.size();
  ASSERT_EQ(pkey_derive(ctx.c, okm.data(), &len), 1);
  EXPECT_EQ(testvec::to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // A copied context derives the same bytes.
  Ctx dup{pkey_ctx_dup(ctx.c)};
  ASSERT_NE(dup.c, nullptr);
  Bytes okm2(42);
  len = okm2.size();
  ASSERT_EQ(pkey_derive(dup.c, okm2.data(), &len), 1);
  EXPECT_EQ(okm, okm2);
  // Extract only: the length query reports the digest size; 31 bytes are too few.
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "mode", "EXTRACT_ONLY"), 1);
  len = 0;
  ASSERT_EQ(pkey_derive(ctx.c, nullptr, &len), 1);
  EXPECT_EQ(len, 32u);
  Bytes prk(64);
  len = 31;
  error_queue_clear();
  EXPECT_EQ(pkey_derive(ctx.c, prk.data(), &len), 0);
  EXPECT_EQ(last_reason(), EVP_R_BUFFER_TOO_SMALL);
  len = 64;
  ASSERT_EQ(pkey_derive(ctx.c, prk.data(), &len), 1);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(testvec::to_hex(Bytes(prk.begin(), prk.begin() + 32)),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");

  error_queue_clear();
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "mode", "extract_only"), 0);
  EXPECT_EQ(error_peek_last(), 0u);
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "hexkey", "0g"), 0);
  error_queue_clear();
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "md", "SHAKE256"), 0);
  EXPECT_EQ(last_reason(), EVP_R_COMMAND_NOT_SUPPORTED);
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "md", "no-such-digest"), 0);
  EXPECT_EQ(last_reason(), EVP_R_INVALID_DIGEST_TYPE);
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "nonsense", "x"), -2);
  EXPECT_EQ(
      pkey_ctx_ctrl(ctx.c, EVP_PKEY_HKDF, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_HKDF_MODE, -1, nullptr),
      0);
  EXPECT_EQ(last_reason(), EVP_R_INVALID_OPERATION);

  // Expansion limit: 255 blocks of SHA-256.
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "mode", "EXTRACT_AND_EXPAND"), 1);
  Bytes big(255 * 32 + 1);
  len = big.size();
  EXPECT_EQ(pkey_derive(ctx.c, big.data(), &len), 0);
  len = big.size() - 1;
  EXPECT_EQ(pkey_derive(ctx.c, big.data(), &len), 1);
  // Controls need a derive operation.
  Ctx fresh{pkey_ctx_new_id(EVP_PKEY_HKDF, nullptr)};
  error_queue_clear();
  EXPECT_EQ(hkdf_ctx_set_key(fresh.c, okm.data(), 4), 0);
  EXPECT_EQ(last_reason(), EVP_R_NO_OPERATION_SET);
  error_queue_clear();
}

TEST(EvpHmacKey, RawKeys) {
  Bytes key(32, 9);
  Pkey k{pkey_new_raw_private_key(EVP_PKEY_HMAC, key.data(), key.size())};
  ASSERT_NE(k.k, nullptr);
  EXPECT_EQ(pkey_size(k.k), 64u);
  EXPECT_EQ(k.k->key_method->set_priv_raw(k.k, key.data(), 3), 0);  // the first key stays
  Bytes back(31);
  size_t len = back.size();
  EXPECT_EQ(pkey_get_raw_private_key(k.k, back.data(), &len), 0);
  EXPECT_EQ(len, 31u);
  back.resize(64);
  len = back.size();
  ASSERT_EQ(pkey_get_raw_private_key(k.k, back.data(), &len), 1);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 32), key);
  Pkey empty{pkey_new_raw_private_key(EVP_PKEY_HMAC, nullptr, 0)};
  ASSERT_NE(empty.k, nullptr);
  len = 99;
  ASSERT_EQ(pkey_get_raw_private_key(empty.k, nullptr, &len), 1);
  EXPECT_EQ(len, 0u);
}

// DSA: the Wycheproof file through digest-then-verify from SubjectPublicKeyInfo; keys generated
// on its parameters sign and verify; the PKCS #8 round trip; the key check's edge cases.
TEST(EvpDsa, WycheproofSignVerifyAndChecks) {
  auto file = testvec::load_wycheproof("dsa_2048_256_sha256_test.json");
  Bytes spki;
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
        spki = g.hex("publicKeyDer");
        Pkey key{parse_spki(spki)};
        ASSERT_NE(key.k, nullptr);
        EXPECT_EQ(pkey_id(key.k), EVP_PKEY_DSA);
        DigestGuard dg;
        ASSERT_EQ(digest_verify_init(&dg.d, nullptr, md_sha256(), nullptr, key.k), 1);
        Bytes msg = t.hex("msg"), sig = t.hex("sig");
        int ok = digest_verify_oneshot(&dg.d, sig.data(), sig.size(), msg.data(), msg.size());
        error_queue_clear();
        if (t.result == testvec::Result::kValid) {
          EXPECT_EQ(ok, 1) << t.comment;
        }
        if (t.result == testvec::Result::kInvalid) {
          EXPECT_EQ(ok, 0) << t.comment;
        }
      });
  ASSERT_FALSE(spki.empty());
  Pkey params{parse_spki(spki)};
  EXPECT_EQ(pkey_size(params.k), 72u);
  EXPECT_EQ(pkey_bits(params.k), 2048);
  Ctx gen{pkey_ctx_new(params.k, nullptr)};
  ASSERT_EQ(pkey_keygen_init(gen.c), 1);
  EVP_PKEY* mine = nullptr;
  ASSERT_EQ(pkey_keygen(gen.c, &mine), 1);
  Pkey mine_key{mine};
  const Bytes msg = {'d', 's', 'a'};
  DigestGuard s;
  ASSERT_EQ(digest_sign_init(&s.d, nullptr, md_sha512(), nullptr, mine), 1);  // cut to q's size
  size_t len = 0;
  ASSERT_EQ(digest_sign_oneshot(&s.d, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes sig(len);
  ASSERT_EQ(digest_sign_oneshot(&s.d, sig.data(), &len, msg.data(), msg.size()), 1);
  sig.resize(len);
  // Through PKCS #8 and back: the parsed key verifies the signature.
  CBB cbb;
  uint8_t* der = nullptr;
  size_t der_len = 0;
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(pkey_marshal_private_key(&cbb, mine), 1);
  ASSERT_EQ(cbb_finish(&cbb, &der, &der_len), 1);
  CBS cbs;
  cbs_init(&cbs, der, der_len);
  Pkey back{pkey_parse_private_key(&cbs)};
  mem_free(der);
  ASSERT_NE(back.k, nullptr);
  EXPECT_EQ(pkey_cmp(mine, back.k), 1);
  DigestGuard v;
  ASSERT_EQ(digest_verify_init(&v.d, nullptr, md_sha512(), nullptr, back.k), 1);
  EXPECT_EQ(digest_verify_oneshot(&v.d, sig.data(), sig.size(), msg.data(), msg.size()), 1);
  // Signing context digest rules: MD5 is refused; a 20-byte digest under SHA-256 is refused.
  Ctx sctx{pkey_ctx_new(mine, nullptr)};
  ASSERT_EQ(pkey_sign_init(sctx.c), 1);
  error_queue_clear();
  EXPECT_EQ(pkey_ctx_set_md(sctx.c, md_md5()), 0);
  EXPECT_EQ(last_reason(), EVP_R_INVALID_DIGEST_TYPE);
  ASSERT_EQ(pkey_ctx_set_md(sctx.c, md_sha256()), 1);
  Bytes short_digest(20, 1), out(72);
  len = out.size();
  error_queue_clear();
  EXPECT_EQ(pkey_sign(sctx.c, out.data(), &len, short_digest.data(), short_digest.size()), 0);
  EXPECT_EQ(last_reason(), EVP_R_INVALID_PARAMETERS);

  // Parameter generation: 100 bits give a 512-bit p with a 160-bit q (SHA-1); the result passes
  // the key check and takes a key pair; too large a size and a short seed are refused.
  DsaKey* gen_params = dsa_new();
  int counter = -1;
  unsigned long h = 0;
  ASSERT_EQ(dsa_generate_parameters(gen_params, 100, md_sha1(), nullptr, 0, &counter, &h, nullptr),
            1);
  EXPECT_EQ(BN_num_bits(gen_params->p), 512u);
  EXPECT_EQ(BN_num_bits(gen_params->q), 160u);
  EXPECT_GE(counter, 0);
  EXPECT_GE(h, 2u);
  EXPECT_EQ(dsa_generate_key(gen_params), 1);
  error_queue_clear();
  EXPECT_EQ(dsa_generate_parameters(gen_params, 10001, md_sha256(), nullptr, 0, nullptr, nullptr,
                                    nullptr),
            0);
  EXPECT_EQ(last_reason(), DSA_R_INVALID_PARAMETERS);
  const uint8_t short_seed[16] = {1};
  EXPECT_EQ(dsa_generate_parameters(gen_params, 512, md_sha256(), short_seed, sizeof(short_seed),
                                    nullptr, nullptr, nullptr),
            0);
  dsa_free(gen_params);

  // A q of 192 bits fails the check.
  DsaKey* dsa = static_cast<DsaKey*>(mine->key);
  BigNum* q = dsa->q;
  dsa->q = bignum_new();
  ASSERT_EQ(bn_rand(dsa->q, 192, 0, 1), 1);
  error_queue_clear();
  EXPECT_EQ(dsa_check_key(dsa), 0);
  EXPECT_EQ(last_reason(), DSA_R_BAD_Q_VALUE);
  bignum_free(dsa->q);
  dsa->q = q;
  error_queue_clear();
}

// ---- Domain parameters, the peer-key step and parameter generation ------------------------------

// The 1024-bit safe-prime group of RFC 2409 (second Oakley group).
constexpr const char* kOakley2 =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
    "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5C"
    "B6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

BigNum* number(const char* text) {
  BigNum* v = nullptr;
  EXPECT_NE(bn_asc2bn(&v, text), 0);
  return v;
}

// A parameters-only DH key object on the Oakley prime with generator `g` (null: no generator).
EVP_PKEY* dh_params(const char* g) {
  DhKey* dh = dh_new();
  dh->p = number(kOakley2);
  if (g != nullptr) dh->g = number(g);
  EVP_PKEY* key = pkey_new();
  EXPECT_EQ(pkey_assign_dh(key, dh), 1);
  return key;
}

// A key pair of the type of `params` (a DH parameter key), or an EC key on `curve` when `params`
// is null.
EVP_PKEY* generate_key(EVP_PKEY* params, const char* curve = nullptr) {
  Ctx gen{params != nullptr ? pkey_ctx_new(params, nullptr)
                            : pkey_ctx_new_id(EVP_PKEY_EC, nullptr)};
  EVP_PKEY* out = nullptr;
  EXPECT_EQ(pkey_keygen_init(gen.c), 1);
  if (curve != nullptr) {
    EXPECT_EQ(pkey_ctx_ctrl_str(gen.c, "ec_paramgen_curve", curve), 1);
  }
  EXPECT_EQ(pkey_keygen(gen.c, &out), 1);
  return out;
}

// Each check of the peer-key step, over DH and EC keys; a peer on other domain parameters must
// never reach derivation.
TEST(EvpPeerKey, EveryCheckOfTheStep) {
  Pkey g2{dh_params("2")}, g5{dh_params("5")}, no_g{dh_params(nullptr)};
  Pkey dh_a{generate_key(g2.k)}, dh_b{generate_key(g2.k)}, dh_g5{generate_key(g5.k)};
  Pkey ec_a{generate_key(nullptr, "P-256")}, ec_b{generate_key(nullptr, "P-256")};
  Pkey ec_384{generate_key(nullptr, "P-384")};
  Ctx xgen{pkey_ctx_new_id(EVP_PKEY_X25519, nullptr)};
  EVP_PKEY* x = nullptr;
  ASSERT_EQ(pkey_keygen_init(xgen.c), 1);
  ASSERT_EQ(pkey_keygen(xgen.c, &x), 1);
  Pkey x_key{x};
  Pkey dsa_params_key{nullptr};

  struct Case {
    const char* name;
    EVP_PKEY* key;  // null: a context made from the type id
    int type_id;
    bool derive_init;
    EVP_PKEY* peer;
    int result;
    int reason;  // 0: none recorded
  } cases[] = {
      {"DH same group", dh_a.k, 0, true, dh_b.k, 1, 0},
      {"DH generator 5 against 2", dh_a.k, 0, true, dh_g5.k, 0, 104},
      {"DH peer without a generator", dh_a.k, 0, true, no_g.k, 1, 0},
      {"DH context without a key", nullptr, EVP_PKEY_DH, true, dh_b.k, 0, 120},
      {"DH context in key generation", dh_a.k, 0, false, dh_b.k, 0, 126},
      {"DH against EC", dh_a.k, 0, true, ec_b.k, 0, 103},
      {"EC same curve", ec_a.k, 0, true, ec_b.k, 1, 0},
      {"EC P-384 peer on P-256", ec_a.k, 0, true, ec_384.k, 0, 104},
      {"EC context without a key", nullptr, EVP_PKEY_EC, true, ec_b.k, 0, 120},
      {"EC against X25519", ec_a.k, 0, true, x_key.k, 0, 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx{c.key != nullptr ? pkey_ctx_new(c.key, nullptr) : pkey_ctx_new_id(c.type_id, nullptr)};
    ASSERT_NE(ctx.c, nullptr);
    if (c.derive_init) {
      ASSERT_EQ(pkey_derive_init(ctx.c), 1);
    } else {
      ctx.c->operation = EVP_PKEY_OP_KEYGEN;
    }
    error_queue_clear();
    EXPECT_EQ(pkey_derive_set_peer(ctx.c, c.peer), c.result);
    EXPECT_EQ(c.reason == 0 ? 0 : last_reason(), c.reason);
    EXPECT_EQ(ctx.c->peer_key, c.result == 1 ? c.peer : nullptr);
    if (c.result == 0 && c.derive_init && c.key != nullptr) {
      // Nothing was stored, so nothing can be derived.
      size_t len = 512;
      Bytes out(len);
      EXPECT_EQ(pkey_derive(ctx.c, out.data(), &len), 0);
    }
  }
  // A method that cannot derive, encrypt or decrypt takes no peer (DSA).
  Ctx dsa{pkey_ctx_new_id(EVP_PKEY_DSA, nullptr)};
  dsa.c->operation = EVP_PKEY_OP_DERIVE;
  error_queue_clear();
  EXPECT_EQ(pkey_derive_set_peer(dsa.c, dh_b.k), 0);
  EXPECT_EQ(last_reason(), 125);
  error_queue_clear();
}

// The two answers a key type can give that the built-in types do not: a parameter comparison
// that cannot decide (-2) lets the peer through, and a check answered with 2 means the type has
// taken the peer itself, so the framework stores nothing.
int g_check_answer = 1;
int g_compare_answer = 0;
int fake_ctrl(PKeyCtx*, int, int p1, void*) { return p1 == 0 ? g_check_answer : 1; }
int fake_derive(PKeyCtx*, uint8_t*, size_t*) { return 1; }
int fake_compare(const EVP_PKEY*, const EVP_PKEY*) { return g_compare_answer; }

TEST(EvpPeerKey, AnswersOfTheTypesHooks) {
  KeyMethod km{};
  km.type_id = 4242;
  km.compare_parameters = fake_compare;
  PKeyCtxMethod cm{};
  cm.type_id = 4242;
  cm.derive = fake_derive;
  cm.ctrl = fake_ctrl;
  EVP_PKEY key{}, peer{};
  key.ref_count = 1;
  peer.ref_count = 1;
  key.type_id = peer.type_id = 4242;
  key.key_method = peer.key_method = &km;
  struct Case {
    int check;
    int compare;
    int result;
    int reason;
    bool stored;
  } cases[] = {
      {1, 1, 1, 0, true},  {1, -2, 1, 0, true}, {1, 0, 0, 104, false},
      {2, 0, 1, 0, false}, {0, 1, 0, 0, false}, {-2, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "check " << c.check << " compare " << c.compare);
    g_check_answer = c.check;
    g_compare_answer = c.compare;
    PKeyCtx ctx{};
    ctx.method = &cm;
    ctx.pkey = &key;
    ctx.operation = EVP_PKEY_OP_DERIVE;
    error_queue_clear();
    EXPECT_EQ(pkey_derive_set_peer(&ctx, &peer), c.result);
    EXPECT_EQ(c.reason == 0 ? 0 : last_reason(), c.reason);
    EXPECT_EQ(ctx.peer_key != nullptr, c.stored);
    if (ctx.peer_key != nullptr) {
      EXPECT_EQ(peer.ref_count.load(), 2u);
      peer.ref_count.fetch_sub(1);
    }
  }
  error_queue_clear();
}

// Domain-parameter slots of the DH key type and the framework's parameter copy.
TEST(EvpParameters, MissingCopyCompare) {
  Pkey g2{dh_params("2")}, g2b{dh_params("2")}, g5{dh_params("5")}, no_g{dh_params(nullptr)};
  Pkey empty_dh{pkey_new()}, keyless_dh{pkey_new()};
  ASSERT_EQ(evp_pkey_set_type(empty_dh.k, EVP_PKEY_DH), 1);
  ASSERT_EQ(evp_pkey_set_type(keyless_dh.k, EVP_PKEY_DH), 1);
  EXPECT_EQ(pkey_missing_parameters(g2.k), 0);
  EXPECT_EQ(pkey_missing_parameters(no_g.k), 1);
  EXPECT_EQ(pkey_missing_parameters(empty_dh.k), 1);
  EXPECT_EQ(pkey_cmp_parameters(g2.k, g2b.k), 1);
  EXPECT_EQ(pkey_cmp_parameters(g2.k, g5.k), 0);
  EXPECT_EQ(pkey_cmp_parameters(g2.k, no_g.k), -2);

  struct Case {
    const char* name;
    EVP_PKEY* to;  // null: a fresh unbound object
    EVP_PKEY* from;
    int result;
    int reason;
  } cases[] = {
      {"into an unbound object", nullptr, g2.k, 1, 0},
      {"into a bound key without parameters", empty_dh.k, g5.k, 1, 0},
      {"source lacks the generator", nullptr, no_g.k, 0, 118},
      {"source holds no key record", nullptr, keyless_dh.k, 0, 118},
      {"equal parameters already there", g2b.k, g2.k, 1, 0},
      {"different parameters already there", g2b.k, g5.k, 0, 104},
      {"different key types", g2b.k, generate_key(nullptr, "P-256"), 0, 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkey fresh{pkey_new()};
    EVP_PKEY* to = c.to != nullptr ? c.to : fresh.k;
    error_queue_clear();
    EXPECT_EQ(pkey_copy_parameters(to, c.from), c.result);
    EXPECT_EQ(c.reason == 0 ? 0 : last_reason(), c.reason);
    if (c.result == 1) {
      EXPECT_EQ(pkey_id(to), EVP_PKEY_DH);
      EXPECT_EQ(pkey_cmp_parameters(to, c.from), 1);
    }
    if (c.from->type_id == EVP_PKEY_EC) pkey_free(c.from);
  }
  error_queue_clear();
}

int count_reports(PKeyCtx* ctx) {
  ++*static_cast<int*>(ctx->app_data);
  return 1;
}

// Parameter generation for DH and DSA through contexts, with progress reaching the context's
// callback; keys generated on the new parameters agree (DH) and sign (DSA).
TEST(EvpParamgen, DhAndDsa) {
  // The operation's own checks.
  Ctx rsa{pkey_ctx_new_id(EVP_PKEY_RSA, nullptr)};
  error_queue_clear();
  EXPECT_EQ(pkey_paramgen_init(rsa.c), 0);
  EXPECT_EQ(last_reason(), 125);
  Ctx dh{pkey_ctx_new_id(EVP_PKEY_DH, nullptr)};
  EVP_PKEY* out = nullptr;
  EXPECT_EQ(pkey_paramgen(dh.c, &out), 0);
  EXPECT_EQ(last_reason(), 126);
  EXPECT_EQ(pkey_ctx_ctrl_str(dh.c, "dh_paramgen_prime_len", "512"), 0);  // no operation yet
  EXPECT_EQ(last_reason(), 123);

  ASSERT_EQ(pkey_paramgen_init(dh.c), 1);
  EXPECT_EQ(pkey_ctx_ctrl_str(dh.c, "dh_paramgen_prime_len", "255"), -2);
  EXPECT_EQ(pkey_ctx_ctrl_str(dh.c, "dh_paramgen_generator", "1"), -2);
  EXPECT_EQ(pkey_ctx_ctrl_str(dh.c, "dh_paramgen_prime_len", "256"), 1);
  EXPECT_EQ(pkey_ctx_ctrl_str(dh.c, "dh_paramgen_generator", "5"), 1);
  int reports = 0;
  dh.c->app_data = &reports;
  dh.c->gen_callback = count_reports;
  ASSERT_EQ(pkey_paramgen(dh.c, &out), 1);
  Pkey params{out};
  EXPECT_GT(reports, 0);
  EXPECT_EQ(dh.c->progress_info[0], 3);  // the last report: the prime is done
  EXPECT_EQ(pkey_bits(params.k), 256);
  const DhKey* group = static_cast<const DhKey*>(params.k->key);
  EXPECT_NE(bn_is_word(group->g, 5), 0);
  Pkey a{generate_key(params.k)}, b{generate_key(params.k)};
  Bytes secrets[2];
  for (int i = 0; i < 2; i++) {
    Ctx ctx{pkey_ctx_new(i == 0 ? a.k : b.k, nullptr)};
    ASSERT_EQ(pkey_derive_init(ctx.c), 1);
    ASSERT_EQ(pkey_derive_set_peer(ctx.c, i == 0 ? b.k : a.k), 1);
    size_t len = 32;
    secrets[i].resize(len);
    ASSERT_EQ(pkey_ctx_ctrl_str(ctx.c, "dh_pad", "1"), 1);
    ASSERT_EQ(pkey_derive(ctx.c, secrets[i].data(), &len), 1);
    EXPECT_EQ(len, 32u);
  }
  EXPECT_EQ(secrets[0], secrets[1]);

  // DSA: 512-bit p with a 160-bit q (SHA-1 by q's size).
  Ctx dsa{pkey_ctx_new_id(EVP_PKEY_DSA, nullptr)};
  ASSERT_EQ(pkey_paramgen_init(dsa.c), 1);
  EXPECT_EQ(pkey_ctx_ctrl_str(dsa.c, "dsa_paramgen_q_bits", "192"), 0);
  EXPECT_EQ(pkey_ctx_ctrl_str(dsa.c, "dsa_paramgen_bits", "511"), 0);
  ASSERT_EQ(pkey_ctx_ctrl_str(dsa.c, "dsa_paramgen_bits", "512"), 1);
  ASSERT_EQ(pkey_ctx_ctrl_str(dsa.c, "dsa_paramgen_q_bits", "160"), 1);
  reports = 0;
  dsa.c->app_data = &reports;
  dsa.c->gen_callback = count_reports;
  EVP_PKEY* dsa_out = nullptr;
  ASSERT_EQ(pkey_paramgen(dsa.c, &dsa_out), 1);
  Pkey dsa_params{dsa_out};
  EXPECT_GT(reports, 0);
  EXPECT_EQ(pkey_bits(dsa_params.k), 512);
  EXPECT_EQ(pkey_missing_parameters(dsa_params.k), 0);
  Pkey signer{generate_key(dsa_params.k)};
  EXPECT_EQ(pkey_size(signer.k), 48u);  // DER signature bound for a 160-bit q
  {
    // The signing digest: MD5 is refused; a digest of another length than the one set is refused.
    Ctx sc{pkey_ctx_new(signer.k, nullptr)};
    ASSERT_EQ(pkey_sign_init(sc.c), 1);
    error_queue_clear();
    EXPECT_EQ(pkey_ctx_set_md(sc.c, md_md5()), 0);
    EXPECT_EQ(last_reason(), 111);
    ASSERT_EQ(pkey_ctx_set_md(sc.c, md_sha256()), 1);
    Bytes digest(20, 7), out(48);
    size_t out_len = out.size();
    EXPECT_EQ(pkey_sign(sc.c, out.data(), &out_len, digest.data(), digest.size()), 0);
    EXPECT_EQ(last_reason(), 133);
  }
  EXPECT_EQ(pkey_cmp_parameters(signer.k, dsa_params.k), 1);
  const Bytes msg = {'m'};
  DigestGuard s;
  ASSERT_EQ(digest_sign_init(&s.d, nullptr, md_sha1(), nullptr, signer.k), 1);
  size_t len = 0;
  ASSERT_EQ(digest_sign_oneshot(&s.d, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes sig(len);
  ASSERT_EQ(digest_sign_oneshot(&s.d, sig.data(), &len, msg.data(), msg.size()), 1);
  DigestGuard v;
  ASSERT_EQ(digest_verify_init(&v.d, nullptr, md_sha1(), nullptr, signer.k), 1);
  EXPECT_EQ(digest_verify_oneshot(&v.d, sig.data(), len, msg.data(), msg.size()), 1);

  // EC: the curve named by "ec_paramgen_curve"; without one, NO_PARAMETERS_SET (124). A key
  // generated from the parameters is on that curve.
  Ctx ec{pkey_ctx_new_id(EVP_PKEY_EC, nullptr)};
  ASSERT_EQ(pkey_paramgen_init(ec.c), 1);
  EVP_PKEY* none = nullptr;
  error_queue_clear();
  EXPECT_EQ(pkey_paramgen(ec.c, &none), 0);
  EXPECT_EQ(last_reason(), 124);
  ASSERT_EQ(pkey_ctx_ctrl_str(ec.c, "ec_paramgen_curve", "P-384"), 1);
  EVP_PKEY* ec_out = nullptr;
  ASSERT_EQ(pkey_paramgen(ec.c, &ec_out), 1);
  Pkey ec_params{ec_out};
  EXPECT_EQ(pkey_id(ec_params.k), 408);
  EXPECT_EQ(pkey_missing_parameters(ec_params.k), 0);
  EXPECT_EQ(pkey_bits(ec_params.k), 384);
  Pkey ec_key{generate_key(ec_params.k)};
  EXPECT_EQ(pkey_cmp_parameters(ec_key.k, ec_params.k), 1);
  Pkey ec_256{generate_key(nullptr, "P-256")};
  EXPECT_EQ(pkey_cmp_parameters(ec_256.k, ec_params.k), 0);
  // The EC parameter slots: an EC object without a key record has no parameters, cannot give
  // them and cannot be compared; a copy takes the curve.
  Pkey bare{pkey_new()};
  ASSERT_EQ(evp_pkey_set_type(bare.k, EVP_PKEY_EC), 1);
  EXPECT_EQ(pkey_missing_parameters(bare.k), 1);
  EXPECT_LT(pkey_cmp_parameters(bare.k, ec_params.k), 0);
  // Without a key record, or with a key that has no curve yet, the size and bit length are 0.
  EcKey* curveless = ec_key_new();
  ASSERT_NE(curveless, nullptr);
  Pkey holds_curveless{pkey_new()};
  ASSERT_EQ(evp_pkey_assign_ec_key(holds_curveless.k, curveless), 1);
  for (EVP_PKEY* k : {bare.k, holds_curveless.k}) {
    EXPECT_EQ(pkey_bits(k), 0);
    EXPECT_EQ(pkey_size(k), 0u);
  }
  Pkey to{pkey_new()};
  ASSERT_EQ(evp_pkey_set_type(to.k, EVP_PKEY_EC), 1);
  error_queue_clear();
  EXPECT_EQ(pkey_copy_parameters(to.k, bare.k), 0);
  EXPECT_EQ(last_reason(), 120);  // NO_KEY_SET: the source holds no EC key at all
  // The slot itself, for a source without an EC key: NO_KEY_SET (6, 120).
  error_queue_clear();
  EXPECT_EQ(to.k->key_method->copy_parameters(to.k, bare.k), 0);
  EXPECT_EQ(error_peek_last(), (6u << 24) | 120);
  ASSERT_EQ(pkey_copy_parameters(to.k, ec_params.k), 1);
  EXPECT_EQ(pkey_cmp_parameters(to.k, ec_params.k), 1);
  error_queue_clear();
}

Bytes hex(const char* text) {
  Bytes out;
  for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

// An HMAC key from a context's pending key.
EVP_PKEY* hmac_keygen(const char* name, const char* value) {
  Ctx gen{pkey_ctx_new_id(EVP_PKEY_HMAC, nullptr)};
  EXPECT_NE(gen.c, nullptr);
  if (gen.c == nullptr) return nullptr;
  EXPECT_EQ(pkey_keygen_init(gen.c), 1);
  if (pkey_ctx_ctrl_str(gen.c, name, value) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  EXPECT_EQ(pkey_keygen(gen.c, &out), 1);
  return out;
}

// HMAC keys in the framework: key generation from "key"/"hexkey", signing through
// digest-then-sign, and the refusals.
TEST(EvpHmacKey, ContextsAndDigestSign) {
  // RFC 4231 test case 2.
  const Bytes data = {'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a', ' ', 'w', 'a', 'n',
                      't', ' ', 'f', 'o', 'r', ' ', 'n', 'o', 't', 'h', 'i', 'n', 'g', '?'};
  const Bytes expected = hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Pkey from_text{hmac_keygen("key", "Jefe")};
  Pkey from_hex{hmac_keygen("hexkey", "4a656665")};
  ASSERT_NE(from_text.k, nullptr);
  ASSERT_NE(from_hex.k, nullptr);
  EXPECT_EQ(pkey_id(from_text.k), 855);
  EXPECT_EQ(hmac_keygen("hexkey", "4a65666"), nullptr);  // odd number of digits
  const std::string long_text(40000, 'k');
  Pkey long_key{hmac_keygen("key", long_text.c_str())};
  ASSERT_NE(long_key.k, nullptr);
  size_t key_len = 0;
  ASSERT_EQ(pkey_get_raw_private_key(long_key.k, nullptr, &key_len), 1);
  EXPECT_EQ(key_len, 0x7fffu);

  struct Case {
    const char* name;
    size_t buffer;  // 0: a length query
    int result;
    size_t len;
    int reason;
  } cases[] = {
      {"length query", 0, 1, 32, 0},
      {"buffer one byte short", 31, 0, 31, 100},
      {"exact buffer", 32, 1, 32, 0},
      {"larger buffer", 64, 1, 32, 0},
  };
  for (EVP_PKEY* key : {from_text.k, from_hex.k}) {
    DigestGuard s;
    ASSERT_EQ(digest_sign_init(&s.d, nullptr, md_sha256(), nullptr, key), 1);
    EXPECT_EQ(s.d.flags, 0x800u);
    ASSERT_EQ(digest_update(&s.d, data.data(), data.size()), 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes mac(c.buffer);
      size_t len = c.buffer;
      error_queue_clear();
      EXPECT_EQ(digest_sign_final(&s.d, c.buffer == 0 ? nullptr : mac.data(), &len), c.result);
      EXPECT_EQ(len, c.len);
      EXPECT_EQ(c.reason == 0 ? 0 : last_reason(), c.reason);
      // Finals work on a copy: every successful final gives the same MAC.
      if (c.result == 1 && c.buffer != 0) {
        EXPECT_EQ(Bytes(mac.begin(), mac.begin() + 32), expected);
      }
    }
    // The one-shot absorbs the message into the state fed above, so it MACs both.
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    Bytes mac(32), want(32);
    size_t len = 32;
    ASSERT_EQ(digest_sign_oneshot(&s.d, mac.data(), &len, data.data(), data.size()), 1);
    unsigned want_len = 0;
    ASSERT_NE(
        hmac_oneshot(md_sha256(), "Jefe", 4, twice.data(), twice.size(), want.data(), &want_len),
        nullptr);
    EXPECT_EQ(mac, want);
    // The plain digest final has no state of its own to finish here.
    uint8_t direct[64];
    EXPECT_EQ(digest_final_ex(&s.d, direct, nullptr), 0);
    // Another bit beside 0x800: not an HMAC signing context.
    s.d.flags |= 1;
    error_queue_clear();
    EXPECT_EQ(digest_sign_final(&s.d, mac.data(), &len), 0);
    EXPECT_EQ(last_reason(), 125);
  }
  // HMAC verification is refused at set-up.
  DigestGuard v;
  error_queue_clear();
  EXPECT_EQ(digest_verify_init(&v.d, nullptr, md_sha256(), nullptr, from_text.k), 0);
  EXPECT_EQ(last_reason(), 125);
  // The controls' own answers.
  Ctx gen{pkey_ctx_new_id(EVP_PKEY_HMAC, nullptr)};
  error_queue_clear();
  EXPECT_EQ(pkey_ctx_ctrl_str(gen.c, "key", "x"), 0);  // no operation started
  EXPECT_EQ(last_reason(), 123);
  ASSERT_EQ(pkey_keygen_init(gen.c), 1);
  EXPECT_EQ(pkey_ctx_ctrl(gen.c, -1, -1, 4118, 0x8000, nullptr), -2);
  EXPECT_EQ(pkey_ctx_ctrl_str(gen.c, "key", nullptr), 0);
  EXPECT_EQ(pkey_ctx_ctrl_str(gen.c, "salt", "x"), -2);
  error_queue_clear();
  EXPECT_EQ(pkey_ctx_ctrl(gen.c, -1, -1, 9999, 0, nullptr), -2);
  EXPECT_EQ(last_reason(), 101);
  Ctx copy{pkey_ctx_dup(gen.c)};
  ASSERT_NE(copy.c, nullptr);
  error_queue_clear();
}

// Rules of the key objects and the generation operation.
Bytes marshal(int (*fn)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) {
  CBB cbb;
  Bytes out;
  EXPECT_EQ(cbb_init(&cbb, 0), 1);
  if (fn(&cbb, key)) out.assign(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
  cbb_cleanup(&cbb);
  return out;
}

// The lattice slots of the framework: key generation and encapsulation from a caller's seed, the
// generation seed, raw keys and parameter comparison; the version-1 private key form of the 25519
// types.
TEST(EvpKeySlots, DeterministicSeedsRawKeysAndVersionOne) {
  Ctx gen{pkey_ctx_new_id(EVP_PKEY_KEM, nullptr)};
  ASSERT_NE(gen.c, nullptr);
  ASSERT_EQ(pkey_ctx_kem_set_params(gen.c, 989), 1);
  const Bytes seed(64, 0x5a);
  size_t seed_len = 0;
  EVP_PKEY* out = nullptr;
  error_queue_clear();
  // A KEM context has no control hook: any control is COMMAND_NOT_SUPPORTED, before the
  // operation checks.
  EXPECT_EQ(pkey_ctx_ctrl(gen.c, -1, -1, 3, 0, nullptr), 0);
  EXPECT_EQ(last_reason(), 101);
  EXPECT_EQ(pkey_keygen_deterministic(gen.c, &out, seed.data(), &seed_len), 0);
  EXPECT_EQ(last_reason(), 126);  // key generation not started
  ASSERT_EQ(pkey_keygen_init(gen.c), 1);
  ASSERT_EQ(pkey_keygen_deterministic(gen.c, nullptr, nullptr, &seed_len), 1);
  EXPECT_EQ(seed_len, 64u);
  seed_len = 63;
  error_queue_clear();
  EXPECT_EQ(pkey_keygen_deterministic(gen.c, &out, seed.data(), &seed_len), 0);
  EXPECT_EQ(last_reason(), 133);
  EXPECT_EQ(out, nullptr);
  seed_len = 64;
  ASSERT_EQ(pkey_keygen_deterministic(gen.c, &out, seed.data(), &seed_len), 1);
  Pkey a{out};
  out = nullptr;
  ASSERT_EQ(pkey_keygen_deterministic(gen.c, &out, seed.data(), &seed_len), 1);
  Pkey b{out};
  EXPECT_EQ(pkey_id(a.k), EVP_PKEY_KEM);
  EXPECT_EQ(pkey_cmp(a.k, b.k), 1);  // the same seed gives the same key
  EXPECT_EQ(pkey_cmp_parameters(a.k, b.k), 1);
  Pkey other_set{pkey_kem_new(990)};
  EXPECT_EQ(pkey_cmp_parameters(a.k, other_set.k), 0);

  // The seed comes back; raw keys have the set's lengths.
  size_t n = 0;
  ASSERT_EQ(pkey_get_private_seed(a.k, nullptr, &n), 1);
  EXPECT_EQ(n, 64u);
  Bytes got(64);
  ASSERT_EQ(pkey_get_private_seed(a.k, got.data(), &n), 1);
  EXPECT_EQ(got, seed);
  n = 63;
  error_queue_clear();
  EXPECT_EQ(pkey_get_private_seed(a.k, got.data(), &n), 0);
  EXPECT_EQ(last_reason(), 100);
  ASSERT_EQ(pkey_key_method_hook(a.k, nullptr, &n), 1);
  EXPECT_EQ(n, 1184u);
  ASSERT_EQ(pkey_get_raw_private_key(a.k, nullptr, &n), 1);
  EXPECT_EQ(n, 2400u);
  Bytes pub(1184);
  n = pub.size();
  ASSERT_EQ(pkey_key_method_hook(a.k, pub.data(), &n), 1);
  Pkey pub_only{pkey_kem_new_raw_public(989, pub.data(), pub.size())};
  error_queue_clear();
  EXPECT_EQ(pkey_get_private_seed(pub_only.k, nullptr, &n), 0);
  EXPECT_EQ(last_reason(), 130);  // no private key
  Pkey bare{pkey_kem_new(989)};
  error_queue_clear();
  EXPECT_EQ(pkey_get_private_seed(bare.k, nullptr, &n), 0);
  EXPECT_EQ(last_reason(), 130);

  // Deterministic encapsulation to the public key, decapsulated with the generated key.
  Ctx enc{pkey_ctx_new(pub_only.k, nullptr)};
  size_t ct_len = 0, ss_len = 0, coins_len = 0;
  ASSERT_EQ(pkey_encapsulate_deterministic(enc.c, nullptr, &ct_len, nullptr, &ss_len, nullptr,
                                           &coins_len),
            1);
  EXPECT_EQ(ct_len, 1088u);
  EXPECT_EQ(ss_len, 32u);
  EXPECT_EQ(coins_len, 32u);
  Bytes ct(1088), ss(32), ct2(1088), ss2(32), coins(32, 9);
  coins_len = 31;
  error_queue_clear();
  EXPECT_EQ(pkey_encapsulate_deterministic(enc.c, ct.data(), &ct_len, ss.data(), &ss_len,
                                           coins.data(), &coins_len),
            0);
  EXPECT_EQ(last_reason(), 133);
  coins_len = 32;
  ASSERT_EQ(pkey_encapsulate_deterministic(enc.c, ct.data(), &ct_len, ss.data(), &ss_len,
                                           coins.data(), &coins_len),
            1);
  ASSERT_EQ(pkey_encapsulate_deterministic(enc.c, ct2.data(), &ct_len, ss2.data(), &ss_len,
                                           coins.data(), &coins_len),
            1);
  EXPECT_EQ(ct, ct2);
  EXPECT_EQ(ss, ss2);
  Ctx dec{pkey_ctx_new(a.k, nullptr)};
  Bytes back(32);
  size_t back_len = back.size();
  ASSERT_EQ(pkey_decapsulate(dec.c, back.data(), &back_len, ct.data(), ct.size()), 1);
  EXPECT_EQ(back, ss);

  // ML-DSA keys hand out their 32-byte seed too.
  Pkey dsa_params{pkey_pqdsa_new(994)};
  Ctx dgen{pkey_ctx_new(dsa_params.k, nullptr)};
  ASSERT_EQ(pkey_keygen_init(dgen.c), 1);
  EVP_PKEY* dsa = nullptr;
  ASSERT_EQ(pkey_keygen(dgen.c, &dsa), 1);
  Pkey dsa_key{dsa};
  ASSERT_EQ(pkey_get_private_seed(dsa, nullptr, &n), 1);
  EXPECT_EQ(n, 32u);
  ASSERT_EQ(pkey_key_method_hook(dsa, nullptr, &n), 1);
  EXPECT_EQ(n, 1312u);

  // Types without these slots.
  Ctx ec{pkey_ctx_new_id(EVP_PKEY_EC, nullptr)};
  ASSERT_EQ(pkey_keygen_init(ec.c), 1);
  struct Case {
    const char* name;
    std::function<int()> call;
  } refusals[] = {
      {"deterministic key generation on EC",
       [&] { return pkey_keygen_deterministic(ec.c, &out, seed.data(), &seed_len); }},
      {"deterministic encapsulation on EC",
       [&] {
         return pkey_encapsulate_deterministic(ec.c, ct.data(), &ct_len, ss.data(), &ss_len,
                                               coins.data(), &coins_len);
       }},
      {"seed of an RSA key", [&] { return pkey_get_private_seed(shared_key(), nullptr, &n); }},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    error_queue_clear();
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(last_reason(), 125);
  }

  // Version 1 of an Ed25519 PrivateKeyInfo carries the public key in [1].
  const Bytes ed_seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes ed_pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Pkey ed{pkey_new_raw_private_key(EVP_PKEY_ED25519, ed_seed.data(), ed_seed.size())};
  ASSERT_NE(ed.k, nullptr);
  Bytes expect = hex("3051020101300506032b657004220420");
  expect.insert(expect.end(), ed_seed.begin(), ed_seed.end());
  expect.insert(expect.end(), {0x81, 0x21, 0x00});
  expect.insert(expect.end(), ed_pub.begin(), ed_pub.end());
  const Bytes v1 = marshal(pkey_marshal_private_key_with_public, ed.k);
  EXPECT_EQ(v1, expect);
  CBS cbs;
  cbs_init(&cbs, v1.data(), v1.size());
  Pkey back_ed{pkey_parse_private_key(&cbs)};
  ASSERT_NE(back_ed.k, nullptr);
  EXPECT_EQ(pkey_cmp(back_ed.k, ed.k), 1);
  error_queue_clear();
  EXPECT_TRUE(marshal(pkey_marshal_private_key_with_public, shared_key()).empty());
  EXPECT_EQ(last_reason(), 128);
  error_queue_clear();
}

// EC keys assigned to key objects: the object takes the key (assign) or a copy (set1) and signs
// with it; a null key is refused.
TEST(EvpKeyObjects, EcAssignAndSet1) {
  Pkey source{generate_key(nullptr, "P-256")};
  const EcKey* original = pkey_get0_ec_key(source.k);
  ASSERT_NE(original, nullptr);

  EcKey* taken = ec_key_new();
  ASSERT_NE(taken, nullptr);
  *taken = *original;
  // A key with its own method: the finish hook runs once, when the object lets the key go.
  static int finished = 0;
  static const EcKeyMethod counting{nullptr, [](EcKey*) { ++finished; }, nullptr, nullptr, 0};
  taken->key_method = &counting;
  Pkey assigned{pkey_new()};
  ASSERT_EQ(evp_pkey_assign_ec_key(assigned.k, taken), 1);  // `taken` belongs to the object now
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(pkey_id(assigned.k), 408);
  EXPECT_EQ(pkey_cmp(assigned.k, source.k), 1);

  Pkey copied{pkey_new()};
  EcKey* kept = ec_key_new();
  ASSERT_NE(kept, nullptr);
  *kept = *original;
  ASSERT_EQ(pkey_set1_ec_key(copied.k, kept), 1);
  EXPECT_EQ(pkey_cmp(copied.k, source.k), 1);
  ec_key_free(kept);  // the caller's own reference; the object is unaffected
  EXPECT_EQ(pkey_cmp(copied.k, source.k), 1);

  // The assigned key signs; the source's public key verifies.
  const Bytes msg = {'e', 'c'};
  DigestGuard s;
  ASSERT_EQ(digest_sign_init(&s.d, nullptr, md_sha256(), nullptr, assigned.k), 1);
  size_t len = 0;
  ASSERT_EQ(digest_sign_oneshot(&s.d, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes sig(len);
  ASSERT_EQ(digest_sign_oneshot(&s.d, sig.data(), &len, msg.data(), msg.size()), 1);
  sig.resize(len);
  DigestGuard v;
  ASSERT_EQ(digest_verify_init(&v.d, nullptr, md_sha256(), nullptr, source.k), 1);
  EXPECT_EQ(digest_verify_oneshot(&v.d, sig.data(), sig.size(), msg.data(), msg.size()), 1);

  Pkey empty{pkey_new()};
  EXPECT_EQ(evp_pkey_assign_ec_key(empty.k, nullptr), 0);
  EXPECT_EQ(pkey_set1_ec_key(empty.k, nullptr), 0);
  EXPECT_EQ(pkey_assign(empty.k, 408, nullptr), 0);
  EXPECT_EQ(pkey_id(empty.k), 0);
  // pkey_assign of type 408 forwards to the EC assign.
  EcKey* via_assign = ec_key_new();
  ASSERT_NE(via_assign, nullptr);
  *via_assign = *original;
  ASSERT_EQ(pkey_assign(empty.k, 408, via_assign), 1);
  EXPECT_EQ(pkey_cmp(empty.k, source.k), 1);
  digest_ctx_cleanup(&s.d);  // the signing context held a reference on the object
  pkey_free(assigned.k);
  assigned.k = nullptr;
  EXPECT_EQ(finished, 1);
}

TEST(EvpKeyObjects, BindingAndGenerationEdges) {
  // Rebinding to an unknown type leaves an object that held a key unbound and empty.
  Pkey k{dh_params("2")};
  error_queue_clear();
  EXPECT_EQ(evp_pkey_set_type(k.k, 5), 0);
  EXPECT_EQ(last_reason(), 128);
  EXPECT_EQ(k.k->type_id, 0);
  EXPECT_EQ(k.k->key, nullptr);
  EXPECT_EQ(k.k->key_method, nullptr);
  EXPECT_EQ(evp_pkey_set_type(nullptr, 6), 1);
  // A failing key generation releases the caller's object and clears the pointer.
  Ctx gen{pkey_ctx_new_id(EVP_PKEY_DH, nullptr)};  // no parameters to generate on
  ASSERT_EQ(pkey_keygen_init(gen.c), 1);
  EVP_PKEY* mine = pkey_new();
  pkey_up_ref(mine);
  EVP_PKEY* handed = mine;
  EXPECT_EQ(pkey_keygen(gen.c, &handed), 0);
  EXPECT_EQ(handed, nullptr);
  EXPECT_EQ(mine->ref_count.load(), 1u);
  pkey_free(mine);
  // Verification starts on a type that has only the message hook (Ed25519).
  Ctx edgen{pkey_ctx_new_id(EVP_PKEY_ED25519, nullptr)};
  EVP_PKEY* ed = nullptr;
  ASSERT_EQ(pkey_keygen_init(edgen.c), 1);
  ASSERT_EQ(pkey_keygen(edgen.c, &ed), 1);
  Pkey ed_key{ed};
  Ctx ver{pkey_ctx_new(ed, nullptr)};
  EXPECT_EQ(pkey_verify_init(ver.c), 1);
  EXPECT_EQ(ver.c->operation, 16);
  error_queue_clear();
  // Accessors by type.
  EXPECT_EQ(pkey_get0_dsa(ed), nullptr);
  EXPECT_EQ(last_reason(), 108);
  EXPECT_EQ(pkey_get0_ec_key(shared_key()), nullptr);
  EXPECT_EQ(last_reason(), 106);
  // Raw public keys of the 25519 types, in and out.
  Bytes raw(32);
  size_t raw_len = raw.size();
  ASSERT_EQ(pkey_key_method_hook(ed, raw.data(), &raw_len), 1);
  for (int type : {948, 949, 997}) {
    SCOPED_TRACE(type);
    Pkey pub{pkey_new_raw_key(type, nullptr, raw.data(), raw.size())};
    ASSERT_NE(pub.k, nullptr);
    EXPECT_EQ(pkey_id(pub.k), type);
    size_t len = 0;
    ASSERT_EQ(pkey_key_method_hook(pub.k, nullptr, &len), 1);
    Bytes back(len);
    ASSERT_EQ(pkey_key_method_hook(pub.k, back.data(), &len), 1);
    EXPECT_EQ(back, raw);
  }
  // Raw private keys of the 25519 types: the seed or scalar comes back, with its public half.
  for (int type : {948, 949, 997}) {
    SCOPED_TRACE(type);
    const Bytes seed(32, 0x42);
    Pkey priv{pkey_new_raw_private_key(type, seed.data(), seed.size())};
    ASSERT_NE(priv.k, nullptr);
    Bytes back(32);
    size_t len = back.size();
    ASSERT_EQ(pkey_get_raw_private_key(priv.k, back.data(), &len), 1);
    EXPECT_EQ(back, seed);
    len = 0;
    EXPECT_EQ(pkey_key_method_hook(priv.k, nullptr, &len), 1);
    EXPECT_EQ(len, 32u);
  }
  error_queue_clear();
  EXPECT_EQ(pkey_new_raw_key(6, nullptr, raw.data(), raw.size()), nullptr);
  EXPECT_EQ(last_reason(), 128);
  size_t len = 0;
  EXPECT_EQ(pkey_key_method_hook(shared_key(), nullptr, &len), 0);
  EXPECT_EQ(last_reason(), 125);
  // Rebinding an object to a lattice parameter set.
  Pkey pq{pkey_new()};
  ASSERT_EQ(pkey_kem_set_params(pq.k, 989), 1);
  EXPECT_EQ(pkey_id(pq.k), 970);
  EXPECT_EQ(pkey_pq_params_id(pq.k), 989);
  ASSERT_EQ(pkey_pqdsa_set_params(pq.k, 995), 1);
  EXPECT_EQ(pkey_id(pq.k), 993);
  EXPECT_EQ(pkey_pq_params_id(pq.k), 995);
  error_queue_clear();
  EXPECT_EQ(pkey_kem_set_params(pq.k, 991), 0);
  EXPECT_EQ(last_reason(), 128);
  // The curve for EC generation, through the control gate.
  Ctx ec{pkey_ctx_new_id(EVP_PKEY_EC, nullptr)};
  EXPECT_EQ(pkey_ctx_set_ec_curve(ec.c, 715), 0);
  EXPECT_EQ(last_reason(), 123);
  ASSERT_EQ(pkey_keygen_init(ec.c), 1);
  ASSERT_EQ(pkey_ctx_set_ec_curve(ec.c, 715), 1);  // secp384r1
  EVP_PKEY* p384 = nullptr;
  ASSERT_EQ(pkey_keygen(ec.c, &p384), 1);
  Pkey p384_key{p384};
  EXPECT_EQ(pkey_bits(p384), 384);
  EXPECT_NE(pkey_get0_ec_key(p384), nullptr);
  error_queue_clear();
}

// ---- Key encodings ------------------------------------------------------------------------------

Bytes der_of(const std::function<int(CBB*)>& write) {
  CBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  EXPECT_EQ(cbb_init(&cbb, 0), 1);
  EXPECT_EQ(write(&cbb), 1);
  EXPECT_EQ(cbb_finish(&cbb, &der, &len), 1);
  Bytes out(der, der + len);
  mem_free(der);
  return out;
}

// A TLV with a short or long definite length.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else if (content.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The algorithm is found by the key-method table's OIDs, then by the object table's aliases;
// the structure is read before the algorithm is looked up, and the key bits after.
TEST(EvpEncodings, AlgorithmLookupAndStructure) {
  EVP_PKEY* rsa = shared_key();
  // The RSAPublicKey inside the BIT STRING, and the RSAPrivateKey inside the OCTET STRING.
  const Bytes spki = der_of([&](CBB* c) { return pkey_marshal_public_key(c, rsa); });
  const Bytes p8 = der_of([&](CBB* c) { return pkey_marshal_private_key(c, rsa); });
  CBS outer, seq, alg, bits, version, octets;
  cbs_init(&outer, spki.data(), spki.size());
  ASSERT_EQ(cbs_get_asn1(&outer, &seq, CBS_ASN1_SEQUENCE), 1);
  ASSERT_EQ(cbs_get_asn1(&seq, &alg, CBS_ASN1_SEQUENCE), 1);
  ASSERT_EQ(cbs_get_asn1(&seq, &bits, CBS_ASN1_BITSTRING), 1);
  const Bytes public_key(bits.data + 1, bits.data + bits.len);
  cbs_init(&outer, p8.data(), p8.size());
  ASSERT_EQ(cbs_get_asn1(&outer, &seq, CBS_ASN1_SEQUENCE), 1);
  ASSERT_EQ(cbs_get_asn1(&seq, &version, CBS_ASN1_INTEGER), 1);
  ASSERT_EQ(cbs_get_asn1(&seq, &alg, CBS_ASN1_SEQUENCE), 1);
  ASSERT_EQ(cbs_get_asn1(&seq, &octets, CBS_ASN1_OCTETSTRING), 1);
  const Bytes private_key(octets.data, octets.data + octets.len);

  const Bytes rsa_oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  const Bytes x500_rsa = {0x55, 0x08, 0x01, 0x01};                            // 2.5.8.1.1
  const Bytes oaep = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x07};  // RSAES-OAEP
  const Bytes unknown = {0x2a, 0x03, 0x04};                                   // 1.2.3.4
  auto algorithm = [](const Bytes& oid) { return tlv(0x30, cat({tlv(0x06, oid), {0x05, 0x00}})); };
  auto spki_with = [&](const Bytes& oid, uint8_t unused) {
    return tlv(0x30, cat({algorithm(oid), tlv(0x03, cat({{unused}, public_key}))}));
  };
  struct PublicCase {
    const char* name;
    Bytes der;
    int reason;  // 0: decodes as RSA
  } public_cases[] = {
      {"rsaEncryption", spki_with(rsa_oid, 0), 0},
      {"2.5.8.1.1", spki_with(x500_rsa, 0), 0},
      {"RSAES-OAEP", spki_with(oaep, 0), 0},
      {"unknown OID", spki_with(unknown, 0), 128},
      {"unused-bits byte 01", spki_with(rsa_oid, 1), 102},
      {"unknown OID before the key bits", spki_with(unknown, 1), 128},
      {"element after the BIT STRING",
       tlv(0x30, cat({algorithm(rsa_oid), tlv(0x03, cat({{0}, public_key})), {0x05, 0x00}})), 102},
  };
  for (const PublicCase& c : public_cases) {
    SCOPED_TRACE(c.name);
    error_queue_clear();
    Pkey k{parse_spki(c.der)};
    EXPECT_EQ(k.k != nullptr, c.reason == 0);
    if (k.k != nullptr) {
      EXPECT_EQ(pkey_cmp(k.k, rsa), 1);
    }
    if (c.reason != 0) {
      EXPECT_EQ(last_reason(), c.reason);
    }
  }

  const Bytes attrs = tlv(0xa0, tlv(0x30, {0x06, 0x01, 0x00}));
  const Bytes pub1 = tlv(0x81, cat({{0}, public_key}));
  auto p8_with = [&](uint8_t v, const Bytes& oid, const Bytes& tail) {
    return tlv(0x30, cat({{0x02, 0x01, v}, algorithm(oid), tlv(0x04, private_key), tail}));
  };
  struct PrivateCase {
    const char* name;
    Bytes der;
    int reason;
  } private_cases[] = {
      {"version 0", p8_with(0, rsa_oid, {}), 0},
      {"2.5.8.1.1", p8_with(0, x500_rsa, {}), 0},
      {"version 0 with attributes", p8_with(0, rsa_oid, attrs), 0},
      {"version 0 with a public key", p8_with(0, rsa_oid, pub1), 102},
      {"version 1 with attributes", p8_with(1, rsa_oid, attrs), 0},
      // The framework hands the public key on; the RSA type refuses one.
      {"version 1 with a public key", p8_with(1, rsa_oid, cat({attrs, pub1})), 102},
      {"bytes after the public key", p8_with(1, rsa_oid, cat({pub1, {0x05, 0x00}})), 102},
      {"version 2", p8_with(2, rsa_oid, {}), 102},
      {"unknown OID", p8_with(0, unknown, {}), 128},
  };
  for (const PrivateCase& c : private_cases) {
    SCOPED_TRACE(c.name);
    error_queue_clear();
    CBS cbs;
    cbs_init(&cbs, c.der.data(), c.der.size());
    Pkey k{pkey_parse_private_key(&cbs)};
    EXPECT_EQ(k.k != nullptr, c.reason == 0);
    if (k.k != nullptr) {
      EXPECT_EQ(pkey_cmp(k.k, rsa), 1);
    }
    if (c.reason != 0) {
      EXPECT_EQ(last_reason(), c.reason);
    }
  }
  // Two keys in one input: the first call takes the first and leaves the second.
  const Bytes two = cat({spki, spki});
  CBS cbs;
  cbs_init(&cbs, two.data(), two.size());
  Pkey first{pkey_parse_public_key(&cbs)};
  ASSERT_NE(first.k, nullptr);
  EXPECT_EQ(cbs.len, spki.size());
  error_queue_clear();
}

}  // namespace
}  // namespace crypto

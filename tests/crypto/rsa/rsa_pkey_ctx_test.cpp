// The RSA context hooks added beside the framework's own tests: signature recovery, the
// public-exponent and OAEP-label text controls, and key-generation progress through the context.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/bn/bignum.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/digest/digest.h"
#include "crypto/evp/evp.h"
#include "crypto/rsa/rsa.h"

namespace crypto {
namespace {

using Bytes = std::vector<uint8_t>;

struct Ctx {
  PKeyCtx* c;
  // Frees the context when the scope ends, including when an ASSERT returns early.
  ~Ctx() { pkey_ctx_free(c); }
};
struct Pkey {
  EVP_PKEY* k = nullptr;
  // Starts null, so the destructor also covers a failed keygen that produced no key.
  ~Pkey() { pkey_free(k); }
};

// Shared between count_progress and the tests, and reset by each test before use.
int progress_calls = 0;
int stop_after = -1;
int count_progress(PKeyCtx* ctx) {
  progress_calls++;
  EXPECT_GE(ctx->progress_info[0], 0);
  // Returns nonzero to let generation go on. With stop_after = 2, the first call gives 1 < 2 (go
  // on) and the second gives 2 < 2 (stop). A negative stop_after never stops.
  return stop_after < 0 || progress_calls < stop_after;
}

// 1024-bit key with e = 3 from the "rsa_keygen_pubexp" control, progress reported to the context.
EVP_PKEY* generated_key() {
  // Generated once per process and shared by all three tests, never freed. Each test that wraps it
  // in pkey_ctx_new also calls pkey_up_ref, and any new use should do the same.
  static EVP_PKEY* key = [] {
    Ctx ctx{pkey_ctx_new_id(EVP_PKEY_RSA, nullptr)};
    // The callback is set before keygen so that progress is reported through the context during
    // generation.
    ctx.c->gen_callback = count_progress;
    EVP_PKEY* out = nullptr;
    EXPECT_EQ(pkey_keygen_init(ctx.c), 1);
    EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "rsa_keygen_bits", "1024"), 1);
    // Written in hex form; the test below checks that the resulting e is exactly 3.
    EXPECT_EQ(pkey_ctx_ctrl_str(ctx.c, "rsa_keygen_pubexp", "0x3"), 1);
    EXPECT_EQ(pkey_keygen(ctx.c, &out), 1);
    return out;
  }();
  return key;
}

TEST(RsaPkeyCtx, PubexpControlAndProgress) {
  // Both globals are reset so that counts from any earlier keygen do not carry over.
  progress_calls = 0;
  stop_after = -1;
  EVP_PKEY* key = generated_key();
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(bn_is_word(pkey_get0_rsa(key)->e, 3));
  EXPECT_GT(progress_calls, 0);

  // Unreadable text gives -2; a signing context refuses the command (and frees the number).
  Ctx gen{pkey_ctx_new_id(EVP_PKEY_RSA, nullptr)};
  ASSERT_EQ(pkey_keygen_init(gen.c), 1);
  EXPECT_EQ(pkey_ctx_ctrl_str(gen.c, "rsa_keygen_pubexp", "xyz"), -2);
  // A null value string gives 0, not the -2 that unreadable text gets.
  EXPECT_EQ(pkey_ctx_ctrl_str(gen.c, "rsa_keygen_pubexp", nullptr), 0);
  Ctx sign{pkey_ctx_new(key, nullptr)};
  pkey_up_ref(key);
  ASSERT_EQ(pkey_sign_init(sign.c), 1);
  // The public-exponent control is valid only in a keygen context; a signing context refuses it
  // with INVALID_OPERATION.
  EXPECT_EQ(pkey_ctx_ctrl_str(sign.c, "rsa_keygen_pubexp", "65537"), 0);
  EXPECT_EQ(err_reason(error_peek_last()), EVP_R_INVALID_OPERATION);

  // A callback that says stop ends the generation with a failure.
  progress_calls = 0;
  stop_after = 2;
  gen.c->gen_callback = count_progress;
  // The context keeps its keygen set-up from the call above; only the bit size is set before this
  // second run.
  ASSERT_EQ(pkey_ctx_ctrl_str(gen.c, "rsa_keygen_bits", "1024"), 1);
  Pkey stopped;
  EXPECT_EQ(pkey_keygen(gen.c, &stopped.k), 0);
  // Exactly two callbacks ran: the second returned 0, and generation ended there with a failure.
  EXPECT_EQ(progress_calls, 2);
  stop_after = -1;
}

TEST(RsaPkeyCtx, VerifyRecover) {
  EVP_PKEY* key = generated_key();
  ASSERT_NE(key, nullptr);
  Bytes digest(32);
  for (size_t i = 0; i < digest.size(); i++) digest[i] = static_cast<uint8_t>(i * 7 + 1);
  Ctx sign{pkey_ctx_new(key, nullptr)};
  pkey_up_ref(key);
  ASSERT_EQ(pkey_sign_init(sign.c), 1);
  ASSERT_EQ(pkey_ctx_set_md(sign.c, md_sha256()), 1);
  Bytes sig(128);
  size_t sig_len = sig.size();
  ASSERT_EQ(pkey_sign(sign.c, sig.data(), &sig_len, digest.data(), digest.size()), 1);

  Ctx rec{pkey_ctx_new(key, nullptr)};
  pkey_up_ref(key);
  ASSERT_EQ(pkey_verify_recover_init(rec.c), 1);
  Bytes out(128);
  size_t out_len = 0;
  // With a null output, the call only reports the size needed: the 128-byte modulus length.
  ASSERT_EQ(pkey_verify_recover(rec.c, nullptr, &out_len, sig.data(), sig_len), 1);
  EXPECT_EQ(out_len, 128u);
  out_len = 127;
  // A 127-byte buffer is one short of the modulus size, so the call is refused.
  EXPECT_EQ(pkey_verify_recover(rec.c, out.data(), &out_len, sig.data(), sig_len), 0);

  // No digest: the whole DigestInfo block comes back.
  out_len = out.size();
  ASSERT_EQ(pkey_verify_recover(rec.c, out.data(), &out_len, sig.data(), sig_len), 1);
  // Without a digest set, the DigestInfo comes back whole: a 19-byte SHA-256 prefix followed by
  // the 32-byte digest, 51 bytes.
  ASSERT_EQ(out_len, 19u + 32u);
  EXPECT_EQ(Bytes(out.begin() + 19, out.begin() + 51), digest);

  // SHA-256 set: the digest alone; another digest's prefix does not match.
  ASSERT_EQ(pkey_ctx_set_md(rec.c, md_sha256()), 1);
  out_len = out.size();
  ASSERT_EQ(pkey_verify_recover(rec.c, out.data(), &out_len, sig.data(), sig_len), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len), digest);
  ASSERT_EQ(pkey_ctx_set_md(rec.c, md_sha384()), 1);
  out_len = out.size();
  // The recovered prefix names SHA-256, so asking for SHA-384 fails even though the signature is
  // genuine.
  EXPECT_EQ(pkey_verify_recover(rec.c, out.data(), &out_len, sig.data(), sig_len), 0);
  sig[5] ^= 1;
  ASSERT_EQ(pkey_ctx_set_md(rec.c, md_sha256()), 1);
  out_len = out.size();
  // A single flipped bit in the signature makes recovery fail under the correct digest.
  EXPECT_EQ(pkey_verify_recover(rec.c, out.data(), &out_len, sig.data(), sig_len), 0);

  // RSA-PSS contexts have no recovery.
  Ctx pss{pkey_ctx_new_id(EVP_PKEY_RSA_PSS, nullptr)};
  EXPECT_EQ(pkey_verify_recover_init(pss.c), 0);
}

TEST(RsaPkeyCtx, OaepLabelControl) {
  EVP_PKEY* key = generated_key();
  ASSERT_NE(key, nullptr);
  const Bytes msg = {'h', 'i'};
  // Builds an OAEP encrypt or decrypt context on the shared key, with an optional hex label. The
  // raw pointer returned is owned by the Ctx the caller wraps it in.
  auto crypt_ctx = [&](bool encrypt, const char* label) {
    PKeyCtx* c = pkey_ctx_new(key, nullptr);
    pkey_up_ref(key);
    EXPECT_EQ(encrypt ? pkey_encrypt_init(c) : pkey_decrypt_init(c), 1);
    EXPECT_EQ(pkey_ctx_ctrl_str(c, "rsa_padding_mode", "oaep"), 1);
    if (label != nullptr) {
      EXPECT_EQ(pkey_ctx_ctrl_str(c, "rsa_oaep_label", label), 1);
    }
    return c;
  };
  Ctx enc{crypt_ctx(true, "00a1ff")};
  CBS got;
  ASSERT_EQ(pkey_ctx_ctrl(enc.c, -1, -1, EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL, 0, &got), 1);
  // The label is stored decoded from hex, so three bytes come back, not the six characters given.
  EXPECT_EQ(Bytes(got.data, got.data + got.len), (Bytes{0x00, 0xa1, 0xff}));
  Bytes ct(128);
  size_t ct_len = ct.size();
  ASSERT_EQ(pkey_encrypt(enc.c, ct.data(), &ct_len, msg.data(), msg.size()), 1);

  Bytes pt(128);
  for (const char* label : {"00a1ff", "00a1fe"}) {
    Ctx dec{crypt_ctx(false, label)};
    size_t pt_len = pt.size();
    const int ok = pkey_decrypt(dec.c, pt.data(), &pt_len, ct.data(), ct_len);
    // A label that differs only in its last byte must make decryption fail.
    EXPECT_EQ(ok, std::strcmp(label, "00a1ff") == 0 ? 1 : 0) << label;
    if (ok) {
      EXPECT_EQ(Bytes(pt.begin(), pt.begin() + pt_len), msg);
    }
  }

  // Undecodable hex gives 0; a signing context and an RSA-PSS context refuse the command.
  EXPECT_EQ(pkey_ctx_ctrl_str(enc.c, "rsa_oaep_label", "abc"), 0);
  EXPECT_EQ(pkey_ctx_ctrl_str(enc.c, "rsa_oaep_label", "zz"), 0);
  Ctx sign{pkey_ctx_new(key, nullptr)};
  pkey_up_ref(key);
  ASSERT_EQ(pkey_sign_init(sign.c), 1);
  EXPECT_EQ(pkey_ctx_ctrl_str(sign.c, "rsa_oaep_label", "00"), 0);
  EXPECT_EQ(err_reason(error_peek_last()), EVP_R_INVALID_OPERATION);
  Ctx pss{pkey_ctx_new_id(EVP_PKEY_RSA_PSS, nullptr)};
  ASSERT_EQ(pkey_keygen_init(pss.c), 1);
  EXPECT_EQ(pkey_ctx_ctrl_str(pss.c, "rsa_oaep_label", "00"), 0);
  // The PSS context rejects the control with a key-type reason, unlike the signing context's
  // INVALID_OPERATION.
  EXPECT_EQ(err_reason(error_peek_last()), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
}

}  // namespace
}  // namespace crypto

// Ed25519, Ed25519ph and X25519 key methods, raw import / export and RFC 8410 public keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "crypto/core/err.h"
#include "crypto/curve25519/curve25519_pkey.h"
#include "crypto/digest/digest.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;

// Lets unique_ptr release each context through curve_pkey_ctx_free, so a context is still freed
// when an ASSERT returns from the test early.
struct CtxDeleter {
  void operator()(CurvePkeyCtx* c) const { curve_pkey_ctx_free(c); }
};
using CtxPtr = std::unique_ptr<CurvePkeyCtx, CtxDeleter>;

// Reads the reason code of the most recent queued error, so a test can check why the call just
// before it failed.
int last_reason() { return err_reason(error_peek_last()); }

TEST(Ed25519PkeyTest, SignVerifyBuffers) {
  CurveKey key;
  CtxPtr ctx(curve_pkey_ctx_new(ed25519_pkey_method(), &key));
  ASSERT_EQ(1, ctx->method->keygen(ctx.get(), &key));
  EXPECT_EQ(key.type, PKEY_ED25519);
  std::vector<uint8_t> msg = {1, 2, 3};
  uint8_t sig[80];
  // 63 is one byte short of the 64-byte Ed25519 signature, so the first sign_message must fail
  // with kBufferTooSmall.
  size_t len = 63;
  // Empties the error queue so that last_reason reports only the failure of the next call.
  error_queue_clear();
  EXPECT_EQ(0, ctx->method->sign_message(ctx.get(), sig, &len, msg.data(), msg.size()));
  EXPECT_EQ(last_reason(), pkey_reason::kBufferTooSmall);
  len = sizeof(sig);
  ASSERT_EQ(1, ctx->method->sign_message(ctx.get(), sig, &len, msg.data(), msg.size()));
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(1, ctx->method->verify_message(ctx.get(), sig, 64, msg.data(), msg.size()));
  // The first 64 bytes are a valid signature, but a length of 65 is refused anyway.
  EXPECT_EQ(0, ctx->method->verify_message(ctx.get(), sig, 65, msg.data(), msg.size()));
  EXPECT_EQ(last_reason(), pkey_reason::kInvalidSignature);
  // A public-only key cannot sign.
  CurveKey pub;
  uint8_t raw[32];
  size_t raw_len = sizeof(raw);
  // The public half is exported and imported into a fresh key, which then holds no private part.
  ASSERT_EQ(1, raw25519_get_pub(&key, raw, &raw_len));
  ASSERT_EQ(1, ed25519_set_pub_raw(&pub, raw, raw_len));
  CtxPtr pctx(curve_pkey_ctx_new(ed25519_pkey_method(), &pub));
  // Even a null output buffer fails here, with kNotAPrivateKey rather than a length answer.
  EXPECT_EQ(0, pctx->method->sign_message(pctx.get(), nullptr, &len, msg.data(), msg.size()));
  EXPECT_EQ(last_reason(), pkey_reason::kNotAPrivateKey);
  // A key holding only the public part still verifies the signature made with the full key.
  EXPECT_EQ(1, pctx->method->verify_message(pctx.get(), sig, 64, msg.data(), msg.size()));
}

TEST(Ed25519PkeyTest, PrehashContextRules) {
  CurveKey key;
  const auto seed = from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  ASSERT_EQ(1, ed25519_set_priv_raw(&key, seed.data(), seed.size(), nullptr, 0));
  CtxPtr ctx(curve_pkey_ctx_new(ed25519ph_pkey_method(), &key));
  ASSERT_NE(ctx, nullptr);
  // SHA-512 is accepted as the prehash digest, and SHA-256 is refused with kCommandNotSupported.
  EXPECT_EQ(1,
            ctx->method->ctrl(ctx.get(), PKEY_CTRL_MD, 0, const_cast<DigestMethod*>(md_sha512())));
  EXPECT_EQ(0,
            ctx->method->ctrl(ctx.get(), PKEY_CTRL_MD, 0, const_cast<DigestMethod*>(md_sha256())));
  EXPECT_EQ(last_reason(), pkey_reason::kCommandNotSupported);
  std::vector<uint8_t> context(256, 'c');
  CurveBytes bytes{context.data(), 256};
  // A 256-byte context is refused and 255 bytes is accepted, so 255 is the largest context length.
  EXPECT_EQ(0, ctx->method->ctrl(ctx.get(), PKEY_CTRL_SET_CONTEXT, 0, &bytes));
  EXPECT_EQ(last_reason(), pkey_reason::kInvalidParameters);
  bytes.len = 255;
  EXPECT_EQ(1, ctx->method->ctrl(ctx.get(), PKEY_CTRL_SET_CONTEXT, 0, &bytes));
  CurveBytes got{};
  ASSERT_EQ(1, ctx->method->ctrl(ctx.get(), PKEY_CTRL_GET_CONTEXT, 0, &got));
  EXPECT_EQ(got.len, 255u);
  CurveBytes cleared{nullptr, 0};
  EXPECT_EQ(1, ctx->method->ctrl(ctx.get(), PKEY_CTRL_SET_CONTEXT, 0, &cleared));
  // An empty context string reads back as (null, 0).
  ASSERT_EQ(1, ctx->method->ctrl(ctx.get(), PKEY_CTRL_GET_CONTEXT, 0, &got));
  EXPECT_EQ(got.data, nullptr);
  EXPECT_EQ(got.len, 0u);

  // RFC 8032 7.3 ("abc", no context) through the method.
  uint8_t digest[65];
  unsigned dlen = 0;
  ASSERT_TRUE(digest_oneshot("abc", 3, digest, &dlen, md_sha512()));
  // Byte 64 lies past the 64-byte SHA-512 digest, so its value must not change the signature
  // checked below.
  digest[64] = 0xEE;  // a longer input: only the first 64 bytes are signed
  uint8_t sig[64];
  size_t len = sizeof(sig);
  // The 64-byte signature buffer is large enough, so kBufferTooSmall here comes from the 48-byte
  // input, which is shorter than a digest.
  EXPECT_EQ(0, ctx->method->sign(ctx.get(), sig, &len, digest, 48));
  EXPECT_EQ(last_reason(), pkey_reason::kBufferTooSmall);
  // 65 input bytes are accepted; the fixed expected signature shows that only bytes 0 to 63 were
  // signed.
  ASSERT_EQ(1, ctx->method->sign(ctx.get(), sig, &len, digest, 65));
  EXPECT_EQ(testvec::to_hex(sig),
            "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a20"
            "03d062adf5aaa10b8c61e636062aaad11c2a26083406");
  EXPECT_EQ(1, ctx->method->verify(ctx.get(), sig, 64, digest, 64));
  // copy fills a context that holds no method data yet, as a duplicate starts out.
  CtxPtr copy(new CurvePkeyCtx{ed25519ph_pkey_method(), 0, &key, nullptr, nullptr});
  // The copied context must carry the method state, here the cleared context string, for verify to
  // give the same result.
  ASSERT_EQ(1, copy->method->copy(copy.get(), ctx.get()));
  EXPECT_EQ(1, copy->method->verify(copy.get(), sig, 64, digest, 64));
}

TEST(X25519PkeyTest, DeriveAndZeroPeer) {
  CurveKey a, b;
  CtxPtr ctx(curve_pkey_ctx_new(x25519_pkey_method(), &a));
  ASSERT_EQ(1, ctx->method->keygen(ctx.get(), &a));
  ASSERT_EQ(1, ctx->method->keygen(ctx.get(), &b));
  ctx->peer_key = &b;
  size_t len = 0;
  // A null output asks only for the size; the shared secret is 32 bytes.
  ASSERT_EQ(1, ctx->method->derive(ctx.get(), nullptr, &len));
  EXPECT_EQ(len, 32u);
  uint8_t ab[32], ba[32];
  len = 31;
  // A 31-byte output length is refused.
  EXPECT_EQ(0, ctx->method->derive(ctx.get(), ab, &len));
  len = 32;
  ASSERT_EQ(1, ctx->method->derive(ctx.get(), ab, &len));
  CtxPtr back(curve_pkey_ctx_new(x25519_pkey_method(), &b));
  back->peer_key = &a;
  // len is still 32 from the earlier derive, so this call has room for the full secret.
  ASSERT_EQ(1, back->method->derive(back.get(), ba, &len));
  // Both sides derive the same secret, ab from a with b's public value and ba from b with a's.
  EXPECT_EQ(0, std::memcmp(ab, ba, 32));
  // The all-zero public value gives an all-zero secret: refused, zeros left in the output.
  CurveKey zero;
  const uint8_t zeros[32] = {};
  // Importing the all-zero value succeeds; the refusal comes only at derive.
  ASSERT_EQ(1, x25519_set_pub_raw(&zero, zeros, 32));
  ctx->peer_key = &zero;
  // Filling with 0xAA means the check below proves the output was overwritten with zeros, not left
  // as it was.
  std::memset(ab, 0xAA, sizeof(ab));
  EXPECT_EQ(0, ctx->method->derive(ctx.get(), ab, &len));
  EXPECT_EQ(last_reason(), pkey_reason::kInvalidPeerKey);
  EXPECT_EQ(0, std::memcmp(ab, zeros, 32));
}

TEST(Raw25519Test, ImportExportAndSpki) {
  const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  CurveKey key;
  EXPECT_EQ(1, ed25519_set_priv_raw(&key, seed.data(), 32, pub.data(), 32));
  auto wrong = pub;
  wrong[0] ^= 1;
  CurveKey other;
  // The stored public value does not match the seed, so the import fails with kDecodeError and
  // other keeps type 0.
  EXPECT_EQ(0, ed25519_set_priv_raw(&other, seed.data(), 32, wrong.data(), 32));
  EXPECT_EQ(last_reason(), pkey_reason::kDecodeError);
  EXPECT_EQ(other.type, 0);  // nothing installed
  uint8_t out[32];
  size_t len = 0;
  // A null output returns only the private length, 32.
  ASSERT_EQ(1, raw25519_get_priv(&key, nullptr, &len));
  EXPECT_EQ(len, 32u);
  len = 31;
  EXPECT_EQ(0, raw25519_get_priv(&key, out, &len));
  len = 32;
  ASSERT_EQ(1, raw25519_get_priv(&key, out, &len));
  EXPECT_EQ(0, std::memcmp(out, seed.data(), 32));

  uint8_t spki[64];
  size_t spki_len = 0;
  ASSERT_EQ(1, raw25519_pub_encode(&key, spki, sizeof(spki), &spki_len));
  // The encoding is a 12-byte prefix plus 32 key bytes, 44 bytes in all; the outer length 0x2a
  // (42) covers everything after the two-byte header.
  EXPECT_EQ(testvec::to_hex({spki, spki_len}), "302a300506032b6570032100" + testvec::to_hex(pub));
  CurveKey back;
  ASSERT_EQ(1, raw25519_pub_decode(&back, spki, spki_len));
  EXPECT_EQ(back.type, PKEY_ED25519);
  EXPECT_FALSE(back.raw.has_private);
  // NULL parameters are refused.
  auto with_null = from_hex("302c300706032b65700500032100" + testvec::to_hex(pub));
  // The same key with an explicit NULL parameter inside the algorithm identifier is refused.
  EXPECT_EQ(0, raw25519_pub_decode(&back, with_null.data(), with_null.size()));

  // PrivateKeyInfo v0 (as another implementation writes it) and v1 round trips.
  uint8_t p8[100];
  size_t p8_len = 0;
  // Version 0 wraps the 32-byte seed in an octet string nested inside another octet string and
  // carries no public key.
  ASSERT_EQ(1, raw25519_priv_encode(&key, false, p8, sizeof(p8), &p8_len));
  EXPECT_EQ(testvec::to_hex({p8, p8_len}),
            "302e020100300506032b657004220420" + testvec::to_hex(seed));
  // Version 1 also carries the public key, which is why p8 is larger than the 48-byte v0 form.
  ASSERT_EQ(1, raw25519_priv_encode(&key, true, p8, sizeof(p8), &p8_len));
  CurveKey reread;
  ASSERT_EQ(1, raw25519_priv_decode(&reread, p8, p8_len));
  // All 64 raw bytes match, so the reread key has both the seed and the public value.
  EXPECT_EQ(0, std::memcmp(reread.raw.bytes, key.raw.bytes, 64));
  // The public field ends with an unused-bits byte and then 32 key bytes; setting that byte to 1
  // must make decoding fail.
  p8[p8_len - 33] = 1;  // the public field's unused-bits byte
  EXPECT_EQ(0, raw25519_priv_decode(&reread, p8, p8_len));
  // Attributes after the key are skipped; a public key field needs version 1.
  const std::string v0 = "020100300506032b65700422" + std::string("0420") + testvec::to_hex(seed);
  const std::string pub_field = "812100" + testvec::to_hex(pub);
  // An empty attribute set after a v0 key is accepted, a public field under version 0 is refused,
  // and trailing bytes after the attributes are refused.
  for (const auto& [body, ok] : {std::pair{v0 + "a000", true}, std::pair{v0 + pub_field, false},
                                 std::pair{v0 + "a000" + "0500", false}}) {
    char len[24];
    // The outer length is written as a single short-form byte, which works because each body is
    // under 128 bytes: 48, 81 and 50.
    std::snprintf(len, sizeof(len), "%02zx", body.size() / 2);
    const auto der = from_hex("30" + std::string(len) + body);
    EXPECT_EQ(ok ? 1 : 0, raw25519_priv_decode(&reread, der.data(), der.size())) << body;
  }

  // X25519: public value derived from the scalar.
  const auto x_priv = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  CurveKey x;
  // Only the scalar is given, so the public value must be computed from it.
  ASSERT_EQ(1, x25519_set_priv_raw(&x, x_priv.data(), 32, nullptr, 0));
  len = 32;
  ASSERT_EQ(1, raw25519_get_pub(&x, out, &len));
  EXPECT_EQ(testvec::to_hex(out),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace crypto

// The EC key method through its context record: length queries, buffer rules, strict DER
// verification, derivation, controls.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "crypto/core/err.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/curve_pkey.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

// Lets the unique_ptr release the context through curve_pkey_ctx_free, so a context is freed even
// when an ASSERT leaves the test body early.
struct CtxDeleter {
  void operator()(CurvePkeyCtx* c) const { curve_pkey_ctx_free(c); }
};
using CtxPtr = std::unique_ptr<CurvePkeyCtx, CtxDeleter>;

// Builds a context on the EC method for the given key and sets its operation field directly. The
// key may be null, as for key and parameter generation; the context does not free it.
CtxPtr make_ctx(CurveKey* key, int op) {
  CtxPtr ctx(curve_pkey_ctx_new(ec_pkey_method(), key));
  ctx->operation = op;
  return ctx;
}

// Key generation with no key in the context: the curve is chosen first through the NID control,
// then keygen fills the key. EXPECT rather than ASSERT, because a helper that returns a value
// cannot use ASSERT; on failure the returned key is left as keygen left it.
CurveKey generate(int nid) {
  CurveKey key;
  auto ctx = make_ctx(nullptr, PKEY_OP_KEYGEN);
  EXPECT_EQ(1, ctx->method->ctrl(ctx.get(), PKEY_CTRL_EC_PARAMGEN_CURVE_NID, nid, nullptr));
  EXPECT_EQ(1, ctx->method->keygen(ctx.get(), &key));
  return key;
}

// A null signature buffer is a length query: P-256 reports 72, the largest DER form, 2 header
// bytes plus two INTEGERs of 2 + 33 bytes each.
TEST(EcPkeyTest, SignLengthsAndStrictVerify) {
  CurveKey key = generate(NID_X9_62_prime256v1);
  auto ctx = make_ctx(&key, PKEY_OP_SIGN);
  std::vector<uint8_t> digest(32, 9);
  size_t len = 0;
  ASSERT_EQ(1, ctx->method->sign(ctx.get(), nullptr, &len, digest.data(), digest.size()));
  EXPECT_EQ(len, 72u);
  uint8_t sig[80];
  len = 71;  // one short of the maximum: refused even if this signature would fit
  // The queue is emptied so that error_peek_last shows only the entry from the refused call below.
  error_queue_clear();
  EXPECT_EQ(0, ctx->method->sign(ctx.get(), sig, &len, digest.data(), digest.size()));
  EXPECT_EQ(err_reason(error_peek_last()), pkey_reason::kBufferTooSmall);
  // With room for the largest form, signing succeeds and len is set to the signature's real
  // length, which verify is then given.
  len = sizeof(sig);
  ASSERT_EQ(1, ctx->method->sign(ctx.get(), sig, &len, digest.data(), digest.size()));
  EXPECT_EQ(1, ctx->method->verify(ctx.get(), sig, len, digest.data(), digest.size()));
  // A trailing byte, and r with an extra leading zero, are refused.
  std::vector<uint8_t> trailing(sig, sig + len);
  trailing.push_back(0);
  EXPECT_EQ(0, ctx->method->verify(ctx.get(), trailing.data(), trailing.size(), digest.data(),
                                   digest.size()));
  // sig[0] is the SEQUENCE tag, sig[1] its length, sig[2] the INTEGER tag and sig[3] r's length.
  // These are single short-form octets because a P-256 signature's content is under 128 bytes.
  const size_t rlen = sig[3];
  std::vector<uint8_t> padded;
  padded.reserve(len + 1);
  // Rewrites the header with the SEQUENCE and r lengths each one larger, then an extra 0x00 before
  // r's content. For example, a 32-byte r becomes 33 bytes, 00 || r, a non-minimal INTEGER.
  for (uint8_t b : {uint8_t{0x30}, static_cast<uint8_t>(sig[1] + 1), uint8_t{0x02},
                    static_cast<uint8_t>(rlen + 1), uint8_t{0x00}}) {
    padded.push_back(b);
  }
  // Copies r's content and all of s unchanged from index 4 on, so only the added zero differs from
  // the valid signature.
  for (size_t i = 4; i < len; i++) padded.push_back(sig[i]);
  EXPECT_EQ(0, ctx->method->verify(ctx.get(), padded.data(), padded.size(), digest.data(),
                                   digest.size()));
}

// Derivation reports the field length for a null buffer and gives a shorter buffer the leading
// bytes of the x-coordinate.
TEST(EcPkeyTest, DeriveLengthsAndShortBuffer) {
  // Two curves so that the reported length is checked at both sizes: 32 bytes for P-256, and 66
  // for P-521, since 521 bits round up to 66 bytes.
  for (int nid : {NID_X9_62_prime256v1, NID_secp521r1}) {
    CurveKey a = generate(nid), b = generate(nid);
    auto ctx = make_ctx(&a, PKEY_OP_DERIVE);
    size_t len = 0;
    error_queue_clear();
    EXPECT_EQ(0, ctx->method->derive(ctx.get(), nullptr, &len));  // no peer yet
    EXPECT_EQ(err_reason(error_peek_last()), pkey_reason::kKeysNotSet);
    // The peer is held as a raw pointer; b lives for the whole iteration, so it outlives ctx.
    ctx->peer_key = &b;
    ASSERT_EQ(1, ctx->method->derive(ctx.get(), nullptr, &len));
    EXPECT_EQ(len, nid == NID_secp521r1 ? 66u : 32u);
    uint8_t out[66], other[66], prefix[16];
    // A 16-byte buffer is shorter than either field length. Derivation still succeeds, writes the
    // first 16 bytes and leaves short_len at 16.
    size_t short_len = sizeof(prefix);
    ASSERT_EQ(1, ctx->method->derive(ctx.get(), prefix, &short_len));
    EXPECT_EQ(short_len, 16u);
    // len still holds the full field length from the query, so this call writes the whole
    // x-coordinate.
    ASSERT_EQ(1, ctx->method->derive(ctx.get(), out, &len));
    EXPECT_EQ(0, std::memcmp(out, prefix, sizeof(prefix)));
    // The same derivation the other way round, b with peer a, must give the same bytes. This shows
    // both sides agree and the prefix was not a fluke.
    auto back = make_ctx(&b, PKEY_OP_DERIVE);
    back->peer_key = &a;
    size_t len2 = sizeof(other);
    ASSERT_EQ(1, back->method->derive(back.get(), other, &len2));
    EXPECT_EQ(len2, len);
    EXPECT_EQ(0, std::memcmp(out, other, len));
  }
}

// Digest, curve and encoding controls on the EC method, both numeric and text, and which operation
// each needs.
TEST(EcPkeyTest, Controls) {
  CurveKey p384 = generate(NID_secp384r1);
  // Key generation from a P-384 key's context without a curve control gives P-384.
  auto ctx = make_ctx(&p384, PKEY_OP_KEYGEN);
  CurveKey fresh;
  // With no curve control set, keygen takes the group of the key bound to the context.
  ASSERT_EQ(1, ctx->method->keygen(ctx.get(), &fresh));
  EXPECT_EQ(fresh.ec.group, ec_group_p384());

  // SHA-512/224 and SHA3-224 are accepted as signing digests, while MD5 is refused. The refused
  // one does not replace the stored digest, as the GET_MD query below shows.
  EXPECT_EQ(
      1, ctx->method->ctrl(ctx.get(), PKEY_CTRL_MD, 0, const_cast<DigestMethod*>(md_sha512_224())));
  EXPECT_EQ(
      1, ctx->method->ctrl(ctx.get(), PKEY_CTRL_MD, 0, const_cast<DigestMethod*>(md_sha3_224())));
  EXPECT_EQ(0, ctx->method->ctrl(ctx.get(), PKEY_CTRL_MD, 0, const_cast<DigestMethod*>(md_md5())));
  const DigestMethod* got = nullptr;
  EXPECT_EQ(1, ctx->method->ctrl(ctx.get(), PKEY_CTRL_GET_MD, 0, &got));
  EXPECT_EQ(got, md_sha3_224());

  // Curve names are matched exactly. "P-256" and "secp521r1" are accepted, while lowercase "p-256"
  // is refused with the reason checked below.
  EXPECT_EQ(1, ctx->method->ctrl_str(ctx.get(), "ec_paramgen_curve", "P-256"));
  ASSERT_EQ(1, ctx->method->keygen(ctx.get(), &fresh));
  EXPECT_EQ(fresh.ec.group, ec_group_p256());
  EXPECT_EQ(1, ctx->method->ctrl_str(ctx.get(), "ec_paramgen_curve", "secp521r1"));
  error_queue_clear();
  EXPECT_EQ(0, ctx->method->ctrl_str(ctx.get(), "ec_paramgen_curve", "p-256"));
  EXPECT_EQ(err_reason(error_peek_last()), pkey_reason::kIllegalOrUnsupportedPaddingMode);
  // Only the named-curve encoding is accepted. "explicit" and an unknown control name both return
  // -2 rather than 0.
  EXPECT_EQ(1, ctx->method->ctrl_str(ctx.get(), "ec_param_enc", "named_curve"));
  EXPECT_EQ(-2, ctx->method->ctrl_str(ctx.get(), "ec_param_enc", "explicit"));
  EXPECT_EQ(-2, ctx->method->ctrl_str(ctx.get(), "no_such_control", "x"));
  // An unknown NID is refused by the numeric curve control as well.
  EXPECT_EQ(0, ctx->method->ctrl(ctx.get(), PKEY_CTRL_EC_PARAMGEN_CURVE_NID, 12345, nullptr));
  // The curve text needs a generation operation: none started is NO_OPERATION_SET (123), a
  // derivation INVALID_OPERATION (114).
  for (const auto& [op, reason] : {std::pair{0, 123}, std::pair{PKEY_OP_DERIVE, 114}}) {
    // Operation 0 means no operation has been started on the context.
    auto other = make_ctx(&p384, op);
    error_queue_clear();
    EXPECT_EQ(0, other->method->ctrl_str(other.get(), "ec_paramgen_curve", "P-256"));
    EXPECT_EQ(err_reason(error_peek_last()), reason);
  }

  // Parameter generation makes a key with only the group.
  auto pg = make_ctx(nullptr, PKEY_OP_PARAMGEN);
  CurveKey params;
  // Parameter generation with no curve chosen fails; it succeeds once the NID control has named
  // P-384.
  EXPECT_EQ(0, pg->method->paramgen(pg.get(), &params));
  ASSERT_EQ(1, pg->method->ctrl(pg.get(), PKEY_CTRL_EC_PARAMGEN_CURVE_NID, NID_secp384r1, nullptr));
  ASSERT_EQ(1, pg->method->paramgen(pg.get(), &params));
  EXPECT_EQ(params.ec.group, ec_group_p384());
  // The generated parameters carry the group only; no private scalar is set.
  EXPECT_FALSE(params.ec.has_private);
}

}  // namespace
}  // namespace crypto

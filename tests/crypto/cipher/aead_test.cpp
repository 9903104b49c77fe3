// Behaviour of the AEAD layer and the method hooks that vectors cannot show.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/chacha/chacha.h"
#include "crypto/cipher/aead.h"
#include "crypto/cipher/cipher_error.h"
#include "crypto/cipher/internal/c20p1305_impl.h"
#include "crypto/cipher/test_hex.h"
#include "crypto/core/cpu.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"

namespace crypto {
namespace {

using symtest::hex;
using symtest::unhex;

// kKey and kNonce are shared by every test. kNonce has 24 slots so both the 24-byte XChaCha nonce
// and the 12-byte nonces can read from it; its last six bytes are zero.
const std::uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::uint8_t kNonce[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16, 17, 18};

// Owns an AeadCtx for one test: it zeroes the context, binds it to the method with kKey, and
// cleans it up at scope exit. A key_len of zero means the method's own key length. A tag_len of
// zero gives the full 16-byte tag, as the seal lengths below show. ok holds the init result so
// tests can check failures.
struct Ctx {
  AeadCtx c;
  Ctx(const AeadMethod* m, std::size_t tag_len = 0, std::size_t key_len = 0) {
    // Zeroing first gives the destructor a defined context to clean up, even when init fails.
    aead_ctx_zero(&c);
    ok = aead_ctx_init(&c, m, kKey, key_len ? key_len : m->key_len, tag_len);
  }
  ~Ctx() { aead_ctx_cleanup(&c); }
  int ok;
};

// Returns the reason code of the newest error on the queue.
std::uint32_t last_reason() { return std::uint32_t(err_reason(error_peek_last())); }

// The shared-rule loops run over these methods. The TLS variants are left out because they refuse
// the repeated nonces those loops use.
const AeadMethod* all_methods[] = {aead_aes_128_gcm(),       aead_aes_256_gcm(),
                                   aead_chacha20_poly1305(), &xchacha20_poly1305_method,
                                   &aes_128_gcm_siv_method,  &aes_256_gcm_siv_method};

// The method records: key, nonce, overhead and tag sizes, identifier and extra-input support.
TEST(AeadLayer, MethodRecords) {
  // One row per method: key, nonce, overhead and maximum tag sizes, identifier, and extra-input
  // support. Only the two GCM-SIV rows lack extra input.
  struct Row {
    const AeadMethod* m;
    int key_len, nonce_len, overhead, max_tag_len, id, extra_in;
  } rows[] = {
      {aead_aes_128_gcm(), 16, 12, 16, 16, 16, 1},
      {aead_aes_256_gcm(), 32, 12, 16, 16, 18, 1},
      {aead_aes_128_gcm_tls12(), 16, 12, 16, 16, 21, 1},
      {aead_aes_256_gcm_tls12(), 32, 12, 16, 16, 22, 1},
      {aead_aes_128_gcm_tls13(), 16, 12, 16, 16, 23, 1},
      {aead_aes_256_gcm_tls13(), 32, 12, 16, 16, 24, 1},
      {aead_chacha20_poly1305(), 32, 12, 16, 16, 5, 1},
      {&xchacha20_poly1305_method, 32, 24, 16, 16, 6, 1},
      {&aes_128_gcm_siv_method, 16, 12, 16, 16, 3, 0},
      {&aes_256_gcm_siv_method, 32, 12, 16, 16, 4, 0},
  };
  for (const Row& r : rows) {
    // The rows share one set of assertions, so the identifier labels the failing row.
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.m->key_len, r.key_len);
    EXPECT_EQ(r.m->nonce_len, r.nonce_len);
    EXPECT_EQ(r.m->overhead, r.overhead);
    EXPECT_EQ(r.m->max_tag_len, r.max_tag_len);
    EXPECT_EQ(r.m->id, r.id);
    EXPECT_EQ(r.m->extra_in_supported, r.extra_in);
  }
}

TEST(AeadLayer, ShortKeyLeavesContextUnbound) {
  for (const AeadMethod* m : all_methods) {
    error_queue_clear();
    // A key one byte short of the method's length must fail init, leave no method bound, and
    // record the key-size reason.
    Ctx ctx(m, 0, m->key_len - 1);
    EXPECT_FALSE(ctx.ok);
    EXPECT_EQ(ctx.c.method, nullptr);
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_UNSUPPORTED_KEY_SIZE));
  }
}

// Opening with a context that was never initialised is a caller error that ends the process.
TEST(AeadLayerDeathTest, OpenWithoutInitialisation) {
  // Only the method is set. The tag length stays zero from aead_ctx_zero, and open checks it and
  // aborts, which gives the expected death message.
  AeadCtx ctx;
  aead_ctx_zero(&ctx);
  ctx.method = aead_chacha20_poly1305();
  std::uint8_t nonce[12] = {}, in[32] = {}, out[32];
  std::size_t out_len = 0;
  EXPECT_DEATH(aead_open(&ctx, out, &out_len, sizeof out, nonce, 12, in, sizeof in, nullptr, 0),
               "check failed: ctx->tag_len\n");
}

// Every method: in place, capacity rules, a failed open zeroes the whole output capacity, an
// input of exactly the tag opens to nothing, and partial overlap is refused.
TEST(AeadLayer, SharedRulesForEveryMethod) {
  for (const AeadMethod* m : all_methods) {
    SCOPED_TRACE(m->id);
    Ctx ctx(m);
    ASSERT_TRUE(ctx.ok);
    // 64 message bytes, 16 for the tag and 8 spare, so the capacity is larger than the 80 sealed
    // bytes.
    std::vector<std::uint8_t> buf(64 + 16 + 8);
    for (std::size_t i = 0; i < 64; i++) buf[i] = std::uint8_t(i);
    const std::vector<std::uint8_t> pt(buf.begin(), buf.begin() + 64);
    std::size_t len = 0;
    // Seals and opens in place over one buffer, with the first five nonce bytes as associated
    // data.
    ASSERT_TRUE(aead_seal(&ctx.c, buf.data(), &len, buf.size(), kNonce, m->nonce_len, buf.data(),
                          64, kNonce, 5));
    ASSERT_EQ(len, 64u + 16);
    std::size_t plen = 0;
    ASSERT_TRUE(aead_open(&ctx.c, buf.data(), &plen, buf.size(), kNonce, m->nonce_len, buf.data(),
                          len, kNonce, 5));
    EXPECT_EQ(hex(buf.data(), plen), hex(pt));

    // No room for the tag.
    std::vector<std::uint8_t> small(64, 0xEE);
    // A 64-byte output holds the message but not the tag. The failed seal must report a length of
    // zero and zero the whole buffer, which the 0xEE fill makes visible.
    error_queue_clear();
    EXPECT_FALSE(
        aead_seal(&ctx.c, small.data(), &len, 64, kNonce, m->nonce_len, pt.data(), 64, nullptr, 0));
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_BUFFER_TOO_SMALL));
    EXPECT_EQ(len, 0u);
    for (auto b : small) ASSERT_EQ(b, 0);

    // Empty message: the tag alone opens to nothing.
    std::uint8_t tag_only[16];
    // Sealing nothing gives exactly the 16-byte tag, and opening it needs no output capacity.
    ASSERT_TRUE(
        aead_seal(&ctx.c, tag_only, &len, 16, kNonce, m->nonce_len, nullptr, 0, nullptr, 0));
    std::uint8_t none[1];
    EXPECT_TRUE(aead_open(&ctx.c, none, &plen, 0, kNonce, m->nonce_len, tag_only, 16, nullptr, 0));
    EXPECT_EQ(plen, 0u);

    // Shorter than the tag, and a flipped tag bit: failure zeroes the whole capacity.
    std::vector<std::uint8_t> out(100, 0xAA);
    // The 0xAA fill shows that a failed open writes zeros over all 100 bytes of capacity, not just
    // the plaintext length.
    error_queue_clear();
    // 15 bytes is one short of the tag, so no ciphertext can be split off.
    EXPECT_FALSE(aead_open(&ctx.c, out.data(), &plen, out.size(), kNonce, m->nonce_len, tag_only,
                           15, nullptr, 0));
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_BAD_DECRYPT));
    for (auto b : out) ASSERT_EQ(b, 0);
    std::vector<std::uint8_t> sealed(80);
    ASSERT_TRUE(aead_seal(&ctx.c, sealed.data(), &len, 80, kNonce, m->nonce_len, pt.data(), 64,
                          nullptr, 0));
    // Byte 70 lies in the tag, which starts at byte 64 of the 80 sealed bytes.
    sealed[70] ^= 1;
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_FALSE(aead_open(&ctx.c, out.data(), &plen, out.size(), kNonce, m->nonce_len,
                           sealed.data(), 80, nullptr, 0));
    for (auto b : out) ASSERT_EQ(b, 0);

    // Output one byte after the input.
    error_queue_clear();
    std::vector<std::uint8_t> ov(200);
    // The output starts one byte into the input, so the two overlap partly; exact in-place use was
    // accepted above.
    EXPECT_FALSE(aead_seal(&ctx.c, ov.data() + 1, &len, 100, kNonce, m->nonce_len, ov.data(), 64,
                           nullptr, 0));
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_OUTPUT_ALIASES_INPUT));

    // A tag buffer inside the ciphertext buffer is refused even at the same start.
    std::size_t tag_len;
    // The ciphertext and tag buffers start at the same address.
    EXPECT_FALSE(aead_seal_scatter(&ctx.c, ov.data(), ov.data(), &tag_len, 16, kNonce, m->nonce_len,
                                   pt.data(), 64, nullptr, 0, nullptr, 0));
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_OUTPUT_ALIASES_INPUT));
  }
}

TEST(AeadLayer, TruncatedTagsAndBadNonces) {
  {
    // A 12-byte tag context: 16 message bytes plus 12 tag bytes gives 28.
    Ctx gcm(aead_aes_128_gcm(), 12);
    ASSERT_TRUE(gcm.ok);
    Ctx full(aead_aes_128_gcm());
    std::uint8_t a[28], b[32];
    std::size_t la, lb;
    // kKey also serves as a 16-byte message.
    ASSERT_TRUE(aead_seal(&gcm.c, a, &la, sizeof a, kNonce, 12, kKey, 16, nullptr, 0));
    ASSERT_TRUE(aead_seal(&full.c, b, &lb, sizeof b, kNonce, 12, kKey, 16, nullptr, 0));
    EXPECT_EQ(la, 28u);
    EXPECT_EQ(hex(a, 28), hex(b, 28));  // the leading 12 bytes of the full tag
    // General GCM takes 1- and 64-byte nonces; an empty one is refused.
    std::uint8_t n64[64] = {1};
    EXPECT_TRUE(aead_seal(&full.c, b, &lb, sizeof b, n64, 1, kKey, 16, nullptr, 0));
    EXPECT_TRUE(aead_seal(&full.c, b, &lb, sizeof b, n64, 64, kKey, 16, nullptr, 0));
    error_queue_clear();
    EXPECT_FALSE(aead_seal(&full.c, b, &lb, sizeof b, n64, 0, kKey, 16, nullptr, 0));
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_INVALID_NONCE_SIZE));
  }
  {
    // ChaCha20-Poly1305 also accepts a truncated 12-byte tag, so the sealed length is 16 + 12 =
    // 28.
    Ctx c12(aead_chacha20_poly1305(), 12);
    ASSERT_TRUE(c12.ok);
    std::uint8_t out[32];
    std::size_t len;
    ASSERT_TRUE(aead_seal(&c12.c, out, &len, sizeof out, kNonce, 12, kKey, 16, nullptr, 0));
    EXPECT_EQ(len, 28u);
    std::uint8_t back[32];
    error_queue_clear();
    // 16 tag bytes against a 12-byte tag context.
    EXPECT_FALSE(aead_open_gather(&c12.c, back, kNonce, 12, out, 16, out + 16, 16, nullptr, 0));
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_BAD_DECRYPT));
    error_queue_clear();
    // A 17-byte tag is above the 16-byte maximum, so init fails with TOO_LARGE.
    Ctx c17(aead_chacha20_poly1305(), 17);
    EXPECT_FALSE(c17.ok);
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_TOO_LARGE));
    // Nonces one byte either side of 12 are refused.
    for (std::size_t nl : {11, 13}) {
      error_queue_clear();
      EXPECT_FALSE(aead_seal(&c12.c, out, &len, sizeof out, kNonce, nl, kKey, 16, nullptr, 0));
      EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_UNSUPPORTED_NONCE_SIZE));
    }
    Ctx x(&xchacha20_poly1305_method);
    error_queue_clear();
    // XChaCha needs the 24-byte nonce, so 12 bytes are refused.
    EXPECT_FALSE(aead_seal(&x.c, out, &len, sizeof out, kNonce, 12, kKey, 16, nullptr, 0));
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_UNSUPPORTED_NONCE_SIZE));
  }
  {
    error_queue_clear();
    // Unlike GCM above, GCM-SIV refuses a 12-byte tag at init with TAG_TOO_LARGE.
    Ctx siv(&aes_128_gcm_siv_method, 12);
    EXPECT_FALSE(siv.ok);
    EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_TAG_TOO_LARGE));
  }
}

// RFC 8439 section 2.8.2, on every path: generic, SSE form, AVX2 form.
TEST(ChaCha20Poly1305, Rfc8439ExampleOnEveryPath) {
  // Each key byte is 0x80 plus its index.
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; i++) key[i] = std::uint8_t(0x80 + i);
  const auto nonce = unhex("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // Each path hides capability bits so a different implementation runs; w1 and w2 go into the
  // second and third mask words.
  struct Path {
    const char* name;
    std::uint32_t w1, w2;
  } paths[] = {{"default", 0, 0},
               {"sse", 0, cpu_bit::kAvx2},
               {"generic", cpu_bit::kSse41 | cpu_bit::kSsse3, cpu_bit::kAvx2}};
  for (const auto& p : paths) {
    ScopedCpuMaskForTest mask(0, p.w1, p.w2, 0);
    SCOPED_TRACE(p.name);
    AeadCtx ctx;
    aead_ctx_zero(&ctx);
    ASSERT_TRUE(aead_ctx_init(&ctx, aead_chacha20_poly1305(), key.data(), 32, 0));
    std::vector<std::uint8_t> out(text.size() + 16);
    std::size_t len;
    ASSERT_TRUE(aead_seal(&ctx, out.data(), &len, out.size(), nonce.data(), 12,
                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                          aad.data(), aad.size()));
    EXPECT_EQ(hex(out.data(), len), want);
    std::vector<std::uint8_t> back(text.size());
    // Opens all of out, the full sealed length, into a buffer exactly as large as the plaintext.
    ASSERT_TRUE(aead_open(&ctx, back.data(), &len, back.size(), nonce.data(), 12, out.data(),
                          out.size(), aad.data(), aad.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
  }
}

// Seal and open agree across the stitched forms and the generic path for lengths around every
// block-count threshold.
TEST(ChaCha20Poly1305, FormsAgreeAcrossLengths) {
  // The fixed seed makes failures reproducible.
  std::mt19937 rng(11);
  std::vector<std::uint8_t> pt(20000), ad(17);
  for (auto& b : pt) b = std::uint8_t(rng());
  for (auto& b : ad) b = std::uint8_t(rng());
  const std::uint32_t masks[][2] = {{0, 0}, {0, cpu_bit::kAvx2}, {cpu_bit::kSse41, 0}};
  // Every edge of the stitched forms' block counts: short inputs, the start, the bulk loop and
  // each remainder size, for both forms.
  for (std::size_t len :
       {0,    1,    15,   16,   17,   63,   64,   65,   127,  128,   129,   191,
        192,  193,  255,  256,  257,  319,  320,  321,  383,  384,   385,   447,
        448,  449,  511,  512,  513,  575,  576,  577,  647,  648,   703,   704,
        705,  832,  833,  959,  960,  961,  1000, 1023, 1024, 1025,  1087,  1088,
        1100, 2047, 2048, 2049, 2063, 2175, 2176, 3009, 4111, 16384, 16385, 20000}) {
    for (std::size_t ad_len : {0, 1, 13, 16, 17}) {
      std::string ref;
      for (const auto& mk : masks) {
        ScopedCpuMaskForTest mask(0, mk[0], mk[1], 0);
        AeadCtx ctx;
        aead_ctx_zero(&ctx);
        aead_ctx_init(&ctx, aead_chacha20_poly1305(), kKey, 32, 0);
        std::vector<std::uint8_t> out(len + 16);
        std::size_t n;
        ASSERT_TRUE(aead_seal(&ctx, out.data(), &n, out.size(), kNonce, 12, pt.data(), len,
                              ad.data(), ad_len));
        // The first mask sets ref and every later mask must reproduce it; out always holds at
        // least the 16 tag bytes, so ref is never left empty.
        if (ref.empty()) ref = hex(out);
        EXPECT_EQ(hex(out), ref) << "len " << len << " ad " << ad_len << " mask " << mk[0] << "/"
                                 << mk[1];
        // Opens with one byte of spare capacity.
        std::vector<std::uint8_t> back(len + 1);
        ASSERT_TRUE(aead_open(&ctx, back.data(), &n, back.size(), kNonce, 12, out.data(),
                              out.size(), ad.data(), ad_len));
        EXPECT_EQ(hex(back.data(), n), hex(pt.data(), len));
        // In place both ways.
        std::vector<std::uint8_t> buf(pt.begin(), pt.begin() + len);
        // Grows the buffer to hold the tag after the plaintext, then seals and opens in place.
        buf.resize(len + 16);
        ASSERT_TRUE(aead_seal(&ctx, buf.data(), &n, buf.size(), kNonce, 12, buf.data(), len,
                              ad.data(), ad_len));
        EXPECT_EQ(hex(buf), ref);
        // Opening in place over all len + 16 bytes must return n equal to len.
        ASSERT_TRUE(aead_open(&ctx, buf.data(), &n, buf.size(), kNonce, 12, buf.data(), buf.size(),
                              ad.data(), ad_len));
        EXPECT_EQ(hex(buf.data(), n), hex(pt.data(), len));
      }
    }
  }
}

// A ciphertext of all-ones bytes gives every hash limb its largest value; the hash forms (radix
// 2^64 in the stitched forms, radix 2^26 on the generic path) agree on its tag.
TEST(ChaCha20Poly1305, AllOnesCiphertextAgreesAcrossForms) {
  // 4111 bytes, also in the length list above, covers bulk passes and a remainder.
  const std::size_t len = 4111;
  Ctx ctx(aead_chacha20_poly1305());
  std::vector<std::uint8_t> zeros(len), stream(len + 16), pt(len);
  std::size_t n;
  // Sealing zeros leaves the key stream in the first len bytes of stream.
  ASSERT_TRUE(aead_seal(&ctx.c, stream.data(), &n, stream.size(), kNonce, 12, zeros.data(), len,
                        nullptr, 0));
  // The plaintext is the key stream inverted, so its ciphertext under the same key and nonce is
  // all 0xFF bytes.
  for (std::size_t i = 0; i < len; i++) pt[i] = std::uint8_t(stream[i] ^ 0xFF);
  std::string ref;
  const std::uint32_t masks[][2] = {{0, 0}, {0, cpu_bit::kAvx2}, {cpu_bit::kSse41, 0}};
  for (const auto& mk : masks) {
    ScopedCpuMaskForTest mask(0, mk[0], mk[1], 0);
    std::vector<std::uint8_t> out(len + 16);
    ASSERT_TRUE(
        aead_seal(&ctx.c, out.data(), &n, out.size(), kNonce, 12, pt.data(), len, nullptr, 0));
    ASSERT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + len),
              std::vector<std::uint8_t>(len, 0xFF));
    if (ref.empty()) ref = hex(out);
    EXPECT_EQ(hex(out), ref) << mk[0] << "/" << mk[1];
  }
}

TEST(ChaCha20Poly1305, ExtraInputContinuesTheStream) {
  // Short and long messages (the long one runs the stitched forms' bulk loop).
  for (std::size_t len : {std::size_t{100}, std::size_t{3000}}) {
    for (std::uint32_t w1 : {0u, cpu_bit::kSse41}) {
      ScopedCpuMaskForTest mask(0, w1, 0, 0);
      Ctx ctx(aead_chacha20_poly1305());
      // pt holds the message followed by 5 extra bytes; whole and back hold message plus extra for
      // the gather open.
      std::vector<std::uint8_t> pt(len + 5), ct(len), whole(len + 5), back(len + 5);
      for (std::size_t i = 0; i < pt.size(); i++) pt[i] = std::uint8_t(i);
      // 21 bytes: the 5 encrypted extra bytes, then the 16-byte tag.
      std::uint8_t tag[21];
      std::size_t tag_len;
      ASSERT_TRUE(aead_seal_scatter(&ctx.c, ct.data(), tag, &tag_len, sizeof tag, kNonce, 12,
                                    pt.data(), len, pt.data() + len, 5, nullptr, 0));
      EXPECT_EQ(tag_len, 21u);
      // The extra bytes continue the key stream right after the message.
      std::uint8_t block[64] = {};
      // The message uses blocks from counter 1 onward, so the extra bytes fall in block 1 + len /
      // 64 at offset len % 64. For len 100 that is block 2, offset 36; for 3000 it is block 47,
      // offset 56. Both leave room for 5 bytes within one 64-byte block.
      chacha20_ctr32(block, block, 64, kKey, kNonce, std::uint32_t(1 + len / 64));
      for (std::size_t i = 0; i < 5; i++) EXPECT_EQ(tag[i], pt[len + i] ^ block[len % 64 + i]);
      std::memcpy(whole.data(), ct.data(), len);
      std::memcpy(whole.data() + len, tag, 5);
      // The message and the extra ciphertext open together as len + 5 bytes under the 16-byte tag
      // that follows the extra bytes.
      ASSERT_TRUE(aead_open_gather(&ctx.c, back.data(), kNonce, 12, whole.data(), len + 5, tag + 5,
                                   16, nullptr, 0));
      EXPECT_EQ(hex(back), hex(pt));
      error_queue_clear();
      // 20 bytes cannot hold 5 extra bytes plus a 16-byte tag.
      EXPECT_FALSE(aead_seal_scatter(&ctx.c, ct.data(), tag, &tag_len, 20, kNonce, 12, pt.data(),
                                     len, pt.data() + len, 5, nullptr, 0));
      EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_BUFFER_TOO_SMALL));
    }
  }
  // AES-GCM extra input: the tag buffer gets the encrypted extra bytes, then the tag.
  Ctx gcm(aead_aes_256_gcm());
  // 30 message bytes and 10 extra bytes, so the tag buffer needs 10 + 16 = 26.
  std::uint8_t pt[40], ct[30], tag[26], whole[40], back[40];
  for (int i = 0; i < 40; i++) pt[i] = std::uint8_t(3 * i);
  std::size_t tag_len;
  ASSERT_TRUE(aead_seal_scatter(&gcm.c, ct, tag, &tag_len, sizeof tag, kNonce, 12, pt, 30, pt + 30,
                                10, nullptr, 0));
  EXPECT_EQ(tag_len, 26u);
  std::memcpy(whole, ct, 30);
  std::memcpy(whole + 30, tag, 10);
  ASSERT_TRUE(aead_open_gather(&gcm.c, back, kNonce, 12, whole, 40, tag + 10, 16, nullptr, 0));
  EXPECT_EQ(hex(back, 40), hex(pt, 40));
  // GCM-SIV takes no extra input.
  Ctx siv(&aes_128_gcm_siv_method);
  error_queue_clear();
  EXPECT_FALSE(aead_seal_scatter(&siv.c, ct, tag, &tag_len, sizeof tag, kNonce, 12, pt, 30, pt + 30,
                                 10, nullptr, 0));
  EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_INVALID_OPERATION));
}

// Extra input at every kind of message end (short input, the seal start's two cases, a bulk
// pass's partial end, each remainder size; ending inside a 16-byte block or on its edge): the
// message and extra ciphertext are one ChaCha20 stream, every form gives the same bytes, and the
// message and extra ciphertext open as one message under the tag.
TEST(ChaCha20Poly1305, ExtraInputAgreesAcrossForms) {
  const std::uint32_t masks[][2] = {{0, 0}, {0, cpu_bit::kAvx2}, {cpu_bit::kSse41, 0}};
  const std::uint8_t ad[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // The message lengths end on block edges and at each remainder; the extra lengths fall below, at
  // and past 16 bytes.
  for (std::size_t len :
       {0, 1, 15, 16, 100, 128, 129, 191, 192, 193, 200, 320, 321, 447, 448, 449, 648, 705, 1025}) {
    for (std::size_t extra_len : {1, 5, 16, 17, 40}) {
      std::vector<std::uint8_t> pt(len + extra_len);
      for (std::size_t i = 0; i < pt.size(); i++) pt[i] = std::uint8_t(7 * i + 1);
      // The expected ciphertext of message plus extra is one ChaCha20 stream from counter 1,
      // applied in place.
      std::vector<std::uint8_t> stream(pt);
      chacha20_ctr32(stream.data(), stream.data(), stream.size(), kKey, kNonce, 1);
      std::string ref;
      for (const auto& mk : masks) {
        ScopedCpuMaskForTest mask(0, mk[0], mk[1], 0);
        Ctx ctx(aead_chacha20_poly1305());
        // whole and back each have a spare byte; whole is trimmed to the exact size once the extra
        // ciphertext is copied in.
        std::vector<std::uint8_t> whole(len + extra_len + 1), tag(extra_len + 16),
            back(len + extra_len + 1);
        std::size_t tag_len;
        ASSERT_TRUE(aead_seal_scatter(&ctx.c, whole.data(), tag.data(), &tag_len, tag.size(),
                                      kNonce, 12, pt.data(), len, pt.data() + len, extra_len, ad,
                                      sizeof ad));
        ASSERT_EQ(tag_len, extra_len + 16);
        // Copies the encrypted extra bytes from the front of the tag buffer, so whole becomes the
        // full ciphertext.
        std::memcpy(whole.data() + len, tag.data(), extra_len);
        whole.resize(len + extra_len);
        EXPECT_EQ(hex(whole), hex(stream)) << "len " << len << " extra " << extra_len;
        if (ref.empty()) ref = hex(tag);
        EXPECT_EQ(hex(tag), ref) << "len " << len << " extra " << extra_len << " mask " << mk[0]
                                 << "/" << mk[1];
        ASSERT_TRUE(aead_open_gather(&ctx.c, back.data(), kNonce, 12, whole.data(), whole.size(),
                                     tag.data() + extra_len, 16, ad, sizeof ad));
        back.resize(pt.size());
        EXPECT_EQ(hex(back), hex(pt)) << "len " << len << " extra " << extra_len;
      }
    }
  }
}

// XChaCha20-Poly1305 must match ChaCha20-Poly1305 keyed with the HChaCha20 subkey of kNonce, using
// a 12-byte nonce of four zero bytes followed by the last 8 bytes of kNonce.
TEST(ChaCha20Poly1305, XChaChaIsChaChaUnderTheSubkey) {
  Ctx x(&xchacha20_poly1305_method);
  std::uint8_t subkey[32];
  hchacha20_subkey(subkey, kKey, kNonce);
  AeadCtx c;
  aead_ctx_zero(&c);
  ASSERT_TRUE(aead_ctx_init(&c, aead_chacha20_poly1305(), subkey, 32, 0));
  std::uint8_t n12[12] = {};
  std::memcpy(n12 + 4, kNonce + 16, 8);
  std::uint8_t a[50], b[50];
  std::size_t la, lb;
  // The 30-byte message and the 3-byte associated data both come from kKey.
  ASSERT_TRUE(aead_seal(&x.c, a, &la, 50, kNonce, 24, kKey, 30, kKey, 3));
  ASSERT_TRUE(aead_seal(&c, b, &lb, 50, n12, 12, kKey, 30, kKey, 3));
  EXPECT_EQ(hex(a, la), hex(b, lb));
}

// The nonce is a 4-byte fixed part followed by a big-endian 64-bit counter, and each seal must use
// a counter above the previous one.
TEST(AesGcmTls, Tls12NonceMustRise) {
  Ctx ctx(aead_aes_128_gcm_tls12());
  auto seal = [&](std::uint64_t n) {
    std::uint8_t nonce[12] = {0xAB, 0xCD, 0xEF, 0x01};
    // Writes n big-endian into nonce bytes 4 to 11.
    for (int i = 0; i < 8; i++) nonce[4 + i] = std::uint8_t(n >> (56 - 8 * i));
    std::uint8_t out[32];
    std::size_t len;
    return aead_seal(&ctx.c, out, &len, sizeof out, nonce, 12, kKey, 8, nullptr, 0);
  };
  EXPECT_TRUE(seal(0));
  EXPECT_TRUE(seal(1));
  EXPECT_TRUE(seal(5));
  error_queue_clear();
  EXPECT_FALSE(seal(5));
  EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_INVALID_NONCE));
  EXPECT_FALSE(seal(4));
  EXPECT_FALSE(seal(UINT64_MAX));
  std::uint8_t out[32];
  std::size_t len;
  error_queue_clear();
  // An 8-byte nonce is refused outright.
  EXPECT_FALSE(aead_seal(&ctx.c, out, &len, sizeof out, kNonce, 8, kKey, 8, nullptr, 0));
  EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_UNSUPPORTED_NONCE_SIZE));
}

TEST(AesGcmTls, Tls13SequenceFromTheFirstNonce) {
  Ctx ctx(aead_aes_256_gcm_tls13());
  // The last 8 nonce bytes are seq XOR mask, so sequence 0 exposes the mask itself.
  const std::uint64_t mask = 0x1122334455667788ull;
  auto seal = [&](std::uint64_t seq) {
    std::uint8_t nonce[12] = {7, 7, 7, 7};
    const std::uint64_t v = seq ^ mask;
    for (int i = 0; i < 8; i++) nonce[4 + i] = std::uint8_t(v >> (56 - 8 * i));
    std::uint8_t out[32];
    std::size_t len;
    return aead_seal(&ctx.c, out, &len, sizeof out, nonce, 12, kKey, 8, nullptr, 0);
  };
  EXPECT_TRUE(seal(0));  // fixes the mask
  // A repeat or a step back fails, while a gap such as 1 to 7 is accepted.
  EXPECT_FALSE(seal(0));
  EXPECT_TRUE(seal(1));
  EXPECT_FALSE(seal(1));
  EXPECT_TRUE(seal(7));
  EXPECT_FALSE(seal(6));
}

// Saved after three seals and restored into a fresh context: the third sequence number is
// refused, the fourth accepted.
TEST(AesGcmTls, Tls13StateSurvivesSaveAndRestore) {
  const std::uint64_t mask = 0x0102030405060708ull;
  auto seal = [&](AeadCtx* c, std::uint64_t seq) {
    std::uint8_t nonce[12] = {};
    const std::uint64_t v = seq ^ mask;
    for (int i = 0; i < 8; i++) nonce[4 + i] = std::uint8_t(v >> (56 - 8 * i));
    std::uint8_t out[32];
    std::size_t len;
    return aead_seal(c, out, &len, sizeof out, nonce, 12, kKey, 8, nullptr, 0);
  };
  Ctx a(aead_aes_128_gcm_tls13());
  // Three seals leave 3 as the next expected sequence.
  ASSERT_TRUE(seal(&a.c, 0) && seal(&a.c, 1) && seal(&a.c, 2));
  CBB cbb;
  ASSERT_TRUE(cbb_init(&cbb, 16));
  ASSERT_TRUE(aead_ctx_serialize_state(&a.c, &cbb));
  std::uint8_t* der;
  std::size_t der_len;
  // The finished DER is 21 bytes: 30 13 wraps 19 bytes, made of 020101 (version 1), 020103 (next
  // sequence 3), 0208 with the eight mask bytes, and 010100 (FALSE).
  ASSERT_TRUE(cbb_finish(&cbb, &der, &der_len));
  // SEQUENCE { 1, 3, mask, FALSE }
  EXPECT_EQ(hex(der, der_len),
            "3013020101020103020801020304050607080101"
            "00");
  Ctx b(aead_aes_128_gcm_tls13());
  CBS cbs;
  cbs_init(&cbs, der, der_len);
  ASSERT_TRUE(aead_ctx_deserialize_state(&b.c, &cbs));
  // The restored context refuses sequence 2 and continues at 3, as the original context would.
  EXPECT_FALSE(seal(&b.c, 2));
  EXPECT_TRUE(seal(&b.c, 3));
  mem_free(der);
  // Version 2 is refused.
  const auto bad = unhex(
      "30130201020201030208010203040506070801010"
      "0");
  // The same encoding with the version integer set to 2.
  cbs_init(&cbs, bad.data(), bad.size());
  error_queue_clear();
  EXPECT_FALSE(aead_ctx_deserialize_state(&b.c, &cbs));
  EXPECT_EQ(last_reason(), std::uint32_t(CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX));
  // Serialising state is refused for a plain, non-TLS GCM context.
  Ctx plain(aead_aes_128_gcm());
  CBB c2;
  cbb_init(&c2, 16);
  EXPECT_FALSE(aead_ctx_serialize_state(&plain.c, &c2));
  cbb_cleanup(&c2);
}

}  // namespace
}  // namespace crypto

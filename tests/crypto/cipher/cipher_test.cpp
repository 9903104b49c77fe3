// The streaming ChaCha20-Poly1305 cipher record and the legacy records through the cipher layer.

#include "crypto/cipher/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cipher/test_hex.h"
#include "crypto/des/des.h"

namespace crypto {
namespace {

using symtest::hex;
using symtest::unhex;

// Known-answer vector shared by the streaming tests. Key, nonce, AAD and plaintext are held as
// bytes; the expected ciphertext and tag are held as lower-case hex, so they compare directly with
// hex().
struct Rfc {
  std::vector<std::uint8_t> key, nonce, aad, pt;
  std::string ct, tag;
  Rfc() {
    key.resize(32);
    // The key bytes run 0x80, 0x81, … up to 0x9f at index 31.
    for (int i = 0; i < 32; i++) key[i] = std::uint8_t(0x80 + i);
    nonce = unhex("070000004041424344454647");
    aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    // The text is 114 bytes long, which is the total that the piece sizes in EncryptsInPieces add
    // up to.
    pt.assign(text.begin(), text.end());
    ct = "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
         "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
         "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
    tag = "1ae10b594f09e26a7e902ecbd0600691";
  }
};

// Pins every field of the streaming record, so any change to its identifier, sizes or flags fails
// here first.
TEST(StreamingChaCha20Poly1305, MethodRecord) {
  const CipherMethod& m = cipher_chacha20_poly1305;
  EXPECT_EQ(m.nid, 950);
  EXPECT_EQ(m.block_size, 1u);
  EXPECT_EQ(m.key_len, 32u);
  EXPECT_EQ(m.iv_len, 12u);
  EXPECT_EQ(m.ctx_size, 688u);
  EXPECT_EQ(m.flags, 0x1F80u);
}

TEST(StreamingChaCha20Poly1305, EncryptsInPieces) {
  const Rfc v;
  // Runs twice: once with the AAD fed in a single 12-byte call and once split as 5 + 7; both runs
  // must give the same tag.
  for (bool split_aad : {false, true}) {
    CipherCtx ctx{};
    // The last argument 1 sets up encryption; the decrypt test passes 0.
    ASSERT_TRUE(cipher_ctx_init(&ctx, &cipher_chacha20_poly1305, v.key.data(), v.nonce.data(), 1));
    if (split_aad) {
      // A null output pointer marks the input as additional data, and the call returns the number
      // of bytes it took.
      EXPECT_EQ(cipher_update(&ctx, nullptr, v.aad.data(), 5), 5);
      EXPECT_EQ(cipher_update(&ctx, nullptr, v.aad.data() + 5, 7), 7);
    } else {
      EXPECT_EQ(cipher_update(&ctx, nullptr, v.aad.data(), 12), 12);
    }
    std::vector<std::uint8_t> out(v.pt.size());
    std::size_t pos = 0;
    // The pieces 1, 63, 1 and 49 sum to 114. The first two end exactly on the 64-byte block
    // boundary, and the third starts the next block with a single byte, so both leftover keystream
    // and partial blocks are exercised.
    for (std::size_t piece : {1, 63, 1, 49}) {
      EXPECT_EQ(cipher_update(&ctx, out.data() + pos, v.pt.data() + pos, piece), int(piece));
      pos += piece;
    }
    // Null input and output with length 0 finishes the message and fixes the tag that GET_TAG then
    // reads.
    EXPECT_EQ(cipher_update(&ctx, nullptr, nullptr, 0), 0);
    EXPECT_EQ(hex(out), v.ct);
    std::uint8_t tag[16];
    EXPECT_EQ(cipher_ctx_ctrl(&ctx, CIPHER_CTRL_AEAD_GET_TAG, 16, tag), 1);
    EXPECT_EQ(hex(tag, 16), v.tag);
    // An encrypting context refuses SET_TAG with 0.
    EXPECT_EQ(cipher_ctx_ctrl(&ctx, CIPHER_CTRL_AEAD_SET_TAG, 16, tag), 0);  // not when encrypting
    // A tag length of 0 or 17 is refused with 0, while 16 succeeds.
    EXPECT_EQ(cipher_ctx_ctrl(&ctx, CIPHER_CTRL_AEAD_GET_TAG, 0, tag), 0);
    EXPECT_EQ(cipher_ctx_ctrl(&ctx, CIPHER_CTRL_AEAD_GET_TAG, 17, tag), 0);
    // An IV length of 12 is accepted here and 16 is refused.
    EXPECT_EQ(cipher_ctx_ctrl(&ctx, CIPHER_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
    EXPECT_EQ(cipher_ctx_ctrl(&ctx, CIPHER_CTRL_AEAD_SET_IVLEN, 16, nullptr), 0);
    // An unknown control code returns -1, which sets it apart from the 0 returned when a known
    // code is refused.
    EXPECT_EQ(cipher_ctx_ctrl(&ctx, 99, 0, nullptr), -1);
    cipher_ctx_cleanup(&ctx);
  }
}

// Decrypts three times: with the right tag, with a tag one bit off, and with no tag set. Only the
// first run finishes with 0.
TEST(StreamingChaCha20Poly1305, DecryptChecksTheTag) {
  const Rfc v;
  const auto ct = unhex(v.ct);
  auto tag = unhex(v.tag);
  for (int variant = 0; variant < 3; variant++) {
    CipherCtx ctx{};
    ASSERT_TRUE(cipher_ctx_init(&ctx, &cipher_chacha20_poly1305, v.key.data(), v.nonce.data(), 0));
    std::vector<std::uint8_t> t = tag;
    // Flips a single bit (0x10) of tag byte 3.
    if (variant == 1) t[3] ^= 0x10;
    if (variant != 2) {
      EXPECT_EQ(cipher_ctx_ctrl(&ctx, CIPHER_CTRL_AEAD_SET_TAG, 16, t.data()), 1);
      // On a decrypting context SET_TAG succeeds and GET_TAG returns 0.
      EXPECT_EQ(cipher_ctx_ctrl(&ctx, CIPHER_CTRL_AEAD_GET_TAG, 16, t.data()), 0);
    }
    cipher_update(&ctx, nullptr, v.aad.data(), v.aad.size());
    std::vector<std::uint8_t> out(ct.size());
    cipher_update(&ctx, out.data(), ct.data(), ct.size());
    // The finishing call carries the verdict: 0 when the tag matches, and -1 on a mismatch or when
    // no tag was set.
    const int fin = cipher_update(&ctx, nullptr, nullptr, 0);
    EXPECT_EQ(fin, variant == 0 ? 0 : -1) << variant;
    // In every variant, update writes plaintext before the tag is checked, so a caller must check
    // the finishing call's result before using out.
    EXPECT_EQ(out, v.pt);
    cipher_ctx_cleanup(&ctx);
  }
}

// A copy whose state sits at another 64-byte alignment finishes with the same tag.
TEST(StreamingChaCha20Poly1305, CopyMovesThePoly1305State) {
  const Rfc v;
  CipherCtx a{};
  ASSERT_TRUE(cipher_ctx_init(&a, &cipher_chacha20_poly1305, v.key.data(), v.nonce.data(), 1));
  cipher_update(&a, nullptr, v.aad.data(), v.aad.size());
  std::vector<std::uint8_t> out(v.pt.size());
  // Stops 50 bytes in, part way through a 64-byte block, so the copy must carry the buffered
  // partial state as well as the Poly1305 state.
  cipher_update(&a, out.data(), v.pt.data(), 50);
  // Give the copy's state a different alignment by holding a block first.
  void* spacer = std::malloc(24);
  CipherCtx b{};
  // The copy gets its own state. From here on, both contexts are driven independently and cleaned
  // up separately.
  ASSERT_TRUE(cipher_ctx_copy(&b, &a));
  std::free(spacer);
  std::vector<std::uint8_t> out2 = out;
  // Each context processes the remaining 64 bytes (114 − 50) on its own.
  cipher_update(&a, out.data() + 50, v.pt.data() + 50, v.pt.size() - 50);
  cipher_update(&b, out2.data() + 50, v.pt.data() + 50, v.pt.size() - 50);
  cipher_update(&a, nullptr, nullptr, 0);
  cipher_update(&b, nullptr, nullptr, 0);
  std::uint8_t ta[16], tb[16];
  cipher_ctx_ctrl(&a, CIPHER_CTRL_AEAD_GET_TAG, 16, ta);
  cipher_ctx_ctrl(&b, CIPHER_CTRL_AEAD_GET_TAG, 16, tb);
  EXPECT_EQ(hex(ta, 16), v.tag);
  EXPECT_EQ(hex(tb, 16), v.tag);
  EXPECT_EQ(hex(out2), v.ct);
  cipher_ctx_cleanup(&a);
  cipher_ctx_cleanup(&b);
}

// Table-driven check of each legacy record's identifier, sizes and flags. The EDE rows' 384 is
// three times the single-DES 128, for both the two-key and three-key forms.
TEST(LegacyCiphers, MethodRecords) {
  // One AES key schedule: 60 round-key words and the round count (244 bytes), padded to 256 by
  // the schedule's 16-byte alignment so that the block allocated holds the whole record.
  constexpr unsigned kAesState = 256;
  struct Row {
    const CipherMethod* m;
    int nid;
    unsigned block_size, key_len, iv_len, ctx_size, flags;
  } rows[] = {
      {&cipher_aes_128_cfb1, 650, 1, 16, 16, kAesState, 3},
      {&cipher_aes_192_cfb1, 651, 1, 24, 16, kAesState, 3},
      {&cipher_aes_256_cfb1, 652, 1, 32, 16, kAesState, 3},
      {&cipher_aes_128_cfb8, 653, 1, 16, 16, kAesState, 3},
      {&cipher_aes_192_cfb8, 654, 1, 24, 16, kAesState, 3},
      {&cipher_aes_256_cfb8, 655, 1, 32, 16, kAesState, 3},
      {&cipher_aes_128_cfb128, 421, 1, 16, 16, kAesState, 3},
      {&cipher_aes_192_cfb128, 425, 1, 24, 16, kAesState, 3},
      {&cipher_aes_256_cfb128, 429, 1, 32, 16, kAesState, 3},
      {&cipher_des_ecb, 29, 8, 8, 0, 128, 1},
      {&cipher_des_cbc, 31, 8, 8, 8, 128, 2},
      {&cipher_des_ede_ecb, 32, 8, 16, 0, 384, 1},
      {&cipher_des_ede_cbc, 43, 8, 16, 8, 384, 2},
      {&cipher_des_ede3_ecb, 33, 8, 24, 0, 384, 1},
      {&cipher_des_ede3_cbc, 44, 8, 24, 8, 384, 2},
  };
  // SCOPED_TRACE labels any failure with the row's identifier.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.nid);
    EXPECT_EQ(r.m->nid, r.nid);
    EXPECT_EQ(r.m->block_size, r.block_size);
    EXPECT_EQ(r.m->key_len, r.key_len);
    EXPECT_EQ(r.m->iv_len, r.iv_len);
    EXPECT_EQ(r.m->ctx_size, r.ctx_size);
    EXPECT_EQ(r.m->flags, r.flags);
  }
}

TEST(LegacyCiphers, AesCfbAndDesRecords) {
  {
    const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
    const auto pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d");
    CipherCtx ctx{};
    // AES-128 in 8-bit CFB over an 18-byte message, which is not a whole number of blocks.
    ASSERT_TRUE(cipher_ctx_init(&ctx, &cipher_aes_128_cfb8, key.data(), iv.data(), 1));
    std::vector<std::uint8_t> ct(pt.size());
    // This legacy path returns 1 on success, not a byte count.
    EXPECT_EQ(cipher_update(&ctx, ct.data(), pt.data(), pt.size()), 1);
    EXPECT_EQ(hex(ct), "3b79424c9c0dd436bace9e0ed4586a4f32b9");
    // A null output is refused with 0.
    EXPECT_EQ(cipher_update(&ctx, nullptr, pt.data(), 1), 0);
    cipher_ctx_cleanup(&ctx);
  }
  {
    const auto key = unhex("0123456789abcdef");
    const auto iv = unhex("1234567890abcdef");
    const auto pt = unhex("4e6f77206973207468652074696d6520666f7220616c6c20");
    CipherCtx ctx{};
    // DES-CBC over three full 8-byte blocks.
    ASSERT_TRUE(cipher_ctx_init(&ctx, &cipher_des_cbc, key.data(), iv.data(), 1));
    std::vector<std::uint8_t> ct(pt.size());
    cipher_update(&ctx, ct.data(), pt.data(), pt.size());
    EXPECT_EQ(hex(ct), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    cipher_ctx_cleanup(&ctx);
    // The two-key form equals the three-key form with K3 = K1.
    const auto k2 = unhex("0123456789abcdef23456789abcdef01");
    const auto k3 = unhex("0123456789abcdef23456789abcdef010123456789abcdef");
    CipherCtx a{}, b{};
    // ECB takes no IV, so nullptr is passed.
    ASSERT_TRUE(cipher_ctx_init(&a, &cipher_des_ede_ecb, k2.data(), nullptr, 1));
    ASSERT_TRUE(cipher_ctx_init(&b, &cipher_des_ede3_ecb, k3.data(), nullptr, 1));
    std::vector<std::uint8_t> x(20), y(20);
    cipher_update(&a, x.data(), pt.data(), 20);  // the trailing 4 bytes are ignored
    cipher_update(&b, y.data(), pt.data(), 20);
    EXPECT_EQ(hex(x), hex(y));
    // Byte 16 keeps the vector's initial 0, because the 4-byte tail of the 20-byte input produces
    // no output.
    EXPECT_EQ(x[16], 0);
    cipher_ctx_cleanup(&a);
    cipher_ctx_cleanup(&b);
  }
}

}  // namespace
}  // namespace crypto

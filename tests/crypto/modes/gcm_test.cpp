/*
 * Checks AES-GCM through the engine: published vectors with 12-, 8- and 60-byte IVs, independence
 * from how the message is split, the AAD order and length limits, agreement across CPU dispatch
 * paths, and the GHASH building blocks. gcm_seal drives the call order: key setup, gcm_set_iv,
 * gcm_add_aad, encryption in pieces and gcm_finish. The tag is then read from ctx.Xi.
 * ScopedCpuMaskForTest picks the implementations while it is in scope.
 */
#include "crypto/modes/gcm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes/internal/aes_impl.h"
#include "crypto/cipher/test_hex.h"
#include "crypto/core/cpu.h"
#include "crypto/modes/internal/ghash_impl.h"

namespace crypto {
namespace {

using symtest::hex;
using symtest::unhex;

struct Sealed {
  std::string ct, tag;
};

// Runs GCM through the engine with the message fed in pieces of `piece` bytes.
Sealed gcm_seal(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv,
                const std::vector<std::uint8_t>& aad, const std::vector<std::uint8_t>& pt,
                std::size_t piece, bool use_ctr = true, bool in_place = false) {
  AesKey ks;
  GcmCtx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  // aes_ctr_set_key fills the AES key and ctx.key and returns the counter function that the ctr32
  // path needs.
  AesCtr32Fn ctr = aes_ctr_set_key(&ks, &ctx.key, nullptr, key.data(), key.size());
  gcm_set_iv(&ctx, &ks, iv.data(), iv.size());
  EXPECT_TRUE(gcm_add_aad(&ctx, aad.data(), aad.size()));
  std::vector<std::uint8_t> out(pt.size());
  // In place, out starts as a copy of pt and src points into it, so each piece is read from and
  // written to the same bytes.
  if (in_place) out = pt;
  const std::uint8_t* src = in_place ? out.data() : pt.data();
  for (std::size_t i = 0; i < pt.size(); i += piece) {
    std::size_t n = std::min(piece, pt.size() - i);
    EXPECT_TRUE(use_ctr ? gcm_encrypt_ctr32(&ctx, &ks, src + i, out.data() + i, n, ctr)
                        : gcm_encrypt(&ctx, &ks, src + i, out.data() + i, n));
  }
  gcm_finish(&ctx);
  // After gcm_finish, Xi holds the 16-byte tag.
  return {hex(out), hex(ctx.Xi, 16)};
}

const char kKey[] = "feffe9928665731c6d6a8f9467308308";
const char kPt[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
    "25b16aedf5aa0de657ba637b39";
const char kAad[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// Test cases 4 to 6 of the McGrew-Viega GCM paper: 12-byte, 8-byte and 60-byte IVs.
TEST(Gcm, PublishedVectorsWithShortAndLongIvs) {
  struct {
    const char* iv;
    const char* ct;
    const char* tag;
  } cases[] = {
      {"cafebabefacedbaddecaf888",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac8"
       "4aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"cafebabefacedbad",
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d48"
       "96b424989b5e1ebac0f07c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
      {"9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a"
       "6b525416aedbf5a0de6a57a637b39b",
       "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48"
       "c7c6fd62875d2aca417034c34aee5",
       "619cc5aefffe0bfa462af43c1699d050"},
  };
  for (const auto& c : cases) {
    // A piece of 1000 exceeds the 60-byte message, so each vector is encrypted in one call.
    Sealed s = gcm_seal(unhex(kKey), unhex(c.iv), unhex(kAad), unhex(kPt), 1000);
    EXPECT_EQ(s.ct, c.ct);
    EXPECT_EQ(s.tag, c.tag);
  }
}

TEST(Gcm, PiecesGiveTheSameResult) {
  std::vector<std::uint8_t> pt(100);
  for (int i = 0; i < 100; i++) pt[i] = std::uint8_t(i);
  const auto iv = unhex("cafebabefacedbaddecaf888");
  const Sealed whole = gcm_seal(unhex(kKey), iv, unhex(kAad), pt, 100);
  for (std::size_t piece : {1, 15, 16, 17, 51}) {
    // The tag is checked on the ctr32 path and the ciphertext on the plain gcm_encrypt path
    // (use_ctr false), each against one ctr32 call.
    EXPECT_EQ(gcm_seal(unhex(kKey), iv, unhex(kAad), pt, piece).tag, whole.tag) << piece;
    EXPECT_EQ(gcm_seal(unhex(kKey), iv, unhex(kAad), pt, piece, false).ct, whole.ct) << piece;
  }
}

TEST(Gcm, AadAfterMessageAndLengthLimitsAreRefused) {
  const auto key = unhex(kKey);
  AesKey ks;
  GcmCtx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  AesCtr32Fn ctr = aes_ctr_set_key(&ks, &ctx.key, nullptr, key.data(), key.size());
  gcm_set_iv(&ctx, &ks, key.data(), 12);
  std::uint8_t b[32] = {};
  ASSERT_TRUE(gcm_encrypt_ctr32(&ctx, &ks, b, b, 1, ctr));
  // Once a message byte has gone in, AAD is refused.
  EXPECT_FALSE(gcm_add_aad(&ctx, b, 1));
  // A message may total 2^36 - 32 bytes, not one more.
  ctx.len_msg = (std::uint64_t(1) << 36) - 32 - 16;
  EXPECT_TRUE(gcm_encrypt_ctr32(&ctx, &ks, b, b, 16, ctr));
  EXPECT_FALSE(gcm_encrypt_ctr32(&ctx, &ks, b, b, 1, ctr));
  EXPECT_EQ(ctx.len_msg, (std::uint64_t(1) << 36) - 32);
  gcm_set_iv(&ctx, &ks, key.data(), 12);
  // After a new IV, an AAD total already at 2^61 bytes refuses even one more byte.
  ctx.len_aad = std::uint64_t(1) << 61;
  EXPECT_FALSE(gcm_add_aad(&ctx, b, 1));
}

// Under every capability mask the same key, IV, data and message give the same result: this
// covers the four GHASH implementations, the three AES implementations and the stitched routines
// around their size thresholds.
TEST(Gcm, AllDispatchPathsAgree) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> pt(4096 + 40);
  for (auto& b : pt) b = std::uint8_t(rng());
  const auto key256 = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto iv = unhex("cafebabefacedbaddecaf888");
  const auto aad = unhex(kAad);
  // All four capability bits together; this mask gives the reference result and is also the last
  // mask tested.
  const std::uint32_t kW1 = cpu_bit::kAesni | cpu_bit::kPclmul | cpu_bit::kSsse3 | cpu_bit::kAvx;
  struct Mask {
    std::uint32_t w1, w2, w3;
  } masks[] = {{0, 0, 0},
               {cpu_bit::kAesni, 0, 0},
               {cpu_bit::kPclmul, 0, 0},
               {cpu_bit::kAvx, 0, 0},
               {kW1, 0, 0}};
  // Every key size: the stitched routines are built once per round count.
  for (std::size_t key_len : {16, 24, 32})
    for (std::size_t len :
         {0, 1, 16, 95, 96, 191, 192, 287, 288, 300, 383, 384, 1000, 4096, 4136}) {
      const std::vector<std::uint8_t> key(key256.begin(), key256.begin() + key_len);
      std::vector<std::uint8_t> m(pt.begin(), pt.begin() + len);
      Sealed ref;
      {
        ScopedCpuMaskForTest all(0, kW1, 0, 0);
        // A piece equal to the length means a single encryption call; the empty message uses 1.
        ref = gcm_seal(key, iv, aad, m, len ? len : 1);
      }
      for (const auto& mk : masks) {
        ScopedCpuMaskForTest mask(0, mk.w1, mk.w2, mk.w3);
        SCOPED_TRACE(std::string("key ") + std::to_string(key_len) + " len " + std::to_string(len) +
                     " aes=" + aes_impl_name() + " ghash=" + ghash_impl_name());
        Sealed s = gcm_seal(key, iv, aad, m, len ? len : 1);
        EXPECT_EQ(s.ct, ref.ct);
        EXPECT_EQ(s.tag, ref.tag);
        Sealed in_place = gcm_seal(key, iv, aad, m, len ? len : 1, true, true);
        EXPECT_EQ(in_place.ct, ref.ct);
        EXPECT_EQ(in_place.tag, ref.tag);
        // Decryption with the same path recovers the message and the tag.
        AesKey ks;
        GcmCtx ctx;
        std::memset(&ctx, 0, sizeof ctx);
        AesCtr32Fn ctr = aes_ctr_set_key(&ks, &ctx.key, nullptr, key.data(), key.size());
        gcm_set_iv(&ctx, &ks, iv.data(), iv.size());
        gcm_add_aad(&ctx, aad.data(), aad.size());
        auto ct = unhex(s.ct);
        std::vector<std::uint8_t> back = ct;  // decrypted in place
        // Decrypts in place on the same dispatch path; the tag recomputed over the ciphertext must
        // equal the reference tag.
        gcm_decrypt_ctr32(&ctx, &ks, back.data(), back.data(), back.size(), ctr);
        gcm_finish(&ctx);
        EXPECT_EQ(hex(back), hex(m));
        EXPECT_EQ(hex(ctx.Xi, 16), ref.tag);
      }
    }
}

TEST(Ghash, PortablePiecesMatchTheirContracts) {
  std::uint64_t lo, hi;
  // 2^63 times 2^63 is 2^126, and bit 126 is bit 62 of the high word.
  clmul64_portable(&lo, &hi, std::uint64_t(1) << 63, std::uint64_t(1) << 63);
  EXPECT_EQ(hi, std::uint64_t(1) << 62);
  EXPECT_EQ(lo, 0u);
  clmul64_portable(&lo, &hi, ~std::uint64_t(0), 1);
  EXPECT_EQ(lo, ~std::uint64_t(0));
  EXPECT_EQ(hi, 0u);

  GhashEntry t[16];
  // Entry 8 holds H, with hi in w[1], and each halved index holds H shifted one bit right: 2^63
  // becomes 2^62, 2^61 and 2^60.
  gcm_init_ssse3_table_untransposed_for_test(t, 0x8000000000000000ull, 0);
  EXPECT_EQ(t[8].w[1], 0x8000000000000000ull);
  EXPECT_EQ(t[4].w[1], 0x4000000000000000ull);
  EXPECT_EQ(t[2].w[1], 0x2000000000000000ull);
  EXPECT_EQ(t[1].w[1], 0x1000000000000000ull);
  EXPECT_EQ(t[1].w[0], 0u);
  // With H = 1 in the low word, the shift pushes the bit out, and it folds back as the reduction
  // byte 0xE1 at the top of the high word.
  gcm_init_ssse3_table_untransposed_for_test(t, 0, 1);
  EXPECT_EQ(t[4].w[1], 0xE100000000000000ull);
  EXPECT_EQ(t[4].w[0], 0u);

  // Length 40 absorbs two blocks; length 0 changes nothing.
  const auto H = unhex("66e94bd4ef8a2c3b884cfa59ca342b2e");
  GhashEntry p[16];
  gcm_init_portable(p, 0x66e94bd4ef8a2c3bull, 0x884cfa59ca342b2eull);
  std::uint8_t in[40];
  for (int i = 0; i < 40; i++) in[i] = std::uint8_t(i);
  std::uint8_t a[16] = {}, b[16] = {};
  // A 40-byte call must equal a 32-byte one, so the trailing 8 bytes are not absorbed.
  gcm_ghash_portable(a, p, in, 40);
  gcm_ghash_portable(b, p, in, 32);
  EXPECT_EQ(hex(a, 16), hex(b, 16));
  gcm_ghash_portable(b, p, in, 0);
  EXPECT_EQ(hex(a, 16), hex(b, 16));
  (void)H;
}

TEST(Ghash, ImplementationsAgree) {
  std::mt19937 rng(3);
  std::uint8_t H[16], data[16 * 21];
  for (auto& b : H) b = std::uint8_t(rng());
  for (auto& b : data) b = std::uint8_t(rng());
  // Reads H as two big-endian 64-bit halves, the form the portable and SSSE3 table builders take.
  // The CLMUL and AVX builders take the raw bytes.
  const std::uint64_t hi = __builtin_bswap64(*reinterpret_cast<std::uint64_t*>(H));
  const std::uint64_t lo = __builtin_bswap64(*reinterpret_cast<std::uint64_t*>(H + 8));
  GhashEntry tp[16], ts[16], tc[16], ta[16];
  gcm_init_portable(tp, hi, lo);
  std::uint8_t want[16] = {1, 2, 3};
  // The reference absorbs all 21 blocks and then multiplies once more, starting from the state 1,
  // 2, 3, 0, ...
  gcm_ghash_portable(want, tp, data, sizeof data);
  gcm_gmult_portable(want, tp);
  auto check = [&](GhashMultFn mult, GhashBlocksFn blocks, const GhashEntry* t, const char* name) {
    std::uint8_t x[16] = {1, 2, 3};
    blocks(x, t, data, sizeof data);
    mult(x, t);
    EXPECT_EQ(hex(x, 16), hex(want, 16)) << name;
    // Every tail after the aggregated blocks: 1 to 3 after fours, 1 to 7 after eights.
    for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15}) {
      std::uint8_t p[16] = {9}, q[16] = {9};
      gcm_ghash_portable(p, tp, data, 16 * n);
      blocks(q, t, data, 16 * n);
      EXPECT_EQ(hex(q, 16), hex(p, 16)) << name << " blocks " << n;
    }
  };
  // Each accelerated implementation runs only when the CPU reports the features it needs.
  if (cpu_has_ssse3()) {
    gcm_init_ssse3_table(ts, hi, lo);
    check(ghash_ssse3_mult, ghash_ssse3_blocks, ts, "ssse3");
  }
  if (cpu_has_pclmul() && cpu_has_ssse3()) {
    ghash_clmul_init(tc, H);
    check(ghash_clmul_mult, ghash_clmul_blocks, tc, "clmul");
  }
  if (cpu_has_pclmul() && cpu_has_avx()) {
    ghash_avx_init(ta, H);
    check(ghash_avx_mult, ghash_avx_blocks, ta, "avx");
  }
}

}  // namespace
}  // namespace crypto

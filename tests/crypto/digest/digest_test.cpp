/*
 * Tests the digest layer with gtest: known answers under several CPU capability masks, agreement
 * between the SHA dispatch paths, split updates against one-shot hashing, method records and name
 * lookup, context binding, copying and error codes, MGF1, SHA state export and import, the Keccak
 * sponge and its four-way forms, and block edges in MD4, RIPEMD-160 and BLAKE2b. for_each_mask
 * runs a test body once per row of kMasks, and hash_hex is the one-shot helper most checks compare
 * against. The capability words are shared process state: a ScopedCpuMaskForTest object changes
 * them while it is in scope, and that choice decides which routines the digests dispatch to.
 */
#include "crypto/digest/digest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/core/cpu.h"
#include "crypto/core/err.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/keccak.h"
#include "crypto/digest/legacy.h"
#include "crypto/digest/sha.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::to_hex;

// Cumulative capability masks that walk every SHA dispatch path on a capable machine. The Intel
// marker may always be requested, so the AVX paths run on other vendors too.
struct CpuMask {
  // Label used in the trace message and in the skip line.
  const char* name;
  // Bits removed from the second and third capability words; ~0u removes all of them.
  std::uint32_t clear_w1, clear_w2;
  // When set, the Intel marker bit is added on top of the cleared words.
  bool add_intel;
};
// Rows are cumulative: each one takes away at least as much as the row before it. The fourth and
// fifth rows clear the same bits and differ only in the Intel marker, so the AVX routines run both
// with and without it.
constexpr CpuMask kMasks[] = {
    {"detected", 0, 0, false},
    {"intel-marker", 0, 0, true},
    {"no-sha-ext+intel", 0, cpu_bit::kSha, true},
    {"no-sha-ext,avx2+intel", 0, cpu_bit::kSha | cpu_bit::kAvx2, true},
    {"no-sha-ext,avx2", 0, cpu_bit::kSha | cpu_bit::kAvx2, false},
    {"baseline", ~0u, ~0u, false},
};

// Runs `body` under every mask, tracing which routines the dispatch picked; masks that change
// nothing on this machine are reported as skipped.
template <typename Fn>
void for_each_mask(Fn body) {
  // The mask object lives for one iteration only, so each row starts again from the detected
  // words.
  for (const CpuMask& m : kMasks) {
    // The first and fourth arguments are 0, so only the second and third words lose bits and the
    // fifth argument may add the Intel marker.
    ScopedCpuMaskForTest mask(0, m.clear_w1, m.clear_w2, 0, m.add_intel ? cpu_bit::kIntel : 0);
    // The unmasked row would always report no change, so it is exempt from the skip test and the
    // detected paths always run.
    if (m.clear_w1 == 0 && m.clear_w2 == 0 && !m.add_intel) {
      // the detected set always runs
    } else if (!mask.changed_anything()) {
      // On a processor without, say, SHA extensions, clearing that bit changes nothing, and
      // running the body again would only repeat the detected row.
      std::printf("[ SKIPPED  ] mask %s changes nothing on this processor\n", m.name);
      continue;
    }
    // The names are read after the mask is applied, so a failure shows which routine each SHA
    // width actually dispatched to.
    SCOPED_TRACE(std::string("mask ") + m.name + ": sha1=" + sha1_impl_name() +
                 " sha256=" + sha256_impl_name() + " sha512=" + sha512_impl_name());
    body();
  }
}

// Fixed-size methods give their own md_size. Extendable-output methods have md_size 0, so the
// buffer size and the requested length both come from xof_len.
std::string hash_hex(const DigestMethod* md, const std::string& msg, unsigned xof_len = 0) {
  // For SHAKE128 with xof_len 32 the buffer is 32 bytes. For SHA-256 it is md_size, 32, and
  // xof_len is ignored.
  std::vector<std::uint8_t> out(md->md_size ? md->md_size : xof_len);
  // Fixed-size digests are passed an in/out length of 0. For an XOF this value is the required
  // output length, and a null pointer here is refused.
  unsigned len = xof_len;
  EXPECT_EQ(digest_oneshot(msg.data(), msg.size(), out.data(), &len, md), 1);
  return to_hex(out);
}

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
    "qrsmnopqrstnopqrstu";
const std::string kMillionA(1000000, 'a');
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
const std::string kMessageDigest = "message digest";

// One known-answer row, referring to the method getter and to a shared message so the million-byte
// string is not copied for each row.
struct Kat {
  const DigestMethod* (*md)() noexcept;
  const std::string* msg;
  const char* hex;
};

// Under the CTest mask reruns the live words are the detected ones with the override applied.
TEST(Digest, CapabilityOverrideFromEnvironment) {
  // The expected words are rebuilt the same way the library builds its live words: detection
  // first, then any override text from the environment.
  std::uint32_t expected[4];
  cpu_capability_detect(expected);
  // Without the variable, the live words must equal the detected words exactly.
  if (const char* env = std::getenv("KARVEL_ia32cap")) cpu_capability_override_parse(expected, env);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cpu_caps().words[i], expected[i]) << "word " << i;
}

TEST(Digest, PublishedExamplesOnEveryPath) {
  static const std::string empty, abc = "abc";
  const Kat kats[] = {
      {md_sha1, &empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {md_sha1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {md_sha1, &k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {md_sha1, &kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {md_sha224, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {md_sha224, &k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {md_sha224, &kMillionA, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
      {md_sha256, &empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {md_sha256, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {md_sha256, &k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {md_sha256, &kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {md_sha384, &abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "8"
       "25a7"},
      {md_sha384, &kMillionA,
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3"
       "d"
       "8985"},
      {md_sha512, &empty,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "eec"
       "2f63b931bd47417a81a538327af927da3e"},
      {md_sha512, &abc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eeb"
       "bd454d4423643ce80e2a9ac94fa54ca49f"},
      {md_sha512, &k896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "5"
       "433ac7d329eeb6dd26545e96e55b874be909"},
      {md_sha512, &kMillionA,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce57"
       "7"
       "c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
      {md_sha512_224, &abc, "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
      {md_sha512_256, &abc, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {md_md5, &empty, "d41d8cd98f00b204e9800998ecf8427e"},
      {md_md5, &abc, "900150983cd24fb0d6963f7d28e17f72"},
      {md_md5, &kMillionA, "7707d6ae4e027c70eea2a935c2296f21"},
      {md_md4, &empty, "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {md_md4, &abc, "a448017aaf21d8525fc10ae87aa6729d"},
      {md_md4, &kMessageDigest, "d9130a8164549fe818874806e1c7014b"},
      {md_md4, &kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
      {md_md5, &kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
      {md_ripemd160, &kDigits80, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {md_ripemd160, &kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
      {md_sha3_256, &kMillionA, "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
      {md_ripemd160, &empty, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {md_ripemd160, &abc, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {md_sha3_224, &abc, "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
      {md_sha3_256, &empty, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {md_sha3_256, &abc, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {md_sha3_384, &abc,
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf2283"
       "7"
       "6d25"},
      {md_sha3_512, &abc,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e"
       "3"
       "934057340b4cf408d5a56592f8274eec53f0"},
  };
  // The whole table is checked under every mask, so each SHA routine the machine offers must
  // reproduce the same digests.
  for_each_mask([&] {
    for (const Kat& k : kats) {
      // The numeric method id and the message length identify the failing row.
      SCOPED_TRACE(std::to_string(k.md()->id) + " len " + std::to_string(k.msg->size()));
      EXPECT_EQ(hash_hex(k.md(), *k.msg), k.hex);
    }
  });
  // The SHAKE checks sit outside the mask loop and pass explicit output lengths, 32 and 64 bytes,
  // because these methods have md_size 0.
  EXPECT_EQ(hash_hex(md_shake128(), "", 32),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(
      hash_hex(md_shake256(), "", 64),
      "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b5"
      "92f6fc821c49479ab48640292eacb3b7c4be");
  // The BLAKE2b-256 method is used through a context rather than a getter. Its first hash has no
  // update at all, so it is the digest of the empty message.
  std::uint8_t b2[32];
  DigestCtx ctx;
  digest_ctx_init(&ctx);
  ASSERT_EQ(digest_init_ex(&ctx, &kBlake2b256Method), 1);
  // A null length pointer is accepted on the fixed-size final.
  ASSERT_EQ(digest_final_ex(&ctx, b2, nullptr), 1);
  digest_ctx_cleanup(&ctx);
  EXPECT_EQ(to_hex(b2), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  digest_ctx_init(&ctx);
  ASSERT_EQ(digest_init_ex(&ctx, &kBlake2b256Method), 1);
  // Second case: the same method reinitialised and fed "abc".
  digest_update(&ctx, "abc", 3);
  ASSERT_EQ(EVP_DigestFinal(&ctx, b2, nullptr), 1);
  EXPECT_EQ(to_hex(b2), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// Every path of every SHA width agrees with the portable routine on all lengths around the
// padding and block boundaries, and on odd block counts (the two-block AVX2 routine).
TEST(Digest, AllPathsAgreeAcrossLengths) {
  // Only the SHA family has several dispatch paths, so only these widths are compared across
  // masks.
  const DigestMethod* mds[] = {md_sha1(),   md_sha224(), md_sha256(),
                               md_sha384(), md_sha512(), md_sha512_256()};
  // The bytes follow i * 31 + 7 truncated to a char, so neighbouring bytes differ and a routine
  // that mixes up offsets gives a different digest.
  std::string msg(1200, 0);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 31 + 7);
  std::vector<std::size_t> lengths;
  // Lengths 0 to 300 cover every padding position over several 64- and 128-byte blocks. For
  // SHA-256, 55 bytes is the longest message whose 0x80 byte and 8-byte length fit in one block
  // (55 + 1 + 8 = 64), while 56 needs a second block. For SHA-512 the same split falls between 111
  // and 112.
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Longer lengths around 320 and 448 bytes, plus 1000 and 1200, give multi-block inputs with odd
  // and even block counts.
  for (std::size_t n : {319u, 320u, 447u, 448u, 449u, 1000u, 1200u}) lengths.push_back(n);

  std::vector<std::string> expected;
  {
    // Clearing all bits of both words leaves only the portable routines, whose results are the
    // reference.
    ScopedCpuMaskForTest baseline(0, ~0u, ~0u, 0);
    for (const DigestMethod* md : mds) {
      // Results are stored method-major, length-minor; the loop below walks the same order with
      // one running index.
      for (std::size_t n : lengths) expected.push_back(hash_hex(md, msg.substr(0, n)));
    }
  }
  for_each_mask([&] {
    std::size_t i = 0;
    for (const DigestMethod* md : mds) {
      for (std::size_t n : lengths) {
        // An ASSERT inside the lambda ends only the current mask's pass, and for_each_mask goes on
        // to the next row.
        ASSERT_EQ(hash_hex(md, msg.substr(0, n)), expected[i++]) << md->id << " len " << n;
      }
    }
  });
}

TEST(Digest, SplitUpdatesMatchOneShot) {
  // The list also covers the legacy digests, SHA-3, the concatenated MD5-SHA1 method and
  // BLAKE2b-256, so every buffering scheme is split.
  const DigestMethod* mds[] = {md_md4(),      md_md5(),          md_ripemd160(), md_sha1(),
                               md_sha256(),   md_sha512(),       md_sha3_256(),  md_sha3_512(),
                               md_md5_sha1(), &kBlake2b256Method};
  std::string msg(3000, 0);
  // A 3000-byte message spans many blocks for every rate listed.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 13 + 1);
  for (const DigestMethod* md : mds) {
    const std::string whole = hash_hex(md, msg);
    // Piece sizes are 1, 8, 15, up to 197: 29 sizes with an odd step, so block boundaries fall at
    // changing offsets inside the pieces.
    for (std::size_t piece = 1; piece <= 200; piece += 7) {
      DigestCtx ctx;
      digest_ctx_init(&ctx);
      ASSERT_EQ(digest_init_ex(&ctx, md), 1);
      for (std::size_t off = 0; off < msg.size(); off += piece) {
        // The last piece is clamped. With piece 22, 136 pieces cover 2992 bytes and the last
        // update carries the remaining 8.
        ASSERT_EQ(digest_update(&ctx, msg.data() + off, std::min(piece, msg.size() - off)), 1);
      }
      std::uint8_t out[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      // len receives the digest size, so only that many bytes of the EVP_MAX_MD_SIZE buffer are
      // compared.
      ASSERT_EQ(EVP_DigestFinal(&ctx, out, &len), 1);
      EXPECT_EQ(to_hex({out, len}), whole) << md->id << " piece " << piece;
    }
  }
}

TEST(Digest, MethodRecordsAndNames) {
  struct Row {
    const DigestMethod* md;
    int id;
    unsigned md_size, flags, block, ctx;
  };
  // Each row gives id, digest size, flags, block size and context size. For SHA-3 and SHAKE the
  // block size is 200 minus twice the security width in bytes: SHA3-256 gives 200 - 2 * 32 = 136,
  // and SHAKE128 gives 200 - 2 * 16 = 168.
  const Row rows[] = {
      {md_md4(), 257, 16, 0, 64, 92},          {md_md5(), 4, 16, 0, 64, 92},
      {md_md5_sha1(), 114, 36, 0, 64, 188},    {md_ripemd160(), 117, 20, 0, 64, 96},
      {md_sha1(), 64, 20, 0, 64, 96},          {md_sha224(), 675, 28, 0, 64, 112},
      {md_sha256(), 672, 32, 0, 64, 112},      {md_sha384(), 673, 48, 0, 128, 216},
      {md_sha512(), 674, 64, 0, 128, 216},     {md_sha512_224(), 978, 28, 0, 128, 216},
      {md_sha512_256(), 962, 32, 0, 128, 216}, {md_sha3_224(), 965, 28, 0, 144, 400},
      {md_sha3_256(), 966, 32, 0, 136, 400},   {md_sha3_384(), 967, 48, 0, 104, 400},
      {md_sha3_512(), 968, 64, 0, 72, 400},    {md_shake128(), 979, 0, 4, 168, 400},
      {md_shake256(), 980, 0, 4, 136, 400},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.md->id, r.id);
    EXPECT_EQ(r.md->md_size, r.md_size) << r.id;
    EXPECT_EQ(r.md->flags, r.flags) << r.id;
    EXPECT_EQ(r.md->block_size, r.block) << r.id;
    EXPECT_EQ(r.md->ctx_size, r.ctx) << r.id;
    // Only the two SHAKE rows have nonzero flags (4), and these rows must have no final routine.
    // Every fixed-size row must have one.
    EXPECT_EQ(r.md->final == nullptr, r.flags != 0) << r.id;
  }
  // A getter returns the same record pointer on every call, which makes the pointer comparisons
  // below meaningful.
  EXPECT_EQ(md_sha256(), md_sha256());
  // Both spellings of the SHA-512/256 name and the two signature aliases resolve, while the
  // mixed-case "Sha256" must find nothing.
  EXPECT_EQ(digest_by_name("sha512-256"), md_sha512_256());
  EXPECT_EQ(digest_by_name("SHA512-256"), md_sha512_256());
  EXPECT_EQ(digest_by_name("RSA-SHA256"), md_sha256());
  EXPECT_EQ(digest_by_name("ecdsa-with-SHA1"), md_sha1());
  EXPECT_EQ(digest_by_name("Sha256"), nullptr);
}

TEST(DigestCtx, BindFinalCopyAndErrors) {
  DigestCtx ctx;
  digest_ctx_init(&ctx);
  // Binding to a different method must succeed on an already bound context.
  ASSERT_EQ(digest_init_ex(&ctx, md_sha256()), 1);
  ASSERT_EQ(digest_init_ex(&ctx, md_sha384()), 1);
  // The state block pointer is saved to check that rebinding to the same method reuses it.
  void* block = ctx.md_data;
  digest_update(&ctx, "junk", 4);
  ASSERT_EQ(digest_init_ex(&ctx, md_sha384()), 1);  // same method: block kept, hash restarted
  EXPECT_EQ(ctx.md_data, block);
  digest_update(&ctx, "abc", 3);

  // A copy taken mid-stream finishes the same; updating only the copy changes only the copy.
  DigestCtx copy;
  // The copy is taken into a context that was never initialised, after "abc" has been absorbed.
  ASSERT_EQ(EVP_MD_CTX_copy(&copy, &ctx), 1);
  std::uint8_t a[48], b[48];
  ASSERT_EQ(digest_final_ex(&ctx, a, nullptr), 1);
  // The original finishes as the SHA-384 hash of plain "abc".
  EXPECT_EQ(to_hex(a), hash_hex(md_sha384(), "abc"));
  // After final the context stays bound and its state is all zeros.
  EXPECT_EQ(ctx.digest, md_sha384());
  // 216 is the SHA-384 context size from the method table, so the whole state block is compared
  // against zeros.
  std::vector<std::uint8_t> zeros(216, 0);
  EXPECT_EQ(std::memcmp(ctx.md_data, zeros.data(), 216), 0);
  // Only the copy gets "d", so its result must be the hash of "abcd". The original was already
  // finished, so this also shows the copy's state is independent of it.
  digest_update(&copy, "d", 1);
  ASSERT_EQ(EVP_DigestFinal(&copy, b, nullptr), 1);
  EXPECT_EQ(to_hex(b), hash_hex(md_sha384(), "abcd"));
  // Unlike digest_final_ex above, this final leaves the copy byte-for-byte equal to a freshly
  // initialised context, with no method bound.
  DigestCtx all_zero;
  digest_ctx_init(&all_zero);
  EXPECT_EQ(std::memcmp(&copy, &all_zero, sizeof copy), 0);
  digest_ctx_cleanup(&ctx);

  // The queue is emptied so the last error read below comes only from the failing call.
  error_queue_clear();
  DigestCtx empty;
  digest_ctx_init(&empty);
  // Copying from an unbound context fails and records reason 100 under the digest library.
  EXPECT_EQ(digest_ctx_copy_ex(&copy, &empty), 0);
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_DIGEST, 100));
  // Finishing an unbound context also fails.
  EXPECT_EQ(digest_final_ex(&empty, a, nullptr), 0);

  // XOF: final refused with 66; one-shot needs a length (67) and then writes exactly that much.
  ASSERT_EQ(digest_init_ex(&ctx, md_shake128()), 1);
  // SHAKE128 has no final routine (see the method table), so the fixed-size final refuses it.
  EXPECT_EQ(digest_final_ex(&ctx, a, nullptr), 0);
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_DIGEST, ERR_NOT_CALLABLE));
  digest_ctx_cleanup(&ctx);
  std::uint8_t xof[101];
  // A sentinel one byte past the requested 100 shows the one-shot call writes exactly the length
  // asked for.
  xof[100] = 0xEE;
  unsigned want = 100;
  EXPECT_EQ(digest_oneshot("x", 1, xof, &want, md_shake256()), 1);
  EXPECT_EQ(xof[100], 0xEE);
  // For an XOF the length pointer is required input, so a null one fails.
  EXPECT_EQ(digest_oneshot("x", 1, xof, nullptr, md_shake256()), 0);
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_DIGEST, ERR_NULL_ARGUMENT));
  error_queue_clear();

  // MD5-SHA1 is the two digests side by side.
  EXPECT_EQ(hash_hex(md_md5_sha1(), "abc"), hash_hex(md_md5(), "abc") + hash_hex(md_sha1(), "abc"));
}

TEST(Digest, Mgf1) {
  const std::uint8_t seed[] = {1, 2, 3, 4, 5};
  std::uint8_t full[64], part[45];
  // The same seed is expanded to 64 and to 45 bytes. 45 = 32 + 13, so the shorter output ends
  // partway through the second SHA-256 block and must be a prefix of the longer one.
  ASSERT_EQ(mgf1_generate(full, 64, seed, 5, md_sha256()), 1);
  ASSERT_EQ(mgf1_generate(part, 45, seed, 5, md_sha256()), 1);
  EXPECT_EQ(std::memcmp(full, part, 45), 0);
  // A zero-length request with a null output succeeds.
  EXPECT_EQ(mgf1_generate(nullptr, 0, seed, 5, md_sha256()), 1);
  // Block 0 is H(seed || 00000000).
  const std::uint8_t in[] = {1, 2, 3, 4, 5, 0, 0, 0, 0};
  // The first 32 output bytes equal one SHA-256 over the 5 seed bytes followed by a 4-byte zero
  // counter, 9 bytes in all.
  EXPECT_EQ(to_hex({full, 32}), hash_hex(md_sha256(), std::string(in, in + 9)));
  // A SHAKE method has no fixed output size and is refused as the MGF1 hash.
  EXPECT_EQ(mgf1_generate(part, 45, seed, 5, md_shake128()), 0);
  // The refusal leaves an error queued, which is cleared so later tests start empty.
  error_queue_clear();
}

TEST(Sha, StateExportImport) {
  std::string msg(200, 'q');
  Sha1State s1;
  sha1_init(&s1);
  // Exactly one 64-byte block has been compressed and nothing is buffered, so the state can be
  // exported.
  sha1_update(&s1, msg.data(), 64);
  std::uint8_t words[64];
  std::uint64_t bits = 0;
  ASSERT_EQ(sha1_get_state(&s1, words, &bits), 1);
  // 64 bytes * 8 = 512 bits.
  EXPECT_EQ(bits, 512u);
  sha1_update(&s1, msg.data(), 1);
  // One more byte leaves a partial block buffered, and export returns 0.
  EXPECT_EQ(sha1_get_state(&s1, words, &bits), 0);

  // A SHA-224 state exports all eight words and continues after import.
  Sha256State s224, resumed;
  sha224_init(&s224);
  // Two full blocks give a bit count of 1024 with an empty buffer.
  sha256_update(&s224, msg.data(), 128);
  ASSERT_EQ(sha256_get_state(&s224, words, &bits), 1);
  ASSERT_EQ(sha224_init_from_state(&resumed, words, bits), 1);
  // 128 + 72 = 200 bytes, the whole message, so the resumed state must finish like a one-shot
  // SHA-224 of msg.
  sha256_update(&resumed, msg.data() + 128, 72);
  std::uint8_t out[28];
  sha224_final(out, &resumed);
  EXPECT_EQ(to_hex(out), hash_hex(md_sha224(), msg));
  // A bit count of 100 is not a whole number of 512-bit blocks and import refuses it.
  EXPECT_EQ(sha224_init_from_state(&resumed, words, 100), 0);

  // A SHA-224 state refuses a 32-byte finish.
  sha224_init(&s224);
  std::uint8_t o32[32];
  // The 32-byte output length does not match a SHA-224 state, so the finish returns 0.
  EXPECT_EQ(sha256_final_impl(o32, 32, &s224), 0);

  Md5State m;
  md5_init(&m);
  // Exporting straight after init gives the initial chaining values with a zero count.
  ASSERT_EQ(md5_get_state(&m, words, &bits), 1);
  EXPECT_EQ(to_hex({words, 4}), "67452301");  // chaining words go out big-endian

  Sha512State s512;
  sha512_init(&s512);
  // With the high length word set, the count no longer fits the 64-bit out-parameter and export
  // returns 0.
  s512.len_hi = 1;
  EXPECT_EQ(sha512_get_state(&s512, words, &bits), 0);
}

TEST(Keccak, SpongeStateMachine) {
  // Squeezing in pieces gives the same stream as one squeeze.
  for (const DigestMethod* md : {md_shake128(), md_shake256()}) {
    KeccakState one, parts;
    // Both sponges start from the same initialised state. parts is a plain struct copy of one.
    md == md_shake128() ? shake128_init(&one) : shake256_init(&one);
    parts = one;
    sha3_update(&one, "seed", 4);
    sha3_update(&parts, "seed", 4);
    std::vector<std::uint8_t> whole(669), pieced(669);
    ASSERT_EQ(shake_squeeze(whole.data(), &one, 669), 1);
    std::size_t off = 0;
    // The pieces sum to 669 bytes. The first two end at byte 168, SHAKE128's rate, so the third
    // squeeze starts a new block. For SHAKE256, with rate 136, the boundaries fall inside the
    // pieces.
    for (std::size_t n : {1u, 167u, 1u, 500u}) {
      ASSERT_EQ(shake_squeeze(pieced.data() + off, &parts, n), 1);
      off += n;
    }
    EXPECT_EQ(whole, pieced);
    EXPECT_EQ(sha3_update(&parts, "x", 1), 0);  // absorbing after a squeeze is refused
    // Finalizing a sponge that is already squeezing is refused.
    EXPECT_EQ(keccak_finalize(nullptr, &parts), 0);
  }
  KeccakState s;
  shake256_init(&s);
  std::uint8_t out[8];
  // shake_final squeezes and closes the sponge, so any later squeeze is refused.
  ASSERT_EQ(shake_final(out, &s, 8), 1);
  EXPECT_EQ(shake_squeeze(out, &s, 8), 0);
  shake256_init(&s);
  // A zero-length squeeze pads nothing and leaves the sponge absorbing.
  EXPECT_EQ(shake_squeeze(out, &s, 0), 1);
  EXPECT_EQ(s.state, KECCAK_ABSORBING);

  // A request for zero bytes returns the output pointer even when the input is null.
  EXPECT_EQ(shake256_oneshot(nullptr, 0, out, 0), out);
  // A null output with a nonzero length returns null.
  EXPECT_EQ(shake256_oneshot(nullptr, 0, nullptr, 8), nullptr);
  std::uint8_t h[32];
  // Null input with length 0 is the empty message, checked against the SHA3-256 empty digest from
  // the table above.
  EXPECT_EQ(sha3_256_oneshot(nullptr, 0, h), h);
  EXPECT_EQ(to_hex(h), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // Null input with a nonzero length fails and returns null.
  EXPECT_EQ(sha3_256_oneshot(nullptr, 5, h), nullptr);

  // A tail of rate - 1 bytes puts both padding bits in one byte.
  sha3_256_init(&s);
  // 135 bytes is one less than the SHA3-256 rate of 136, so padding starts in the last byte of the
  // block.
  std::vector<std::uint8_t> tail(135, 0);
  sha3_update(&s, tail.data(), tail.size());
  keccak_finalize(nullptr, &s);
  // The SHA-3 domain bits 0x06 and the final 0x80 meet in one byte: 0x06 | 0x80 = 0x86.
  EXPECT_EQ(s.buf[135], 0x86);
}

TEST(Keccak, FourWayFormsMatchSingle) {
  // Every four-way permutation form (AVX-512, AVX2, one state at a time) against four single
  // sponges: SHAKE256 through the multi-input call, and SHAKE128 through the raw absorb and
  // squeeze (the lattice schemes' matrix expansion).
  struct Form {
    const char* name;
    std::uint32_t clear_w2;
  };
  // The rows are cumulative: first AVX-512 is removed, then AVX2 as well, which leaves the
  // one-state-at-a-time form.
  const Form forms[] = {{"detected", 0},
                        {"no-avx512", cpu_bit::kAvx512f | cpu_bit::kAvx512vl},
                        {"no-avx2", cpu_bit::kAvx512f | cpu_bit::kAvx512vl | cpu_bit::kAvx2}};
  std::uint8_t in[4][200];
  for (int k = 0; k < 4; ++k) {
    // Each lane gets different bytes (k * 50 + i * 3), so a lane mix-up in the four-way code
    // changes the output.
    for (int i = 0; i < 200; ++i) in[k][i] = static_cast<std::uint8_t>(k * 50 + i * 3);
  }
  for (const Form& f : forms) {
    ScopedCpuMaskForTest mask(0, 0, f.clear_w2, 0);
    SCOPED_TRACE(f.name);
    // 136 is one SHAKE256 block, 272 is two, 200 ends partway through the second block, and 5 is a
    // short tail.
    for (std::size_t out_len : {136u, 200u, 272u, 5u}) {
      std::vector<std::uint8_t> out[4], single(out_len);
      for (auto& o : out) o.resize(out_len);
      // All four lanes absorb 33 bytes, and each lane must match a separate one-shot SHAKE256 of
      // its own input.
      ASSERT_EQ(shake256_multi_input(in[0], in[1], in[2], in[3], 33, out[0].data(), out[1].data(),
                                     out[2].data(), out[3].data(), out_len),
                1);
      for (int k = 0; k < 4; ++k) {
        shake256_oneshot(in[k], 33, single.data(), out_len);
        EXPECT_EQ(out[k], single) << k << " " << out_len;
      }
    }
    // 34 bytes (one partial block), 167 (the domain byte and 0x80 share the last byte), 175 and
    // 200 bytes (a whole block and a tail of 7 or 32) at rate 168.
    for (std::size_t in_len : {34u, 167u, 175u, 200u}) {
      // The four states must start zeroed; the absorb call adds input into them.
      std::uint64_t A[4][25] = {};
      std::uint8_t out[4][3 * 168];
      // Rate 168 with domain byte 0x1F matches SHAKE128, which lets a single SHAKE128 sponge serve
      // as reference.
      keccak_absorb_x4(A, in[0], in[1], in[2], in[3], in_len, 168, 0x1F);
      // Three blocks of 168 bytes, 504 per lane, are squeezed.
      keccak_squeeze_blocks_x4(A, out[0], out[1], out[2], out[3], 3, 168);
      for (int k = 0; k < 4; ++k) {
        KeccakState s;
        shake128_init(&s);
        sha3_update(&s, in[k], in_len);
        std::uint8_t want[3 * 168];
        // The reference squeezes the same 504 bytes in one call.
        shake_final(want, &s, sizeof want);
        EXPECT_EQ(0, std::memcmp(out[k], want, sizeof want)) << k << " " << in_len;
      }
    }
  }
}

TEST(Legacy, BoundariesAndBlake2bBlocks) {
  // 55/56/63/64/65-byte updates agree with the one-shot path for MD4 and RIPEMD-160.
  for (const DigestMethod* md : {md_md4(), md_ripemd160()}) {
    // 55 is the longest message whose padding fits in one 64-byte block, 56 forces a second block,
    // and 63 to 65 lie around a whole block.
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u}) {
      std::string msg(n, 'z');
      DigestCtx ctx;
      digest_ctx_init(&ctx);
      digest_init_ex(&ctx, md);
      // Feeding one byte at a time makes every block fill through the buffering path.
      for (char c : msg) digest_update(&ctx, &c, 1);
      // 20 bytes holds both the 16-byte MD4 and the 20-byte RIPEMD-160 output, and len gives the
      // actual size.
      std::uint8_t out[20];
      unsigned len;
      EVP_DigestFinal(&ctx, out, &len);
      EXPECT_EQ(to_hex({out, len}), hash_hex(md, msg)) << md->id << " " << n;
    }
  }
  // 128 bytes stay buffered as the last block; 129 bytes compress one block early.
  Blake2bState s;
  blake2b256_init(&s);
  std::string msg(129, 'b');
  blake2b256_update(&s, msg.data(), 128);
  // A full 128-byte buffer is kept rather than compressed, so the byte counter is still 0.
  EXPECT_EQ(s.t_lo, 0u);
  EXPECT_EQ(s.block_used, 128u);
  blake2b256_update(&s, msg.data(), 1);
  // The next byte forces the buffered block through compression, so the counter advances by 128.
  EXPECT_EQ(s.t_lo, 128u);
}

}  // namespace
}  // namespace crypto

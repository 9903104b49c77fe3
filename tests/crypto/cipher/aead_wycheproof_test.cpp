// Wycheproof AEAD files against the method records. The CTest entries of this suite rerun it
// with capability masks (KARVEL_ia32cap), one process per mask, so every dispatch path meets the
// same vectors.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes/aes.h"
#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/cipher/aead.h"
#include "crypto/cipher/test_hex.h"
#include "crypto/core/cpu.h"
#include "crypto/modes/gcm.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::Result;

// AES-GCM with a 24-byte key has no record of its own; the general hooks accept it.
const AeadMethod* aes_192_gcm_for_test() {
  // Built once on the first call: a copy of the 128-bit GCM record with only key_len changed to
  // 24, so it shares every hook with the 128-bit method and the returned pointer stays valid for
  // the whole run.
  static const AeadMethod m = [] {
    AeadMethod r = *aead_aes_128_gcm();
    r.key_len = 24;
    return r;
  }();
  return &m;
}

// One parameter row: the vector file, and a selector that maps a group's keySize in bits to the
// method record the group is checked against.
struct AeadFile {
  const char* file;
  const AeadMethod* (*method)(int key_bits);
};

// Any bit count other than 128 and 192, including 256, selects the 256-bit record.
const AeadMethod* gcm_method(int bits) {
  if (bits == 128) return aead_aes_128_gcm();
  if (bits == 192) return aes_192_gcm_for_test();
  return aead_aes_256_gcm();
}

// Runs one vector through seal and then open on a single context. Sealed output is compared only
// for valid vectors. Open must succeed for valid vectors and must fail with cleared output for
// invalid ones. Other verdicts are run through both calls, but their outcome is not checked.
void check_aead_case(const AeadMethod* method, const testvec::WycheproofGroup& g,
                     const testvec::WycheproofTest& t) {
  const auto key = t.hex("key"), iv = t.hex("iv"), aad = t.hex("aad"), msg = t.hex("msg"),
             ct = t.hex("ct"), tag = t.hex("tag");
  // tagSize is given in bits, so 128 gives a 16-byte tag and 96 gives a 12-byte one.
  const std::size_t tag_len = std::size_t(g.integer("tagSize") / 8);
  AeadCtx ctx;
  aead_ctx_zero(&ctx);
  // Init may reject the key or tag length, which is acceptable only when the vector is not valid;
  // the seal and open steps are then skipped.
  if (!aead_ctx_init(&ctx, method, key.data(), key.size(), tag_len)) {
    EXPECT_NE(t.result, Result::kValid) << "init failed";
    return;
  }
  // Seal.
  std::vector<std::uint8_t> sealed(msg.size() + 16 + 1);
  std::size_t sealed_len = 0;
  // The capacity leaves room for the message, a full 16-byte tag and one spare byte.
  const int seal_ok = aead_seal(&ctx, sealed.data(), &sealed_len, sealed.size(), iv.data(),
                                iv.size(), msg.data(), msg.size(), aad.data(), aad.size());
  if (t.result == Result::kValid) {
    ASSERT_TRUE(seal_ok);
    sealed.resize(sealed_len);
    // Seal emits the ciphertext followed by the tag, so the expected bytes are ct with tag
    // appended.
    std::vector<std::uint8_t> expect = ct;
    expect.insert(expect.end(), tag.begin(), tag.end());
    EXPECT_EQ(symtest::hex(sealed), symtest::hex(expect));
  }
  // Open ciphertext || tag.
  std::vector<std::uint8_t> in = ct;
  in.insert(in.end(), tag.begin(), tag.end());
  // Filling the buffer with 0xAA and setting out_len to 99 means the invalid branch passes only if
  // a failed open overwrites both. The loop checks every byte of the buffer, including the spare
  // one.
  std::vector<std::uint8_t> out(in.size() + 1, 0xAA);
  std::size_t out_len = 99;
  const int open_ok = aead_open(&ctx, out.data(), &out_len, out.size(), iv.data(), iv.size(),
                                in.data(), in.size(), aad.data(), aad.size());
  if (t.result == Result::kValid) {
    ASSERT_TRUE(open_ok);
    EXPECT_EQ(symtest::hex(out.data(), out_len), symtest::hex(msg));
  } else if (t.result == Result::kInvalid) {
    EXPECT_FALSE(open_ok);
    EXPECT_EQ(out_len, 0u);
    for (auto b : out) ASSERT_EQ(b, 0) << "output not zeroed after a failed open";
  }
  aead_ctx_cleanup(&ctx);
}

const AeadMethod* c20_method(int) { return aead_chacha20_poly1305(); }
const AeadMethod* xc20_method(int) { return &xchacha20_poly1305_method; }
const AeadMethod* siv_method(int bits) {
  return bits == 128 ? &aes_128_gcm_siv_method : &aes_256_gcm_siv_method;
}

class AeadWycheproof : public ::testing::TestWithParam<AeadFile> {};

TEST_P(AeadWycheproof, File) {
  // Every failure message then names the AES and GHASH implementations chosen under this process's
  // capability mask.
  SCOPED_TRACE(std::string("aes=") + aes_impl_name() + " ghash=" + ghash_impl_name());
  const auto file = testvec::load_wycheproof(GetParam().file);
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
        // The method is chosen again for each group, because the key size varies between groups of
        // one file.
        check_aead_case(GetParam().method(int(g.integer("keySize"))), g, t);
      });
}

INSTANTIATE_TEST_SUITE_P(Files, AeadWycheproof,
                         ::testing::Values(AeadFile{"aes_gcm_test.json", gcm_method},
                                           AeadFile{"chacha20_poly1305_test.json", c20_method},
                                           AeadFile{"xchacha20_poly1305_test.json", xc20_method},
                                           AeadFile{"aes_gcm_siv_test.json", siv_method}),
                         [](const auto& info) {
                           // Names each instance after its file up to the first dot; for example,
                           // aes_gcm_test.json becomes aes_gcm_test.
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

// GMAC is GCM with the message as additional data and nothing to encrypt.
TEST(AeadWycheproofExtra, AesGmac) {
  const auto file = testvec::load_wycheproof("aes_gmac_test.json");
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
        const auto key = t.hex("key"), iv = t.hex("iv"), msg = t.hex("msg"), tag = t.hex("tag");
        AeadCtx ctx;
        aead_ctx_zero(&ctx);
        // An empty tag would give a tag length of zero, so 16 is used instead, and the open call
        // is left to decide such a vector.
        ASSERT_TRUE(aead_ctx_init(&ctx, gcm_method(int(g.integer("keySize"))), key.data(),
                                  key.size(), tag.size() ? tag.size() : 16));
        std::uint8_t out[1];
        std::size_t out_len;
        // The tag alone is the sealed input, the message is passed as additional data and the
        // output capacity is zero, so only authentication is exercised.
        const int ok = aead_open(&ctx, out, &out_len, 0, iv.data(), iv.size(), tag.data(),
                                 tag.size(), msg.data(), msg.size());
        if (t.result == Result::kValid) {
          EXPECT_TRUE(ok);
        }
        if (t.result == Result::kInvalid) {
          EXPECT_FALSE(ok);
        }
      });
}

}  // namespace
}  // namespace crypto

namespace crypto {
namespace {
// Names the paths this process exercised, so the CTest log shows what each mask really changed.
TEST(AeadWycheproofExtra, ReportsDispatchPaths) {
  // chacha20_choose(1024) reports the routine used for a 1 KiB input. The ChaCha20-Poly1305 label
  // is worked out here from the CPU flags: generic without SSE4.1, stitched-avx2 with both AVX2
  // and BMI2, and stitched-sse otherwise.
  std::printf("dispatch: aes=%s ghash=%s chacha20(1 KiB)=%s chacha20-poly1305=%s\n",
              aes_impl_name(), ghash_impl_name(), chacha20_routine_name(chacha20_choose(1024)),
              !cpu_has_sse41()                   ? "generic"
              : cpu_has_avx2() && cpu_has_bmi2() ? "stitched-avx2"
                                                 : "stitched-sse");
}
}  // namespace
}  // namespace crypto

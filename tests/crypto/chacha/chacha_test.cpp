/*
 * Checks the ChaCha20 primitives against fixed vectors, then checks every SIMD block routine
 * against the scalar one, over many lengths and in place. Routines the CPU does not report are
 * skipped. Routine selection is tested inside scopes where ScopedCpuMaskForTest hides capability
 * bits.
 */
#include "crypto/chacha/chacha.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/cipher/test_hex.h"
#include "crypto/core/cpu.h"

namespace crypto {
namespace {

using symtest::hex;
using symtest::unhex;

const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// The key byte at index i is i.
std::vector<std::uint8_t> key_0_31() {
  std::vector<std::uint8_t> k(32);
  for (int i = 0; i < 32; i++) k[i] = std::uint8_t(i);
  return k;
}

TEST(ChaCha20, Rfc8439Encryption) {
  const auto key = key_0_31();
  const auto nonce = unhex("000000000000004a00000000");
  // sizeof counts the terminating NUL, hence the minus one.
  std::vector<std::uint8_t> out(sizeof kSunscreen - 1);
  chacha20_ctr32(out.data(), reinterpret_cast<const std::uint8_t*>(kSunscreen), out.size(),
                 key.data(), nonce.data(), 1);
  EXPECT_EQ(hex(out),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593d"
            "abcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16cc"
            "f806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST(ChaCha20, HChaCha20DraftVector) {
  const auto key = key_0_31();
  const auto nonce = unhex("000000090000004a0000000031415927");
  std::uint8_t out[32];
  hchacha20_subkey(out, key.data(), nonce.data());
  EXPECT_EQ(hex(out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// Every block routine gives the scalar key stream, across each routine's tails and in place.
TEST(ChaCha20, RoutinesAgreeWithScalar) {
  struct R {
    const char* name;
    bool ok;
    ChachaBlocksFn fn;
  } routines[] = {{"ssse3", cpu_has_ssse3(), chacha20_blocks_ssse3},
                  {"ssse3_x4", cpu_has_ssse3(), chacha20_blocks_ssse3_x4},
                  {"avx2_x8", cpu_has_avx2(), chacha20_blocks_avx2_x8}};
  const auto key = key_0_31();
  std::uint8_t cb[16];
  for (int i = 0; i < 16; i++) cb[i] = std::uint8_t(0x30 + i);
  cb[0] = 0xFE;
  cb[1] = cb[2] = cb[3] = 0xFF;  // counter 0xFFFFFFFE: lanes wrap inside one group
  // The lengths straddle 64-byte block edges and the 256- and 512-byte spans of four- and
  // eight-block batches, plus odd tails.
  for (std::size_t len :
       {1, 63, 64, 65, 129, 255, 256, 257, 511, 512, 513, 1000, 1024, 1025, 2100}) {
    std::vector<std::uint8_t> in(len);
    for (std::size_t i = 0; i < len; i++) in[i] = std::uint8_t(i * 13);
    std::vector<std::uint8_t> want(len);
    chacha20_blocks_scalar(want.data(), in.data(), len, key.data(), cb);
    for (const auto& r : routines) {
      if (!r.ok) continue;
      SCOPED_TRACE(std::string(r.name) + " len " + std::to_string(len));
      std::vector<std::uint8_t> got(len);
      r.fn(got.data(), in.data(), len, key.data(), cb);
      EXPECT_EQ(hex(got), hex(want));
      std::vector<std::uint8_t> inplace = in;
      // Input and output in the same buffer must give the same bytes.
      r.fn(inplace.data(), inplace.data(), len, key.data(), cb);
      EXPECT_EQ(hex(inplace), hex(want));
    }
  }
}

TEST(ChaCha20, CounterWrapContinuesFromZero) {
  const auto key = key_0_31();
  const auto nonce = unhex("000000090000004a00000000");
  std::vector<std::uint8_t> zeros(100, 0), out(100), first(64), second(36);
  // 100 bytes starting at counter 0xFFFFFFFF: the first 64 bytes use that counter and the last 36
  // use counter 0, as the two separate calls confirm.
  chacha20_ctr32(out.data(), zeros.data(), 100, key.data(), nonce.data(), 0xFFFFFFFF);
  chacha20_ctr32(first.data(), zeros.data(), 64, key.data(), nonce.data(), 0xFFFFFFFF);
  chacha20_ctr32(second.data(), zeros.data(), 36, key.data(), nonce.data(), 0);
  EXPECT_EQ(hex(out.data(), 64), hex(first));
  EXPECT_EQ(hex(out.data() + 64, 36), hex(second));
  std::uint8_t untouched[1] = {0x5A};
  // A zero length writes nothing, even with the input and output pointers the same.
  chacha20_ctr32(untouched, untouched, 0, key.data(), nonce.data(), 0);
  EXPECT_EQ(untouched[0], 0x5A);
}

TEST(ChaCha20, RoutineChoiceFollowsSizeAndCapabilities) {
  // Up to 128 bytes stays scalar; at 129 bytes, with AVX2, the eight-block routine is chosen.
  EXPECT_EQ(chacha20_choose(128), chacha20_blocks_scalar);
  if (cpu_has_avx2()) {
    EXPECT_EQ(chacha20_choose(129), chacha20_blocks_avx2_x8);
  }
  if (!cpu_has_ssse3()) GTEST_SKIP() << "no SSSE3";
  {
    // SSSE3 and MOVBE without XSAVE or AVX2: a low-power core.
    ScopedCpuMaskForTest mask(0, cpu_bit::kXsave, cpu_bit::kAvx2, 0);
    // With XSAVE and AVX2 hidden and MOVBE present, 160 bytes take the single-block SSSE3 routine
    // and 193 bytes take the four-block one.
    if (cpu_has_movbe()) {
      EXPECT_EQ(chacha20_choose(160), chacha20_blocks_ssse3);
      EXPECT_EQ(chacha20_choose(193), chacha20_blocks_ssse3_x4);
    }
  }
  {
    ScopedCpuMaskForTest mask(0, 0, cpu_bit::kAvx2, 0);
    // With only AVX2 hidden and XSAVE present, 160 bytes already take the four-block routine.
    if (cpu_has_xsave()) {
      EXPECT_EQ(chacha20_choose(160), chacha20_blocks_ssse3_x4);
    }
  }
}

}  // namespace
}  // namespace crypto

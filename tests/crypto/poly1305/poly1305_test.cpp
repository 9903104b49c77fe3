/*
 * Checks Poly1305: the RFC 8439 vector fed whole and byte by byte, the empty message, accumulators
 * that pass the modulus, agreement between the portable streaming form and the radix-2^64 form,
 * and resuming from a copied state. The portable form needs begin, any number of feed calls, then
 * end. The 64-bit form takes whole blocks only.
 */
#include "crypto/poly1305/poly1305.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cipher/test_hex.h"
#include "crypto/poly1305/internal/poly1305_64_inl.h"

namespace crypto {
namespace {

using symtest::hex;
using symtest::unhex;

std::string mac_portable(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& m,
                         std::size_t piece) {
  Poly1305State st;
  poly1305_begin(&st, key.data());
  // Feeds m in pieces of the given size; the last piece may be shorter.
  for (std::size_t i = 0; i < m.size(); i += piece)
    poly1305_feed(&st, m.data() + i, std::min(piece, m.size() - i));
  std::uint8_t tag[16];
  poly1305_end(&st, tag);
  return hex(tag, 16);
}

// The radix-2^64 form absorbs whole blocks only (the AEAD input is always padded).
std::string mac_64(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& m) {
  poly64::State st;
  poly64::init(&st, key.data());
  poly64::update(&st, m.data(), m.size());
  std::uint8_t tag[16];
  poly64::finish(&st, tag);
  return hex(tag, 16);
}

TEST(Poly1305, Rfc8439VectorWholeAndByteByByte) {
  const auto key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const std::string text = "Cryptographic Forum Research Group";
  const std::vector<std::uint8_t> m(text.begin(), text.end());
  EXPECT_EQ(mac_portable(key, m, m.size()), "a8061dc1305136c6c22b8baf0c0127a9");
  EXPECT_EQ(mac_portable(key, m, 1), "a8061dc1305136c6c22b8baf0c0127a9");
}

TEST(Poly1305, EmptyMessageGivesPad) {
  const auto key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  // With no blocks the accumulator stays 0, so the tag is s, the key's second half.
  EXPECT_EQ(mac_portable(key, {}, 1), "0103808afb0db2fd4abff6af4149f51b");
}

// Accumulators that pass 2^130 - 5 before the end, with r of all clamp-permitted bits, and the
// two radix forms agree on assorted lengths.
TEST(Poly1305, FullReductionAndRadixFormsAgree) {
  // An all-0xFF key keeps every bit of r that clamping allows and makes s all ones.
  std::vector<std::uint8_t> key(32, 0xFF);
  for (std::size_t len : {0, 1, 15, 16, 17, 32, 64, 100, 1000}) {
    std::vector<std::uint8_t> m(len, 0xFF);
    SCOPED_TRACE(len);
    // Pieces of 7 bytes split blocks unevenly and must match a single feed.
    EXPECT_EQ(mac_portable(key, m, 7), mac_portable(key, m, len ? len : 1));
    if (len % 16 == 0) {
      EXPECT_EQ(mac_64(key, m), mac_portable(key, m, 16));
    }
  }
  // RFC 8439 A.3 #5 style: r = 2, s = 0, message all 0xFF: tag 03 00 .. 00.
  const auto k2 = unhex("0200000000000000000000000000000000000000000000000000000000000000");
  const auto m2 = unhex("ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(mac_portable(k2, m2, 16), "03000000000000000000000000000000");
  EXPECT_EQ(mac_64(k2, m2), "03000000000000000000000000000000");
}

TEST(Poly1305, StateCopyToOtherAlignment) {
  const auto key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  alignas(64) std::uint8_t a[sizeof(Poly1305State) + 64], b[sizeof(Poly1305State) + 64];
  // Offsets 8 and 40 put source and destination at different distances from a 64-byte boundary.
  auto* src = reinterpret_cast<Poly1305State*>(a + 8);
  auto* dst = reinterpret_cast<Poly1305State*>(b + 40);
  poly1305_begin(src, key.data());
  poly1305_feed(src, reinterpret_cast<const std::uint8_t*>("Cryptographic Forum"), 19);
  std::memcpy(dst, src, sizeof(Poly1305State));
  // After the raw copy, poly1305_state_copy runs from src to dst. The resumed dst must then give
  // the RFC tag for the whole 34-byte text.
  poly1305_state_copy(dst, src);
  poly1305_feed(dst, reinterpret_cast<const std::uint8_t*>(" Research Group"), 15);
  std::uint8_t tag[16];
  poly1305_end(dst, tag);
  EXPECT_EQ(hex(tag, 16), "a8061dc1305136c6c22b8baf0c0127a9");
}

}  // namespace
}  // namespace crypto

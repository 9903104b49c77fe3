/*
 * Checks the UTF-8 helpers. is_valid_utf8 accepts only well-formed input, from_utf8_lossy replaces
 * each invalid part with R, and append_utf8 followed by decode_utf8_at must give back each code
 * point, with pos advanced past exactly the bytes read.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// One input with its expected validity and lossy decoding.
struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8, ValidityAndLossyDecoding) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"},
      {"a\xFF"
       "b",
       false, "a" + R + "b"},
      // Overlong encodings and surrogates are refused byte by byte.
      {"\xC0\xAF", false, R + R},
      {"\xE0\x80\xAF", false, R + R + R},
      {"\xED\xA0\x80", false, R + R + R},
      // Past U+10FFFF.
      {"\xF4\x90\x80\x80", false, R + R + R + R},
      // A truncated sequence is one maximal subpart, replaced once.
      {"x\xE2\x82", false, "x" + R},
      {"\xF0\x9F\x94"
       "z",
       false, R + "z"},
      {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    // Prints the failing case's bytes so a failure names its input.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // Code points spanning every encoded length, from NUL up to the highest valid one.
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\U0001F511', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    ASSERT_TRUE(is_valid_utf8(s));
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8_at(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
}

}  // namespace
}  // namespace base

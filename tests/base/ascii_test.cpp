// The ASCII classes and percent forms that the HTTP, signing and agent code share.
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Ascii, TokenCharactersAreVisibleAsciiWithoutSeparators) {
  for (unsigned c = 0; c < 256; ++c) {
    const bool separator = std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
                           std::string_view::npos;
    EXPECT_EQ(is_tchar(static_cast<unsigned char>(c)), c > 0x20 && c < 0x7f && !separator) << c;
  }
  EXPECT_TRUE(is_token("X-Vault-Token"));
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token("X Vault"));
  // Letters outside ASCII are never letters here, whatever the locale says.
  EXPECT_FALSE(ascii_is_alnum(0xe9));
  EXPECT_TRUE(ascii_iequals("X-Forwarded-For", "x-forwarded-for"));
  EXPECT_FALSE(ascii_iequals("\xc9", "\xe9"));
}

TEST(Ascii, PercentForms) {
  struct Case {
    std::string_view in, encoded, encoded_keep_slash;
  };
  const Case cases[] = {
      {"a-b.c_d~", "a-b.c_d~", "a-b.c_d~"},
      {"a b/c", "a%20b%2Fc", "a%20b/c"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.encoded);
    EXPECT_EQ(percent_encode(c.in, true), c.encoded_keep_slash);
    EXPECT_EQ(percent_decode(c.encoded), c.in);
  }
  EXPECT_EQ(hex_value('f'), 15);
  EXPECT_EQ(hex_value('G'), -1);
  // A malformed escape stays as written; "+" is a space only in the form encoding.
  EXPECT_EQ(percent_decode("%zz%4+"), "%zz%4+");
  EXPECT_EQ(form_decode("a+b%20c%4"), "a b c%4");
  EXPECT_EQ(form_decode("%FF"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace base

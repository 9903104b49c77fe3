/*
 * Checks the text forms used in debug output. debug_quoted escapes a string, debug_list brackets
 * and quotes each item, and duration_text picks a unit and trims the fraction. number_text and its
 * variants print floats and doubles in shortest round-trip form.
 */
#include "base/debug.h"
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(DebugQuoted, EscapesLikeTheConventionalDebugForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"yes", R"("yes")"},
      {"", R"("")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"tab\there\r", R"("tab\there\r")"},
      {"back\\slash 'single'", R"("back\\slash 'single'")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"no\xC2\xA0"
       "break",
       R"("no\u{a0}break")"},
      {"bad\xFF\xC3", R"("bad\xFF\xC3")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out);
}

TEST(DebugQuoted, Lists) {
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
  std::vector<std::string> v{"X-Nimbra-Parameters-Secrets-Token", "X-Vault-Token"};
  EXPECT_EQ(debug_list(v), R"(["X-Nimbra-Parameters-Secrets-Token", "X-Vault-Token"])");
}

// For example, 2250ns becomes 2.25 in microseconds and 1000001ns keeps every digit as 1.000001ms.
// An hour stays 3600s, seconds being the largest unit.
TEST(DurationText, PicksTheUnitAndTrimsTheFraction) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0ns"},
      {7ns, "7ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {2250ns, "2.25\xC2\xB5s"},
      {100ms, "100ms"},
      {1500us, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {1000000001ns, "1.000000001s"},
      {std::chrono::hours(1), "3600s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

TEST(NumberText, ShortestRoundTripWithoutExponent) {
  EXPECT_EQ(number_text(0.8), "0.8");
  EXPECT_EQ(number_text(0.8f), "0.8");
  // The float overload finds the shortest text at float precision, but the same value widened to
  // double needs 15 significant digits.
  EXPECT_EQ(number_text(static_cast<double>(0.8f)), "0.800000011920929");
  EXPECT_EQ(number_text(86400.0), "86400");
  EXPECT_EQ(number_text(1523412344.123), "1523412344.123");
  // Neither very large nor very small values switch to exponent form here.
  EXPECT_EQ(number_text(1e21), "1000000000000000000000");
  EXPECT_EQ(number_text(1e-7), "0.0000001");
  EXPECT_EQ(number_text(-0.0), "-0");
  EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-inf");
  // Round trip checked at the extremes, including a subnormal-range value and the largest double.
  for (double v : {0.1, 1.0 / 3.0, 2.5e-300, 1.7976931348623157e308}) {
    EXPECT_EQ(std::stod(number_text(v)), v);
  }
}

// number_text_with_point adds ".0" to integral values. number_debug_text switches to an exponent
// for 0.000015 and 1e16, yet keeps 123456789012345.0 positional.
TEST(NumberText, WithPointAndDebugForms) {
  EXPECT_EQ(number_text_with_point(1.0), "1.0");
  EXPECT_EQ(number_text_with_point(2.5), "2.5");
  EXPECT_EQ(number_text_with_point(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(number_debug_text(1.0), "1.0");
  EXPECT_EQ(number_debug_text(0.0001), "0.0001");
  EXPECT_EQ(number_debug_text(0.000015), "1.5e-5");
  EXPECT_EQ(number_debug_text(1e16), "1e16");
  EXPECT_EQ(number_debug_text(123456789012345.0), "123456789012345.0");
  EXPECT_EQ(number_debug_text(-2.5e-300), "-2.5e-300");
  EXPECT_EQ(number_debug_text(0.1f), "0.1");
}

}  // namespace
}  // namespace base

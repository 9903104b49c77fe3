/*
 * Checks the debug formatter's output. User types supply a free debug_fmt overload that builds
 * output through DebugStruct or DebugTuple, and debug_string renders any value compactly or, with
 * a true second argument, in the multi-line alternate form. Standard containers, optionals, pairs
 * and monostate get fixed forms. Leaf values (strings, chars, bytes, integers, floats, durations)
 * are checked for escaping and number layout. Hex flags on a DebugFormatter that writes into a
 * caller's string, and lazy formatting through fmt with dbg, are checked as well.
 */
#include "sdk/forgel-types/debug.h"

#include "sdk/forgel-types/debug_view.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace forgel {
namespace {

struct Point {
  int x;
  std::string label;
};
// debug_string finds this overload by argument lookup; each field call appends "name: value", and
// finish closes the braces.
void debug_fmt(DebugFormatter& f, const Point& p) {
  DebugStruct(f, "Point").field("x", p.x).field("label", p.label).finish();
}

struct Empty {};
// finish with no fields prints just the name, with no braces.
void debug_fmt(DebugFormatter& f, const Empty&) { DebugStruct(f, "Empty").finish(); }

struct Open {
  bool with_field;
};
// finish_non_exhaustive appends ".." after any fields, giving "Open { .. }" when none were added.
void debug_fmt(DebugFormatter& f, const Open& o) {
  DebugStruct s(f, "Open");
  if (o.with_field) s.field("a", 1);
  s.finish_non_exhaustive();
}

struct Wrap {
  Point inner;
  std::vector<int> list;
};
void debug_fmt(DebugFormatter& f, const Wrap& w) {
  DebugStruct(f, "Wrap").field("inner", w.inner).field("list", w.list).finish();
}

struct Tup {
  std::string name;
  int n;
};
// An empty name prints a bare tuple, and a single field then gets a trailing comma, as in "(0,)".
// A named tuple with no fields prints only its name.
void debug_fmt(DebugFormatter& f, const Tup& t) {
  DebugTuple tu(f, t.name);
  for (int i = 0; i < t.n; ++i) tu.field(i);
  tu.finish();
}

TEST(DebugFormatter, StandardForms) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Maps print in key order, as {key: value}.
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  const Case cases[] = {
      {debug_string(Point{1, "p"}), R"(Point { x: 1, label: "p" })"},
      {debug_string(Empty{}), "Empty"},
      {debug_string(Open{false}), "Open { .. }"},
      {debug_string(Open{false}, true), "Open { .. }"},
      {debug_string(Open{true}), "Open { a: 1, .. }"},
      {debug_string(Open{true}, true), "Open {\n    a: 1,\n    ..\n}"},
      {debug_string(Tup{"", 1}), "(0,)"},
      {debug_string(Tup{"", 2}), "(0, 1)"},
      {debug_string(Tup{"Name", 1}), "Name(0)"},
      {debug_string(Tup{"Name", 0}), "Name"},
      {debug_string(Tup{"Name", 2}, true), "Name(\n    0,\n    1,\n)"},
      {debug_string(std::vector<int>{}), "[]"},
      {debug_string(std::vector<int>{1, 2}), "[1, 2]"},
      {debug_string(std::vector<int>{1, 2}, true), "[\n    1,\n    2,\n]"},
      {debug_string(m), R"({"a": 1, "b": 2})"},
      {debug_string(std::map<int, int>{}), "{}"},
      {debug_string(std::optional<int>{}), "None"},
      {debug_string(std::optional<int>{5}), "Some(5)"},
      {debug_string(Wrap{{1, "x"}, {7}}, true),
       "Wrap {\n    inner: Point {\n        x: 1,\n        label: \"x\",\n    },\n"
       "    list: [\n        7,\n    ],\n}"},
      {debug_string(std::pair<int, std::string>{1, "a"}), R"((1, "a"))"},
      {debug_string(std::vector<std::uint8_t>{1, 200}), "[1, 200]"},
      {debug_string(std::monostate{}), "()"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DebugFormatter, Leaves) {
  struct Case {
    std::string got;
    std::string want;
  };
  using namespace std::chrono_literals;
  // These bytes hit each escape: newline, NUL, quote, backslash, a high byte shown as \xff, and
  // 0x7f.
  const std::uint8_t bytes[] = {'a', '\n', 0, '"', '\\', 0xff, 0x7f};
  // Debug floats keep ".0" on whole values and switch to exponent form at 1e16 and below 1e-4.
  // display_f64 drops the ".0" and prints 1e16 in full.
  const Case cases[] = {
      {debug_string(std::string("a\"b\\c\nd")), R"("a\"b\\c\nd")"},
      {debug_string(std::string("tab\t\r\0x'", 8)), R"("tab\t\r\0x'")"},
      {debug_string(std::string("\x01\x7f")), R"("\u{1}\u{7f}")"},
      {debug_string(std::string("caf\xc3\xa9")), "\"caf\xc3\xa9\""},
      {debug_string('\''), R"('\'')"},
      {debug_string('"'), R"('"')"},
      {debug_string(DebugBytes{bytes}), R"(b"a\n\0\"\\\xff\x7f")"},
      {debug_string(-42), "-42"},
      {debug_string(true), "true"},
      {debug_string(1e16), "1e16"},
      {debug_string(1e15), "1000000000000000.0"},
      {debug_string(0.0001), "0.0001"},
      {debug_string(0.00001), "1e-5"},
      {debug_string(0.0), "0.0"},
      {debug_string(1.0), "1.0"},
      {debug_string(-1.5e-7), "-1.5e-7"},
      {debug_string(0.1), "0.1"},
      {debug_string(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {debug_string(-std::numeric_limits<double>::infinity()), "-inf"},
      {debug_string(1.5f), "1.5"},
      {debug_string(std::chrono::milliseconds(1500)), "1.5s"},
      {debug_string(1s), "1s"},
      {debug_string(3100ms), "3.1s"},
      {debug_string(500ms), "500ms"},
      {debug_string(1ms + 500ns), "1.0005ms"},
      {debug_string(1s + 1us), "1.000001s"},
      {debug_string(15ns), "15ns"},
      {debug_string(std::chrono::nanoseconds(0)), "0ns"},
      {debug_string(1500ns), "1.5\xc2\xb5s"},
      {redacted_length_text(0), "** redacted (length=0) **"},
      {display_f64(1.0), "1"},
      {display_f64(1e16), "10000000000000000"},
      {display_f64(0.25), "0.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DebugFormatter, HexFlags) {
  std::string lower;
  // The hex flag reaches every integer inside nested values; -1 as int prints its 32-bit two's
  // complement, ffffffff.
  DebugFormatter lf(lower, false, DebugFormatter::Hex::Lower);
  lf.value(std::vector<int>{255, -1});
  EXPECT_EQ(lower, "[ff, ffffffff]");
  std::string upper;
  DebugFormatter uf(upper, false, DebugFormatter::Hex::Upper);
  uf.value(std::uint16_t{0xbeef});
  EXPECT_EQ(upper, "BEEF");
}

TEST(DebugView, FormatsLazilyThroughFmt) {
  // dbg wraps a value for fmt, and "{:#}" selects the alternate multi-line form.
  EXPECT_EQ(fmt::format("{}", dbg(Point{1, "p"})), R"(Point { x: 1, label: "p" })");
  EXPECT_EQ(fmt::format("{:#}", dbg(std::vector<int>{1})), "[\n    1,\n]");
}

}  // namespace
}  // namespace forgel

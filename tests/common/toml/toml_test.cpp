/*
 * Tests the project's TOML reader and writer, with toml++ as a second reader to compare against.
 * The canon overloads render both parse results into one textual form, so agreement is a string
 * comparison. Fixed valid documents, and 300 seeded random documents written by the toml++
 * formatter, must render identically. Other cases pin refusals with spans, one nesting limit
 * shared by every syntax, tables sorted by key bytes, integers wider than 64 bits, flagged float
 * overflow, error rendering with line, column and key path, and the Writer's output and quoting.
 */
#include "common/toml/toml.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace keystead::toml {
namespace {

// The canonical form of a date-time literal as written: "d:" then the date, "T" and the time
// with nine fraction digits (truncated), then the offset ("Z" for zero); parts the literal lacks
// are left out. "1979-05-27 07:32:00.5-07:00" -> "d:1979-05-27T07:32:00.500000000-07:00".
std::string canon_datetime(std::string text) {
  // Upper-casing first makes the lower-case 't' and 'z' forms compare equal to their upper-case
  // spellings.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string date, time, offset;
  // A '-' at index 4 marks a leading YYYY-MM-DD; the separator at index 10, a T or a space, is
  // skipped, so "1979-05-27" alone leaves no time.
  if (text.size() >= 10 && text[4] == '-') {
    date = text.substr(0, 10);
    text = text.size() > 10 ? text.substr(11) : "";
  }
  if (!text.empty()) {
    // A time always starts with the eight characters HH:MM:SS; a '.' after them starts a run of
    // fraction digits, and end stops just past them, where any offset begins.
    std::size_t end = 8;  // HH:MM:SS
    if (end < text.size() && text[end] == '.') {
      ++end;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    }
    std::string fraction = text.size() > 9 && text[8] == '.' ? text.substr(9, end - 9) : "";
    // Padding with zeros and then cutting to nine digits gives nanoseconds: ".5" becomes
    // 500000000, and any digits past the ninth are dropped.
    fraction = (fraction + "000000000").substr(0, 9);
    time = text.substr(0, 8) + "." + fraction;
    offset = text.substr(end);
    // A zero offset of either sign becomes Z, matching how the toml++ side renders it.
    if (offset == "+00:00" || offset == "-00:00") offset = "Z";
  }
  std::string out = "d:" + date;
  // The T joins only a full date-time, so a bare time renders as, for example,
  // "d:07:32:00.000000000".
  if (!date.empty() && !time.empty()) out += "T";
  return out + time + offset;
}

// Formats toml++ dates and times in the same zero-padded layout, with nanoseconds always nine
// digits, so they line up with canon_datetime of the literal text.
std::string canon_datetime(const ::toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}
std::string canon_datetime(const ::toml::time& t) {
  return fmt::format("{:02}:{:02}:{:02}.{:09}", t.hour, t.minute, t.second, t.nanosecond);
}

// A canonical text of a parsed document: tables as {k:v,...} in key order, arrays as [...],
// scalars as kind:value. Both readers are rendered the same way and compared.
std::string canon(const Value& v) {
  switch (v.kind) {
    case Kind::String:
      return "s:" + v.string;
    case Kind::Integer:
      // to_string keeps integers beyond 64 bits exact.
      return "i:" + v.integer.to_string();
    case Kind::Float:
      // NaN is rendered by name alone, so +nan and -nan compare equal whatever sign bit either
      // reader keeps.
      if (std::isnan(v.floating)) return "f:nan";
      // fmt's default format for a double is the shortest text that reads back to the same value,
      // and both sides use it.
      return fmt::format("f:{}", v.floating);
    case Kind::Boolean:
      return v.boolean ? "b:true" : "b:false";
    case Kind::Datetime:
      // This reader keeps a date-time's literal text in string, and canon_datetime normalises it.
      return canon_datetime(v.string);
    case Kind::Array: {
      std::string out = "[";
      for (const auto& e : v.array) out += canon(e) + ",";
      return out + "]";
    }
    case Kind::Table: {
      std::string out = "{";
      for (const auto& e : v.table) out += e.key + "=" + canon(*e.value) + ",";
      return out + "}";
    }
  }
  // Reached only if kind holds a value outside the switch's cases.
  return "";
}

std::string canon(const ::toml::node& n) {
  if (auto* t = n.as_table()) {
    std::string out = "{";
    for (auto&& [k, v] : *t) out += std::string(k.str()) + "=" + canon(v) + ",";
    return out + "}";
  }
  if (auto* a = n.as_array()) {
    std::string out = "[";
    for (auto&& e : *a) out += canon(e) + ",";
    return out + "]";
  }
  if (auto* s = n.as_string()) return "s:" + s->get();
  if (auto* i = n.as_integer()) return fmt::format("i:{}", i->get());
  if (auto* f = n.as_floating_point()) {
    if (std::isnan(f->get())) return "f:nan";
    return fmt::format("f:{}", f->get());
  }
  if (auto* b = n.as_boolean()) return b->get() ? "b:true" : "b:false";
  // Dates and times get their "d:" prefix here, because the helpers above do not add it for these
  // forms.
  if (auto* d = n.as_date()) return "d:" + canon_datetime(d->get());
  if (auto* t = n.as_time()) return "d:" + canon_datetime(t->get());
  if (auto* dt = n.as_date_time()) {
    const ::toml::date_time& v = dt->get();
    std::string out = "d:" + canon_datetime(v.date) + "T" + canon_datetime(v.time);
    // An offset of -420 minutes renders as "-07:00"; an offset of 0 renders as "Z", and a local
    // date-time with no offset adds nothing.
    if (v.offset) {
      const int minutes = v.offset->minutes;
      if (minutes == 0) {
        out += "Z";
      } else {
        const int a = minutes < 0 ? -minutes : minutes;
        out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', a / 60, a % 60);
      }
    }
    return out;
  }
  // Any other node type renders as "?".
  return "?";
}

// Valid documents covering the grammar; each is compared with toml++.
const char* const kValidDocuments[] = {
    "",
    "# only a comment\n",
    "a = 1\r\nb = 'x'\r\n",
    "bare_key-1 = 1\n\"quoted key\" = 2\n'literal key' = 3\n\"\" = 4\n",
    "a.b.c = 1\na.b.d = 2\na . e = 3\n",
    "[t]\nx = 1\n[t.sub]\ny = 2\n[other]\n",
    "[a.b.c]\n[a]\nx = 1\n",
    "[fruit]\napple.color = 'red'\n[fruit.apple.texture]\nsmooth = true\n",
    "[[arr]]\nx = 1\n[[arr]]\nx = 2\n[arr.sub]\ny = 3\n[[arr.list]]\nz = 4\n",
    "s1 = \"tab\\there \\u00e9 \\U0001F600 \\\\ \\\" \\b\\f\\n\\r\"\n",
    "s2 = \"\"\"\nline one\nline two\"\"\"\n",
    "s3 = \"\"\"The quick \\\n\n    brown fox\"\"\"\n",
    "s4 = '''\nraw \\n text'''\n",
    "s5 = \"\"\"two quotes at end\"\"\"\"\"\n",
    "s6 = '''one quote at end''''\n",
    "i = [+99, 42, 0, -17, 1_000, 5_349_221, 0xDEAD_beef, 0o755, 0b1101]\n",
    "big = [9223372036854775807, -9223372036854775808]\n",
    "f = [+1.0, 3.1415, -0.01, 5e+22, 1e06, -2E-2, 6.626e-34, 224_617.445_991, -0.0, +0.0]\n",
    "sf = [inf, +inf, -inf]\n",
    "b = [true, false]\n",
    "d = [1979-05-27T07:32:00Z, 1979-05-27T00:32:00.999999-07:00, 1979-05-27 07:32:00Z, "
    "1979-05-27T07:32:00, 1979-05-27, 07:32:00, 00:32:00.5, 2000-02-29]\n",
    "arr = [ [1, 2], ['a', \"b\"], [ [], [3] ], ]\n",
    "arr = [\n  1, # one\n  2,\n  # comment line\n]\n",
    "it = { x = 1, y.z = 'a', nested = { k = [] } }\n",
    "empty = {}\n",
    "k = \"value\" # trailing comment\n",
    "mixed = [1, 'a', 2.0, { x = 1 }]\n",
    "[a]\n[b]\n[a.c]\n",
    "key = \"\"\"\"quoted\" text\"\"\"\n",
    "e1 = \"\"\"\n\"\"\"\ne2 = ''''''\n",
    "1234 = 1\n3.14159 = 'pi'\ninf = 2\nnan = 3\ntrue = 4\n",
    "[ a . b ]\n[ a . \"c d\" ]\n",
    "d = [1979-05-27t07:32:00z, 1979-05-27T07:32:00.999999, 1979-05-27 07:32:00]\n",
    "n = [+nan, -nan, 0e0, 0.0e-0, 1_2.3_4e5_6]\n",
    "s = \"tab\tin string\"\nl = 'C:\\Users\\x'\n",
    "[a]\nb.c = 1\nb.d = 2\n[a.b.e]\nf = 3\n",
    "m = \"\"\"a\\\n   \\\n   b\"\"\"\n",
    "t = [{a = 1}, {a = [{b = 2}]}]\n",
};

// Each document must parse with both readers and render identically; SCOPED_TRACE prints the
// failing document.
TEST(TomlParserTest, ValidDocumentsAgreeWithSecondReader) {
  for (const char* doc : kValidDocuments) {
    SCOPED_TRACE(doc);
    auto ours = parse(doc);
    ASSERT_TRUE(ours.has_value()) << render_error(doc, ours.error());
    ::toml::table theirs;
    // toml++ reports a refusal by throwing parse_error; catching it turns that into a test failure
    // that carries its message.
    try {
      theirs = ::toml::parse(doc);
    } catch (const ::toml::parse_error& e) {
      FAIL() << "second reader refused: " << e.what();
    }
    EXPECT_EQ(canon(*ours), canon(theirs));
  }
}

// Random documents written by the second reader's formatter read back the same with ours.
::toml::table random_table(std::mt19937& rng, int depth);

::toml::array random_array(std::mt19937& rng, int depth) {
  ::toml::array a;
  // n is 0 to 3 elements, and one kind is chosen for the whole array, so all elements share a
  // type; nested tables and arrays are added only while depth remains, so at depth 0 those kinds
  // give an empty array.
  const int n = static_cast<int>(rng() % 4);
  const int kind = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        // mt19937 yields 32-bit values, so subtracting 2^31 spreads the integers over the signed
        // 32-bit range.
        a.push_back(static_cast<std::int64_t>(rng()) - (1ll << 31));
        break;
      case 1:
        // Each string holds a quote, a backslash, a tab and non-ASCII characters, so both the
        // formatter and this reader must handle escapes.
        a.push_back("s\"\\\t\u00e9\U0001F600" + std::to_string(rng() % 100));
        break;
      case 2:
        if (depth > 0) a.push_back(random_table(rng, depth - 1));
        break;
      default:
        if (depth > 0) a.push_back(random_array(rng, depth - 1));
    }
  }
  return a;
}

::toml::table random_table(std::mt19937& rng, int depth) {
  ::toml::table t;
  // Keys come from a small pool and some contain spaces, which forces quoting; a repeated key is
  // overwritten through insert_or_assign, so a table can end up with fewer than n keys.
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    std::string key = (rng() % 3 == 0 ? "key with space " : "k") + std::to_string(rng() % 50);
    switch (rng() % 7) {
      case 0:
        // Integers span about ±2^32 and take either sign.
        t.insert_or_assign(key, static_cast<std::int64_t>(rng()) * (rng() % 2 ? 1 : -1));
        break;
      case 1:
        // Dividing by 64 keeps every value exact in binary, so its printed form reads back as the
        // same double.
        t.insert_or_assign(key, static_cast<double>(rng() % 100000) / 64.0);
        break;
      case 2:
        t.insert_or_assign(key, rng() % 2 == 0);
        break;
      case 3:
        // The newline and both quote kinds force the formatter to escape or use a multi-line
        // string.
        t.insert_or_assign(key, std::string("line\nbreak 'q' \"dq\" ") + std::to_string(rng()));
        break;
      case 4:
        if (depth > 0) t.insert_or_assign(key, random_table(rng, depth - 1));
        break;
      case 5:
        // Arrays get depth, not depth - 1; random_array lowers it for its own nested values.
        t.insert_or_assign(key, random_array(rng, depth));
        break;
      default:
        // Days stop at 28, so every year and month gives a valid date.
        t.insert_or_assign(
            key, ::toml::date{2000 + static_cast<int>(rng() % 50), 1 + rng() % 12, 1 + rng() % 28});
    }
  }
  return t;
}

TEST(TomlParserTest, RandomDocumentsRoundTripThroughBothReaders) {
  // The fixed seed makes the 300 documents identical on every run, so a failure reproduces.
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; ++i) {
    const ::toml::table table = random_table(rng, 3);
    std::ostringstream text;
    // Streaming a toml++ table writes it as TOML text, which both readers then parse.
    text << table;
    SCOPED_TRACE(text.str());
    auto ours = parse(text.str());
    ASSERT_TRUE(ours.has_value()) << render_error(text.str(), ours.error());
    EXPECT_EQ(canon(*ours), canon(::toml::parse(text.str())));
  }
}

TEST(TomlParserTest, InvalidDocumentsAreRefused) {
  const char* const kInvalid[] = {
      "a = 1\na = 2\n",                    // duplicate key
      "[t]\n[t]\n",                        // duplicate table
      "a.b = 1\n[a]\n",                    // table defined by dotted keys
      "[a]\nb.c = 1\n[a.b]\n",             // same, under a header
      "[a.b.c]\nz = 9\n[a]\nb.c.t = 9\n",  // dotted keys into a header-made table
      "a = [1]\n[[a]]\n",                  // static array extended
      "a = {}\n[a.b]\n",                   // inline table extended
      "a = {x = 1}\na.y = 2\n",            // inline table extended by dotted key
      "[[a]]\n[a]\n",                      // array of tables redefined as table
      "a = 1 b = 2\n",                     // two pairs on one line
      "a =\n",                             // missing value
      "a = \"unterminated\n",              // string
      "a = \"bad \\q escape\"\n",          // escape
      "a = \"\\uD800\"\n",                 // surrogate escape
      "a = 'tab\x01'\n",                   // control character
      "a = 01\n",                          // leading zero
      "a = 1__0\n",                        // double underscore
      "a = _1\n",                          // leading underscore
      "a = 1_\n",                          // trailing underscore
      "a = +0x10\n",                       // signed prefix
      "a = 1.\n",                          // float without fraction digits
      "a = .5\n",                          // float without integer digits
      "a = 1e\n",                          // exponent without digits
      "a = 1979-02-30\n",                  // bad day
      "a = 1979-13-01\n",                  // bad month
      "a = 1979-05-27T25:00:00\n",         // bad hour
      "a = 07:32\n",                       // time without seconds
      "a = { x = 1, }\n",                  // trailing comma in inline table
      "a = { x = 1\n}\n",                  // newline in inline table
      "a = [1 2]\n",                       // missing comma
      "a = true1\n",                       // bad boolean
      "key with space = 1\n",              // bad bare key
      "= 1\n",                             // empty key
      "[a\n",                              // unterminated header
      "a = 1\r",                           // bare carriage return
      "a = '''x''''''\n",                  // too many closing quotes
      "# comment \x7f\n",                  // DEL in a comment
      "a = \"\xff\"\n",                    // invalid UTF-8
  };
  // Every refusal must carry a span so that it can point at a location; the if keeps error() from
  // being read when parsing succeeded unexpectedly.
  for (const char* doc : kInvalid) {
    SCOPED_TRACE(doc);
    auto r = parse(doc);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error().span.has_value());
    }
  }
}

TEST(TomlParserTest, DeepNestingIsRefusedNotRecursedInto) {
  // 100 nested arrays are within the limit, while 100000 levels must end in the nesting error
  // rather than a crash.
  EXPECT_TRUE(parse("a = " + std::string(100, '[') + std::string(100, ']') + "\n").has_value());
  auto deep = parse("a = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "values nested too deeply");
  // 100000 unclosed braces, a 100001-part dotted key and the same key as a table header are all
  // refused as well.
  EXPECT_FALSE(parse("a = " + std::string(100000, '{') + "\n").has_value());
  std::string dotted = "a";
  for (int i = 0; i < 100000; ++i) dotted += ".a";
  EXPECT_FALSE(parse(dotted + " = 1\n").has_value());
  EXPECT_FALSE(parse("[" + dotted + "]\n").has_value());
}

// Every level counts against one limit, whatever syntax opened it.
TEST(TomlParserTest, NestingLimitCountsEverySyntaxTogether) {
  // Builds the dotted key a.a...a with the given number of parts.
  const auto key = [](std::size_t parts) {
    std::string k = "a";
    for (std::size_t i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  // Nests n inline tables, each opened by a key of parts parts, so the depth grows with n × parts:
  // 128 × 1 and 64 × 2 both pass, and one more inline table fails either way.
  const auto inline_tables = [&](std::size_t n, std::size_t parts) {
    std::string doc = "x = ";
    for (std::size_t i = 0; i < n; ++i) doc += "{ " + key(parts) + " = ";
    doc += "1";
    for (std::size_t i = 0; i < n; ++i) doc += " }";
    return doc + "\n";
  };
  // [[a]], [[a.a]], [[a.a.a]], ...: arrays of tables inside arrays of tables.
  const auto arrays_of_tables = [&](std::size_t n) {
    std::string doc;
    for (std::size_t i = 1; i <= n; ++i) doc += "[[" + key(i) + "]]\n";
    return doc;
  };
  const std::size_t max = kMaxNesting;
  struct Case {
    std::string doc;
    bool ok;
  };
  // The pairs sit on either side of the limit: a header of max parts takes a plain key but not a
  // dotted one, and one of max - 1 parts takes one array level but not two.
  const Case cases[] = {
      {key(max + 1) + " = 1\n", true},  // 128 levels of dotted tables
      {key(max + 2) + " = 1\n", false},
      {"x = " + std::string(max, '[') + std::string(max, ']') + "\n", true},
      {"x = " + std::string(max + 1, '[') + std::string(max + 1, ']') + "\n", false},
      {inline_tables(128, 1), true},
      {inline_tables(129, 1), false},
      {inline_tables(64, 2), true},  // each level adds a dotted table
      {inline_tables(65, 2), false},
      {inline_tables(105, 128), false},  // the fuzzer's 13,000 levels
      {"[" + key(max) + "]\nb = 1\n", true},
      {"[" + key(max) + "]\nb.c = 1\n", false},
      {"[" + key(max - 1) + "]\nb = []\n", true},
      {"[" + key(max - 1) + "]\nb = [[]]\n", false},
      {arrays_of_tables(max / 2), true},  // each array of tables is two levels
      {arrays_of_tables(max / 2 + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 80));
    auto r = parse(c.doc);
    EXPECT_EQ(r.has_value(), c.ok);
    // The message is compared only for the expected refusals, so an unexpected result shows just
    // the has_value mismatch.
    if (!r && !c.ok) {
      EXPECT_EQ(r.error().message, "values nested too deeply");
    }
  }
}

// Tables are built in any key order and come out sorted by key bytes.
TEST(TomlParserTest, LargeTablesComeOutSorted) {
  std::vector<std::string> keys;
  // Keys are written from k19999 down to k00000, the reverse of sorted order, so the sort has to
  // do real work.
  for (int i = 0; i < 20000; ++i) keys.push_back(fmt::format("k{:05}", 19999 - i));
  std::string doc;
  for (const auto& k : keys) doc += k + " = 1\n";
  doc += "[t]\n";
  for (const auto& k : keys) doc += k + ".x = 2\n";
  doc += "inline = { z = 1, \"\\u00e9\" = 2, a = 3, A = 4 }\n";
  auto r = parse(doc);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // One more than the key count: at the top level the extra entry is the t table, and under t it
  // is the inline table.
  ASSERT_EQ(r->table.size(), keys.size() + 1);
  EXPECT_TRUE(std::is_sorted(r->table.begin(), r->table.end(),
                             [](const Entry& a, const Entry& b) { return a.key < b.key; }));
  EXPECT_EQ(r->table.front().key, "k00000");
  ASSERT_NE(r->find("k12345"), nullptr);
  const Value& t = *r->find("t")->value;
  ASSERT_EQ(t.table.size(), keys.size() + 1);
  EXPECT_EQ(t.find("k00042")->value->find("x")->value->integer.as_i64(), 2);
  std::vector<std::string> inline_keys;
  for (const auto& e : t.find("inline")->value->table) inline_keys.push_back(e.key);
  // Byte order puts "A" (0x41) before "a" (0x61) before "z", and the UTF-8 character, whose first
  // byte is above 0x7F, last.
  EXPECT_EQ(inline_keys, (std::vector<std::string>{"A", "a", "z", "\xC3\xA9"}));
  // The duplicate is caught though another key stands between the two b's, and the message names
  // it.
  auto dup = parse("b = 1\na = 1\nc = 1\nb = 2\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate key `b`");
}

TEST(TomlParserTest, IntegersKeepTheirFullWidth) {
  // a is 2^63 and b is 2^64 - 1, both only unsigned 64-bit; c is -2^63 - 1, which needs 128 bits;
  // d is 2^127, which fits only unsigned 128 bits; e is 2^128 and f a wide hex value, both flagged
  // as overflow rather than refused.
  auto doc = parse(
      "a = 9223372036854775808\n"
      "b = 18446744073709551615\n"
      "c = -9223372036854775809\n"
      "d = 170141183460469231731687303715884105728\n"
      "e = 340282366920938463463374607431768211456\n"
      "f = 0xffffffffffffffffffffffffffffffffff\n");
  ASSERT_TRUE(doc.has_value());
  const Integer& a = doc->find("a")->value->integer;
  EXPECT_FALSE(a.fits_i64());
  EXPECT_TRUE(a.fits_u64());
  EXPECT_EQ(a.to_string(), "9223372036854775808");
  EXPECT_TRUE(doc->find("b")->value->integer.fits_u64());
  const Integer& c = doc->find("c")->value->integer;
  EXPECT_FALSE(c.fits_i64());
  EXPECT_TRUE(c.fits_i128());
  EXPECT_EQ(c.to_string(), "-9223372036854775809");
  const Integer& d = doc->find("d")->value->integer;
  EXPECT_FALSE(d.fits_i128());
  EXPECT_TRUE(d.fits_u128());
  EXPECT_TRUE(doc->find("e")->value->integer.overflow);
  EXPECT_TRUE(doc->find("f")->value->integer.overflow);
}

TEST(TomlParserTest, FloatOverflowIsNotedNotRefused) {
  // 1e400 is past the largest double and is flagged, 1e-400 heads toward zero and is not, and nan
  // parses to a NaN.
  auto doc = parse("a = 1e400\nb = 1e-400\nc = nan\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->find("a")->value->float_overflow);
  EXPECT_FALSE(doc->find("b")->value->float_overflow);
  EXPECT_TRUE(std::isnan(doc->find("c")->value->floating));
}

TEST(TomlParserTest, TablesAreSortedByKeyBytesAndKeepSpans) {
  // Keys given in the order zeta, Alpha, the UTF-8 key and alpha come out in byte order; spans are
  // byte offsets into src, and the value span includes the quotes of 'x'.
  const std::string src = "zeta = 1\nAlpha = 2\n\"\xc3\xa9\" = 3\nalpha = 'x'\n";
  auto doc = parse(src);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const auto& e : doc->table) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "alpha", "zeta", "\xc3\xa9"}));
  const Entry* alpha = doc->find("alpha");
  EXPECT_EQ(src.substr(alpha->key_span.begin, alpha->key_span.end - alpha->key_span.begin),
            "alpha");
  EXPECT_EQ(src.substr(alpha->value->span.begin, alpha->value->span.end - alpha->value->span.begin),
            "'x'");
}

TEST(TomlParserTest, ErrorsRenderLineColumnKeyPathAndCaret) {
  const std::string src = "a = 1\n\"\xc3\xa9t\xc3\xa9\" = 'x'\nb = 2 c\n";
  auto doc = parse(src);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(position_of(src, doc.error().span->begin).line, 3u);
  Error e{"invalid type: integer `1`, expected a boolean", Span{4, 5}, {"logging", "log_to_file"}};
  EXPECT_EQ(render_error(src, e),
            "TOML parse error at line 1, column 5, key `logging.log_to_file`\n"
            "  |\n"
            "1 | a = 1\n"
            "  |     ^\n"
            "invalid type: integer `1`, expected a boolean");
  // Columns count characters, not bytes.
  EXPECT_EQ(position_of(src, src.find("= 'x'")).column, 7u);
}

TEST(TomlWriterTest, WritesKeysInTheGivenOrder) {
  // The writer keeps the call order, puts a blank line before each [[...]] header, and escapes
  // quotes and backslashes inside strings.
  Writer w;
  w.key_value("schema_version", 1);
  w.key_value("watcher_id", "web.1");
  w.array_table_header("reload");
  w.key_value("command", std::vector<std::string>{"/usr/bin/reload", "a \"b\"\\"});
  w.key_value("certificate_qrns", std::vector<std::string>{"q1"});
  EXPECT_EQ(w.text(),
            "schema_version = 1\n"
            "watcher_id = \"web.1\"\n"
            "\n"
            "[[reload]]\n"
            "command = [\"/usr/bin/reload\", \"a \\\"b\\\"\\\\\"]\n"
            "certificate_qrns = [\"q1\"]\n");
  // The output reads back to the same values.
  auto doc = parse(w.text());
  // Parsing the text again recovers the escaped string exactly.
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->find("reload")->value->array[0].find("command")->value->array[1].string,
            "a \"b\"\\");
  // A key that cannot be bare, such as one containing a space, comes back quoted.
  EXPECT_EQ(Writer::key("needs quote"), "\"needs quote\"");
}

}  // namespace
}  // namespace keystead::toml

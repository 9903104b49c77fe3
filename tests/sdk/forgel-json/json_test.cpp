/*
 * Checks the forgel JSON pieces against fixed text: the streaming token iterator's tokens and
 * errors, the unescaping and escaping of string contents, the expect_* helpers that turn one token
 * into a typed value, skip_value with its nesting limit and peeking, and the compact writers. Most
 * tests are tables of inputs paired with the exact debug or display text they must produce, so any
 * change to a message or an offset fails them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sdk/forgel-json/deserialize.h"
#include "sdk/forgel-json/escape.h"
#include "sdk/forgel-json/serialize.h"

namespace forgel::json {
namespace {

// Every token of the input as debug text, then "END" or the error's display text.
std::vector<std::string> tokens(std::string_view input) {
  // next() yields an error, no token at end of input, or a token. After an error the iterator must
  // report end, which the EXPECT checks.
  JsonTokenIterator it(input);
  std::vector<std::string> out;
  // The guard stops an iterator that never ends after 100 tokens, so the test cannot hang.
  for (int guard = 0; guard < 100; ++guard) {
    auto n = it.next();
    if (!n) {
      out.push_back(n.error().to_string());
      EXPECT_FALSE(it.next().value().has_value());  // finished after an error
      return out;
    }
    if (!*n) {
      out.push_back("END");
      return out;
    }
    out.push_back(debug_string(**n));
  }
  return out;
}

using V = std::vector<std::string>;

TEST(JsonTokenIterator, StreamsAndErrors) {
  const std::string kValueStarts = "'{', '[', '\"', 'null', 'true', 'false', <number>";
  // Pins the exact text of the expected-value list that the error cases below append.
  EXPECT_EQ(kValueStarts.size(), 48u);
  struct Case {
    std::string input;
    V want;
  };
  // Notable rows: "[1" reports end, while "[1 " reports unexpected end at offset 3. An integer
  // above 18446744073709551615 or below -9223372036854775808 becomes a Float. "007" parses as 7
  // and "1e400" as Float(inf). Offsets count bytes, so in {"a" 1} the 1 sits at offset 5.
  const Case cases[] = {
      {"", {"END"}},
      {"   ", {"END"}},
      {"1 2",
       {"ValueNumber { offset: Offset(0), value: PosInt(1) }",
        "ValueNumber { offset: Offset(2), value: PosInt(2) }", "END"}},
      {"[1",
       {"StartArray { offset: Offset(0) }", "ValueNumber { offset: Offset(1), value: PosInt(1) }",
        "END"}},
      {"[1 ",
       {"StartArray { offset: Offset(0) }", "ValueNumber { offset: Offset(1), value: PosInt(1) }",
        "Error at offset 3: unexpected end of stream"}},
      {"[1,]",
       {"StartArray { offset: Offset(0) }", "ValueNumber { offset: Offset(1), value: PosInt(1) }",
        "Error at offset 3: unexpected token ']'. Expected one of " + kValueStarts}},
      {"{\"a\" 1}",
       {"StartObject { offset: Offset(0) }",
        "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
        "Error at offset 5: unexpected token '1'. Expected one of ':'"}},
      {"tru", {"Error at offset 3: unexpected end of stream"}},
      {"trux", {"Error at offset 0: expected literal: true"}},
      {"truex",
       {"Error at offset 4: unexpected token 'x'. Expected one of <whitespace>, '}', ']', ','"}},
      {"-", {"Error at offset 0: invalid number"}},
      {"-0", {"ValueNumber { offset: Offset(0), value: NegInt(0) }", "END"}},
      {"18446744073709551615",
       {"ValueNumber { offset: Offset(0), value: PosInt(18446744073709551615) }", "END"}},
      {"18446744073709551616",
       {"ValueNumber { offset: Offset(0), value: Float(1.8446744073709552e19) }", "END"}},
      {"-9223372036854775808",
       {"ValueNumber { offset: Offset(0), value: NegInt(-9223372036854775808) }", "END"}},
      {"-9223372036854775809",
       {"ValueNumber { offset: Offset(0), value: Float(-9.223372036854776e18) }", "END"}},
      {"1.2.3", {"Error at offset 0: invalid number"}},
      {"007", {"ValueNumber { offset: Offset(0), value: PosInt(7) }", "END"}},
      {"1e400", {"ValueNumber { offset: Offset(0), value: Float(inf) }", "END"}},
      {"\"a\x1f\"", {"Error at offset 2: encountered unescaped control character in string: 0x1F"}},
      {"\"a\n\"", {"Error at offset 2: encountered unescaped control character in string: 0xA"}},
      {"\"\xff\"", {"Error at offset 2: invalid UTF-8 codepoint in JSON stream"}},
      {"\"abc", {"Error at offset 4: unexpected end of stream"}},
      {"{\"a\":true,\"b\":[null,false],\"c\":{}}",
       {"StartObject { offset: Offset(0) }",
        "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
        "ValueBool { offset: Offset(5), value: true }",
        "ObjectKey { offset: Offset(10), key: EscapedStr(\"b\") }",
        "StartArray { offset: Offset(14) }", "ValueNull { offset: Offset(15) }",
        "ValueBool { offset: Offset(20), value: false }", "EndArray { offset: Offset(25) }",
        "ObjectKey { offset: Offset(27), key: EscapedStr(\"c\") }",
        "StartObject { offset: Offset(31) }", "EndObject { offset: Offset(32) }",
        "EndObject { offset: Offset(33) }", "END"}},
      {"{\"a\":1 x",
       {"StartObject { offset: Offset(0) }",
        "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
        "ValueNumber { offset: Offset(5), value: PosInt(1) }",
        "Error at offset 7: unexpected token 'x'. Expected one of '}', ','"}},
      {"{1}",
       {"StartObject { offset: Offset(0) }",
        "Error at offset 1: unexpected token '1'. Expected one of '\"'"}},
  };
  // Each failure carries its input, so the failing row is named.
  for (const auto& c : cases) EXPECT_EQ(tokens(c.input), c.want) << c.input;
}

TEST(JsonTokenIterator, ErrorDebugForm) {
  // The first two next() calls consume [ and 1. The third fails on ] at offset 3, and its debug
  // form shows the token, the expected list with its quote escaped, and the offset.
  JsonTokenIterator it("[1,]");
  it.next();
  it.next();
  auto e = it.next();
  EXPECT_EQ(debug_string(e.error()),
            "DeserializeError { kind: UnexpectedToken(']', \"'{', '[', '\\\"', 'null', 'true', "
            "'false', <number>\"), offset: Some(3) }");
}

// Turns both outcomes into strings: the unescaped text, or ERR: and the error's display text.
std::string unescape_text(std::string_view raw) {
  auto r = unescape_string(raw);
  return r ? std::string(r->view()) : "ERR: " + r.error().to_string();
}

TEST(Escape, Unescape) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(a\u00e9b)",
       "a\xc3\xa9"
       "b"},
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {R"(\uD83D)", "ERR: unexpected end of string"},
      {R"(\uD83Dxxxxxx)", "ERR: expected a UTF-16 surrogate pair, but got xxxxxx as the low word"},
      {R"(\uD83D\u0041)", "ERR: invalid surrogate pair: \\uD83D\\u0041"},
      {R"(\uDE00)", "ERR: invalid JSON Unicode escape: \\uDE00"},
      {R"(\u12G4)", "ERR: invalid JSON Unicode escape: \\u12G4"},
      {R"(\q)", "ERR: invalid JSON escape: \\q"},
      {"a\\", "ERR: unexpected end of string"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0000)", std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_text(c.raw), c.want) << c.raw;
  // Input without escapes comes back as a view of the input, not an owned copy.
  EXPECT_FALSE(unescape_string("plain")->is_owned());
}

TEST(Escape, EscapeString) {
  EXPECT_EQ(escape_string("x\ty\"z").view(), "x\\ty\\\"z");
  EXPECT_EQ(escape_string("\x01\x1f").view(), "\\u0001\\u001f");
  EXPECT_EQ(escape_string("a/\xc3\xa9\x7f").view(), "a/\xc3\xa9\x7f");
  // Input that needs no escaping is not copied.
  EXPECT_FALSE(escape_string("clean").is_owned());
}

// Each iterator is kept in a static vector for the rest of the run, so it outlives the token
// returned by its first next().
NextToken first(std::string_view input) {
  static std::vector<std::unique_ptr<JsonTokenIterator>> keep;
  keep.push_back(std::make_unique<JsonTokenIterator>(input));
  return keep.back()->next();
}

TEST(TokenFunctions, Numbers) {
  // The quoted spellings NaN, nan and -INF are accepted as floats, but a quoted ordinary number
  // such as "1.5" is not.
  auto nan = expect_number_or_null(first("\"NaN\""));
  ASSERT_TRUE(nan && *nan);
  EXPECT_TRUE(std::isnan((*nan)->float_value()));
  EXPECT_TRUE(std::isnan((*expect_number_or_null(first("\"nan\"")))->float_value()));
  EXPECT_EQ((*expect_number_or_null(first("\"-INF\"")))->float_value(), -INFINITY);
  EXPECT_EQ(expect_number_or_null(first("\"1.5\"")).error().to_string(),
            "Error at offset 0: failed to parse JSON: only `Infinity`, `-Infinity`, `NaN` can "
            "represent a float as a string but found `1.5`");
  // The tokenizer accepts 1e400 as Float(inf), but this helper rejects a number that is not
  // finite.
  EXPECT_EQ(expect_number_or_null(first("1e400")).error().to_string(),
            "Error at offset 0: failed to parse JSON: number must be finite");
  // A token of the wrong kind gives an error that carries no offset.
  EXPECT_EQ(expect_number_or_null(first("true")).error().to_string(),
            "failed to parse JSON: expected ValueString, ValueNumber, or ValueNull");
  // null yields an empty optional, not an error.
  EXPECT_FALSE(expect_number_or_null(first("null")).value());
  EXPECT_EQ(*expect_number_or_null(first("5")).value(), Number::pos_int(5));
  auto bad_escape = expect_number_or_null(first(R"("\q")"));
  // error_chain_text joins the helper's error with the unescape error beneath it.
  EXPECT_EQ(error_chain_text(bad_escape.error()),
            "Error at offset 0: failed to parse JSON: expected a valid string, escape was invalid: "
            "invalid JSON escape: \\q");
}

TEST(TokenFunctions, BlobsTimestampsAndOthers) {
  // QQ== decodes to the single byte 0x41, while QQ= with short padding fails.
  EXPECT_EQ(*expect_blob_or_null(first("\"QQ==\"")).value(), std::vector<std::uint8_t>{0x41});
  EXPECT_EQ(expect_blob_or_null(first("\"QQ=\"")).error().to_string(),
            "failed to parse JSON: failed to decode base64");
  EXPECT_TRUE(expect_blob_or_null(first("\"\"")).value()->empty());
  EXPECT_EQ(expect_blob_or_null(first("1")).error().to_string(),
            "failed to parse JSON: expected ValueString or ValueNull");

  // secs() keeps the whole seconds of 1576540098.52. The RFC 3339 string below is the same
  // instant, so both give 1576540098.
  auto ts = expect_timestamp_or_null(first("1576540098.52"), TimestampFormat::EpochSeconds);
  EXPECT_EQ((*ts)->secs(), 1576540098);
  // Quoted NaN and infinities parse as numbers but are refused as epochs.
  EXPECT_EQ(
      expect_timestamp_or_null(first("\"NaN\""), TimestampFormat::EpochSeconds).error().to_string(),
      "failed to parse JSON: NaN is not a valid epoch");
  EXPECT_EQ(expect_timestamp_or_null(first("\"-Infinity\""), TimestampFormat::EpochSeconds)
                .error()
                .to_string(),
            "failed to parse JSON: infinity is not a valid epoch");
  auto rfc = expect_timestamp_or_null(first("\"2019-12-16T23:48:18Z\""), TimestampFormat::Rfc3339);
  EXPECT_EQ((*rfc)->secs(), 1576540098);
  auto bad = expect_timestamp_or_null(first("\"x\""), TimestampFormat::Rfc3339);
  EXPECT_EQ(error_chain_text(bad.error()),
            "failed to parse JSON: failed to parse timestamp: invalid date-time: Forgel does not "
            "support timezone offsets in RFC-3339 date times");

  EXPECT_TRUE(expect_start_object(first("{")));
  // The leading space puts [ at offset 1. Empty input has no token, so its error has no offset.
  EXPECT_EQ(expect_start_object(first(" [")).error().to_string(),
            "Error at offset 1: failed to parse JSON: expected StartObject");
  EXPECT_EQ(expect_start_object(first("")).error().to_string(),
            "failed to parse JSON: expected StartObject");
  EXPECT_EQ(expect_bool_or_null(first("true")).value(), true);
  EXPECT_EQ(expect_string_or_null(first("\"s\"")).value()->as_escaped_str(), "s");
  // When the tokenizer itself rejects the token, its error comes through in place of expected
  // StartObject.
  EXPECT_EQ(expect_start_object(first("]")).error().to_string(),
            "Error at offset 0: unexpected token ']'. Expected one of '{', '[', '\"', 'null', "
            "'true', 'false', <number>");
}

TEST(TokenFunctions, SkipValueDepth) {
  // n nested arrays followed by ,1, so text remains after the skipped value.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']') + ",1"; };
  const std::string deep512 = nested(512);
  const std::string deep513 = nested(513);
  JsonTokenIterator ok(deep512);
  // 512 levels are skipped; 513 exceed the limit.
  EXPECT_TRUE(skip_value(ok));
  JsonTokenIterator too_deep(deep513);
  EXPECT_EQ(skip_value(too_deep).error().to_string(),
            "failed to parse JSON: exceeded max recursion depth while skipping value");

  JsonTokenIterator obj("{\"a\":{\"b\":[1,2]},\"c\":3}");
  ASSERT_TRUE(obj.next());  // {
  ASSERT_TRUE(obj.next());  // "a"
  // Skips the whole nested object after key a, leaving c as the next token.
  EXPECT_TRUE(skip_value(obj));
  EXPECT_EQ((*obj.next())->str.as_escaped_str(), "c");
  PeekableTokens peek("{\"a\":[1,{}],\"b\":2}");
  ASSERT_TRUE(peek.next());  // {
  // peek() does not consume: two peeks show the same key, and next() then returns it.
  EXPECT_EQ((*peek.peek())->kind, JsonToken::Kind::ObjectKey);
  EXPECT_EQ((*peek.peek())->str.as_escaped_str(), "a");
  ASSERT_TRUE(peek.next());  // "a"
  EXPECT_TRUE(skip_value(peek));
  EXPECT_EQ((*peek.next())->str.as_escaped_str(), "b");
  JsonTokenIterator empty("");
  // Empty input has no value to skip.
  EXPECT_EQ(skip_value(empty).error().to_string(), "failed to parse JSON: expected value");
}

TEST(JsonWriter, CompactOutput) {
  std::string out;
  JsonObjectWriter o(out);
  {
    // The block ends the array writer's life before the object writes its next key.
    auto arr = o.key("SecretIdList").start_array();
    arr.value().string("a");
    arr.value().string("b");
    arr.finish();
  }
  o.key("MaxResults").number(Number::pos_int(10));
  o.finish();
  EXPECT_EQ(out, R"({"SecretIdList":["a","b"],"MaxResults":10})");

  std::string nums;
  JsonArrayWriter a(nums);
  // Non-finite numbers are written as the strings NaN and -Infinity, finite ones as bare numbers.
  // string_verbatim's QQ== comes out quoted as given.
  a.value().number(Number::from_f64(std::nan("")));
  a.value().number(Number::from_f64(-INFINITY));
  a.value().number(Number::from_f64(1.5));
  a.value().number(Number::neg_int(-3));
  a.value().string("q\"");
  a.value().string_verbatim("QQ==");
  a.finish();
  EXPECT_EQ(nums, R"(["NaN","-Infinity",1.5,-3,"q\"","QQ=="])");
}

}  // namespace
}  // namespace forgel::json

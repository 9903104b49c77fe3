/*
 * Turns JSON text into a stream of tokens and offers typed readers for single tokens.
 * JsonTokenIterator keeps a byte index and a stack of container states. Each next call skips
 * whitespace, picks the legal continuation for the top state, and returns one token whose strings
 * and offsets point into the input. The expect_* functions take the result of one next call and
 * map a token kind to a value or an error, while skip_value pulls tokens until one whole value has
 * passed. DeserializeError carries a kind, an optional byte offset and an optional source error,
 * and formats itself for display and debugging.
 */
#include "sdk/forgel-json/deserialize.h"

#include <charconv>
#include <cmath>

#include "sdk/forgel-types/base64.h"
#include "sdk/forgel-types/primitive.h"

namespace forgel::json {

void debug_fmt(DebugFormatter& f, Offset o) { DebugTuple(f, "Offset").field(o.value).finish(); }

void debug_fmt(DebugFormatter& f, EscapedStr s) {
  DebugTuple(f, "EscapedStr").field(s.as_escaped_str()).finish();
}

void debug_fmt(DebugFormatter& f, const JsonToken& t) {
  using K = JsonToken::Kind;
  // The names are indexed by the Kind value, so their order must follow the enumerators' order in
  // JsonToken::Kind.
  static constexpr std::string_view kNames[] = {"StartArray",  "EndArray",    "ObjectKey",
                                                "StartObject", "EndObject",   "ValueBool",
                                                "ValueNull",   "ValueNumber", "ValueString"};
  DebugStruct s(f, kNames[static_cast<int>(t.kind)]);
  s.field("offset", t.offset);
  // Only kinds that carry a payload print it; start, end and null tokens show just their offset.
  switch (t.kind) {
    case K::ObjectKey:
      s.field("key", t.str);
      break;
    case K::ValueString:
      s.field("value", t.str);
      break;
    case K::ValueBool:
      s.field("value", t.boolean);
      break;
    case K::ValueNumber:
      s.field("value", t.number);
      break;
    default:
      break;
  }
  s.finish();
}

// Errors.

DeserializeError DeserializeError::custom(std::string message) {
  // Factories leave the offset empty; callers attach one with with_offset when a position is
  // known.
  DeserializeError e(Kind::Custom);
  e.text_ = std::move(message);
  return e;
}
DeserializeError DeserializeError::custom_source(std::string message,
                                                 std::shared_ptr<const Error> source) {
  DeserializeError e(Kind::Custom);
  e.text_ = std::move(message);
  e.source_ = std::move(source);
  return e;
}
DeserializeError DeserializeError::expected_literal(std::string literal) {
  DeserializeError e(Kind::ExpectedLiteral);
  e.text_ = std::move(literal);
  return e;
}
DeserializeError DeserializeError::invalid_escape(char c) {
  DeserializeError e(Kind::InvalidEscape);
  e.byte_ = static_cast<std::uint8_t>(c);
  return e;
}
DeserializeError DeserializeError::invalid_number() {
  return DeserializeError(Kind::InvalidNumber);
}
DeserializeError DeserializeError::invalid_utf8() { return DeserializeError(Kind::InvalidUtf8); }
DeserializeError DeserializeError::unescape_failed(EscapeError err) {
  DeserializeError e(Kind::UnescapeFailed);
  // The escape error is kept as the source, so source() can reach it; fmt_debug dereferences it
  // unconditionally for this kind.
  e.source_ = std::make_shared<EscapeError>(std::move(err));
  return e;
}
DeserializeError DeserializeError::unexpected_control_character(std::uint8_t byte) {
  DeserializeError e(Kind::UnexpectedControlCharacter);
  e.byte_ = byte;
  return e;
}
DeserializeError DeserializeError::unexpected_eos() {
  return DeserializeError(Kind::UnexpectedEos);
}
DeserializeError DeserializeError::unexpected_token(std::uint8_t ch, std::string_view expected) {
  DeserializeError e(Kind::UnexpectedToken);
  e.byte_ = ch;
  e.text_ = std::string(expected);
  return e;
}

namespace {
// A byte taken as the character of the same code point (Latin-1), in UTF-8.
std::string byte_as_char(std::uint8_t b) {
  std::string s;
  if (b < 0x80) {
    s.push_back(static_cast<char>(b));
  } else {
    // Two-byte UTF-8 form: for 0xE9 the lead byte is 0xC0|3 = 0xC3 and the trailer is 0x80|0x29 =
    // 0xA9.
    s.push_back(static_cast<char>(0xc0 | (b >> 6)));
    s.push_back(static_cast<char>(0x80 | (b & 0x3f)));
  }
  return s;
}
}  // namespace

void DeserializeError::fmt_display(std::string& out) const {
  // The prefix appears only after with_offset was called, as in "Error at offset 7: unexpected end
  // of stream".
  if (offset_) {
    out += "Error at offset ";
    out += std::to_string(*offset_);
    out += ": ";
  }
  switch (kind_) {
    case Kind::Custom:
      out += "failed to parse JSON: ";
      out += text_;
      return;
    case Kind::ExpectedLiteral:
      out += "expected literal: ";
      out += text_;
      return;
    case Kind::InvalidEscape:
      out += "invalid JSON escape: \\";
      out += byte_as_char(byte_);
      return;
    case Kind::InvalidNumber:
      out += "invalid number";
      return;
    case Kind::InvalidUtf8:
      out += "invalid UTF-8 codepoint in JSON stream";
      return;
    case Kind::UnescapeFailed:
      out += "failed to unescape JSON string";
      return;
    case Kind::UnexpectedControlCharacter: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "encountered unescaped control character in string: 0x";
      // Values below 16 print as a single digit: 0x1F gives "1F" but 0x05 gives "5".
      if (byte_ >= 16) out.push_back(kHex[byte_ >> 4]);
      out.push_back(kHex[byte_ & 15]);
      return;
    }
    case Kind::UnexpectedEos:
      out += "unexpected end of stream";
      return;
    case Kind::UnexpectedToken:
      out += "unexpected token '";
      out += byte_as_char(byte_);
      out += "'. Expected one of ";
      out += text_;
      return;
  }
}

void DeserializeError::fmt_debug(DebugFormatter& f) const {
  // The kind is formatted through a type-erased callback, so it appears as one nested value, one
  // variant per Kind, beside the offset field.
  struct KindView {
    const DeserializeError& e;
  };
  struct KindFmt {
    static void fmt(const void* p, DebugFormatter& f) {
      const DeserializeError& e = static_cast<const KindView*>(p)->e;
      switch (e.kind_) {
        case Kind::Custom: {
          DebugStruct s(f, "Custom");
          s.field("message", e.text_);
          if (e.source_) {
            // A present source prints as Some(...) and a missing one as the raw text None.
            s.field_erased("source", e.source_.get(), [](const void* p, DebugFormatter& f) {
              DebugTuple(f, "Some").field(*static_cast<const Error*>(p)).finish();
            });
          } else {
            s.field_raw("source", "None");
          }
          s.finish();
          return;
        }
        case Kind::ExpectedLiteral:
          DebugTuple(f, "ExpectedLiteral").field(e.text_).finish();
          return;
        case Kind::InvalidEscape:
          DebugTuple(f, "InvalidEscape").field(static_cast<char32_t>(e.byte_)).finish();
          return;
        case Kind::InvalidNumber:
          f.write("InvalidNumber");
          return;
        case Kind::InvalidUtf8:
          f.write("InvalidUtf8");
          return;
        case Kind::UnescapeFailed:
          DebugTuple(f, "UnescapeFailed").field(*e.source_).finish();
          return;
        case Kind::UnexpectedControlCharacter:
          DebugTuple(f, "UnexpectedControlCharacter").field(e.byte_).finish();
          return;
        case Kind::UnexpectedEos:
          f.write("UnexpectedEos");
          return;
        case Kind::UnexpectedToken:
          DebugTuple(f, "UnexpectedToken")
              .field(static_cast<char32_t>(e.byte_))
              .field(e.text_)
              .finish();
          return;
      }
    }
  };
  KindView v{*this};
  DebugStruct(f, "DeserializeError")
      .field_erased("kind", &v, &KindFmt::fmt)
      .field("offset", offset_)
      .finish();
}

// Tokenizer.

namespace {
// Lists of what was expected, copied into UnexpectedToken errors.
constexpr std::string_view kExpectedValue = "'{', '[', '\"', 'null', 'true', 'false', <number>";
constexpr std::string_view kExpectedAfterScalar = "<whitespace>, '}', ']', ','";
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

void JsonTokenIterator::skip_whitespace() {
  while (index_ < input_.size() && is_ws(input_[index_])) ++index_;
}

// End-of-stream errors point at the input length, one past the last byte.
DeserializeError JsonTokenIterator::eos() const {
  return DeserializeError::unexpected_eos().with_offset(input_.size());
}

// Reads input_[index_], so every caller checks for the end of input before calling it.
DeserializeError JsonTokenIterator::unexpected(std::string_view expected) const {
  return DeserializeError::unexpected_token(static_cast<std::uint8_t>(input_[index_]), expected)
      .with_offset(index_);
}

NextToken JsonTokenIterator::next() {
  // Once the index reaches the end, the end is reported without looking at the state stack.
  if (index_ == input_.size()) return std::optional<JsonToken>();
  NextToken r = next_inner();
  // An error moves the index to the end, so every later call reports the end instead of another
  // error.
  if (!r) index_ = input_.size();
  return r;
}

NextToken JsonTokenIterator::next_inner() {
  skip_whitespace();
  const bool at_end = index_ == input_.size();
  // The top of the stack tells what may come next. A container's own state is updated before a
  // nested value is read, so the entry a nested container pushes and later pops sits above an
  // already correct parent.
  switch (stack_.back()) {
    // TopLevel is never popped, so input such as "1 2" yields one token per call until the input
    // is used up.
    case State::TopLevel:
      if (at_end) return std::optional<JsonToken>();
      return read_value();
    case State::ArrayStarted:
      if (at_end) return std::unexpected(eos());
      if (input_[index_] == ']') {
        stack_.pop_back();
        return JsonToken{JsonToken::Kind::EndArray, Offset{index_++}};
      }
      // After the first element the array expects ',' or ']'.
      stack_.back() = State::ArrayAfterValue;
      return read_value();
    case State::ArrayAfterValue:
      if (at_end) return std::unexpected(eos());
      if (input_[index_] == ',') {
        ++index_;
        return read_value();
      }
      if (input_[index_] == ']') {
        stack_.pop_back();
        return JsonToken{JsonToken::Kind::EndArray, Offset{index_++}};
      }
      return std::unexpected(unexpected("']', ','"));
    case State::ObjectStarted:
      if (at_end) return std::unexpected(eos());
      if (input_[index_] == '}') {
        stack_.pop_back();
        return JsonToken{JsonToken::Kind::EndObject, Offset{index_++}};
      }
      return read_key();
    case State::ObjectAfterValue:
      if (at_end) return std::unexpected(eos());
      if (input_[index_] == ',') {
        ++index_;
        // read_key does not skip whitespace itself; the first key gets that from the skip at the
        // top of this method.
        skip_whitespace();
        return read_key();
      }
      if (input_[index_] == '}') {
        stack_.pop_back();
        return JsonToken{JsonToken::Kind::EndObject, Offset{index_++}};
      }
      return std::unexpected(unexpected("'}', ','"));
    case State::ObjectAfterKey:
      if (at_end) return std::unexpected(eos());
      if (input_[index_] == ':') {
        ++index_;
        // Set before read_value, because a nested '[' or '{' pushes its own state on top of this
        // one.
        stack_.back() = State::ObjectAfterValue;
        return read_value();
      }
      return std::unexpected(unexpected("':'"));
  }
  // Reached only when the stack holds a value outside the State enumerators.
  return std::unexpected(eos());
}

NextToken JsonTokenIterator::read_key() {
  if (index_ == input_.size()) return std::unexpected(eos());
  if (input_[index_] != '"') return std::unexpected(unexpected("'\"'"));
  // Marked before the string is read so the next call expects ':'; the key token's offset is its
  // opening quote.
  stack_.back() = State::ObjectAfterKey;
  std::size_t start = index_;
  auto s = read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  JsonToken t{JsonToken::Kind::ObjectKey, Offset{start}};
  t.str = *s;
  return t;
}

std::expected<EscapedStr, DeserializeError> JsonTokenIterator::read_string() {
  // Content starts after the opening quote.
  const std::size_t start = index_ + 1;
  std::size_t i = start;
  const std::size_t n = input_.size();
  const char* d = input_.data();
  for (;;) {
    if (i >= n) {
      index_ = n;
      return std::unexpected(eos());
    }
    auto b = static_cast<unsigned char>(d[i]);
    if (b == '"') break;
    // A backslash skips the byte after it, so an escaped quote does not end the string; escapes
    // themselves are checked only later by to_unescaped.
    if (b == '\\') {
      i += 2;
      continue;
    }
    // Raw bytes below 0x20 are not allowed inside JSON strings; the error points at the offending
    // byte.
    if (b < 0x20) {
      index_ = i;
      return std::unexpected(DeserializeError::unexpected_control_character(b).with_offset(i));
    }
    ++i;
  }
  std::string_view content = input_.substr(start, i - start);
  // Validation runs on the raw bytes between the quotes, and a failure is reported at the closing
  // quote.
  if (!base::is_valid_utf8(content)) {
    return std::unexpected(DeserializeError::invalid_utf8().with_offset(i));
  }
  // The index moves past the closing quote; the returned view excludes both quotes.
  index_ = i + 1;
  return EscapedStr(content);
}

std::optional<DeserializeError> JsonTokenIterator::check_after_scalar() {
  if (index_ < input_.size()) {
    char c = input_[index_];
    // A scalar must be followed by whitespace, a separator, a closer or the end: "truex" fails at
    // 'x' and "12a" at 'a'.
    if (!is_ws(c) && c != ',' && c != ']' && c != '}') return unexpected(kExpectedAfterScalar);
  }
  return std::nullopt;
}

NextToken JsonTokenIterator::read_literal(std::string_view literal, JsonToken token) {
  // Too few bytes left, as in a trailing "tru", counts as the end of stream rather than a wrong
  // literal.
  if (input_.size() - index_ < literal.size()) return std::unexpected(eos());
  // A mismatch is reported at the literal's first byte, with the literal that was expected.
  if (input_.substr(index_, literal.size()) != literal) {
    return std::unexpected(
        DeserializeError::expected_literal(std::string(literal)).with_offset(index_));
  }
  index_ += literal.size();
  if (auto e = check_after_scalar()) return std::unexpected(std::move(*e));
  return token;
}

NextToken JsonTokenIterator::read_number() {
  const std::size_t start = index_;
  bool negative = false;
  bool is_float = false;
  // read_value calls this only on '-' or a digit, so the index is inside the input here.
  if (input_[index_] == '-') {
    negative = true;
    ++index_;
  }
  // The scan accepts any run of digits, dots and exponent markers. The shape is checked only when
  // the text is parsed, and a failure gives InvalidNumber at the number's first byte.
  while (index_ < input_.size()) {
    char c = input_[index_];
    if (c >= '0' && c <= '9') {
      ++index_;
    } else if (c == '.') {
      is_float = true;
      ++index_;
    } else if (c == 'e' || c == 'E') {
      is_float = true;
      ++index_;
      if (index_ < input_.size() && (input_[index_] == '+' || input_[index_] == '-')) ++index_;
    } else {
      break;
    }
  }
  std::string_view text = input_.substr(start, index_ - start);
  const auto invalid = [&] { return DeserializeError::invalid_number().with_offset(start); };
  const auto as_double = [&]() -> std::optional<double> {
    auto v = parse_f64(text);
    if (!v) return std::nullopt;
    return *v;
  };
  JsonToken t{JsonToken::Kind::ValueNumber, Offset{start}};
  // Integers are kept exact where they fit; text with '.' or an exponent always becomes a float.
  if (is_float) {
    auto v = as_double();
    if (!v) return std::unexpected(invalid());
    t.number = Number::from_f64(*v);
  } else if (negative) {
    std::string_view mag = text.substr(1);
    std::uint64_t m = 0;
    auto r = std::from_chars(mag.data(), mag.data() + mag.size(), m);
    // A lone "-" has no magnitude and is invalid.
    if (mag.empty()) return std::unexpected(invalid());
    if (r.ec == std::errc() && r.ptr == mag.data() + mag.size()) {
      // For magnitudes up to 2^63-1 the value is negated as a signed integer: "-5" gives
      // neg_int(-5).
      if (m <= 9223372036854775807ULL) {
        t.number = Number::neg_int(-static_cast<std::int64_t>(m));
      } else if (m == 9223372036854775808ULL) {
        t.number = Number::neg_int(std::numeric_limits<std::int64_t>::min());
      } else {
        // Magnitudes from 2^63+1 up to 2^64-1 become a negative double.
        t.number = Number::from_f64(-static_cast<double>(m));
      }
    } else {
      // Magnitudes too large for uint64 fall back to parse_f64.
      auto v = as_double();
      if (!v) return std::unexpected(invalid());
      t.number = Number::from_f64(*v);
    }
  } else {
    std::uint64_t u = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), u);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      t.number = Number::pos_int(u);
    } else {
      // A positive integer beyond uint64, such as 18446744073709551616, is parsed as a double
      // instead.
      auto v = as_double();
      if (!v) return std::unexpected(invalid());
      t.number = Number::from_f64(*v);
    }
  }
  if (auto e = check_after_scalar()) return std::unexpected(std::move(*e));
  return t;
}

NextToken JsonTokenIterator::read_value() {
  // Skipping here covers values reached after ',' or ':', which next_inner consumes after its own
  // skip.
  skip_whitespace();
  if (index_ == input_.size()) return std::unexpected(eos());
  const std::size_t at = index_;
  switch (input_[index_]) {
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      JsonToken t{JsonToken::Kind::ValueString, Offset{at}};
      t.str = *s;
      return t;
    }
    // Containers only push their state and return the start token; next_inner emits the matching
    // end token when it meets the closer.
    case '[':
      ++index_;
      stack_.push_back(State::ArrayStarted);
      return JsonToken{JsonToken::Kind::StartArray, Offset{at}};
    case '{':
      ++index_;
      stack_.push_back(State::ObjectStarted);
      return JsonToken{JsonToken::Kind::StartObject, Offset{at}};
    case 't': {
      JsonToken t{JsonToken::Kind::ValueBool, Offset{at}};
      t.boolean = true;
      return read_literal("true", t);
    }
    case 'f':
      // The false token keeps the default boolean of false.
      return read_literal("false", JsonToken{JsonToken::Kind::ValueBool, Offset{at}});
    case 'n':
      return read_literal("null", JsonToken{JsonToken::Kind::ValueNull, Offset{at}});
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return read_number();
    default:
      return std::unexpected(unexpected(kExpectedValue));
  }
}

// Token functions.

std::expected<void, DeserializeError> expect_start_object(NextToken next) {
  // An error from next passes through unchanged.
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next && (*next)->kind == JsonToken::Kind::StartObject) return {};
  if (*next) {
    return std::unexpected(
        DeserializeError::custom("expected StartObject").with_offset((*next)->offset.value));
  }
  return std::unexpected(DeserializeError::custom("expected StartObject"));
}

std::expected<std::optional<EscapedStr>, DeserializeError> expect_string_or_null(NextToken next) {
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) {
    if ((*next)->kind == JsonToken::Kind::ValueNull) return std::optional<EscapedStr>();
    // The string is returned still escaped; callers unescape it when they need the text.
    if ((*next)->kind == JsonToken::Kind::ValueString) return (*next)->str;
  }
  // The end of input and any other kind give this same error, without an offset.
  return std::unexpected(DeserializeError::custom("expected ValueString or ValueNull"));
}

std::expected<std::optional<bool>, DeserializeError> expect_bool_or_null(NextToken next) {
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) {
    if ((*next)->kind == JsonToken::Kind::ValueNull) return std::optional<bool>();
    if ((*next)->kind == JsonToken::Kind::ValueBool) return (*next)->boolean;
  }
  return std::unexpected(DeserializeError::custom("expected ValueBool or ValueNull"));
}

std::expected<std::optional<Number>, DeserializeError> expect_number_or_null(NextToken next) {
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) {
    const JsonToken& t = **next;
    switch (t.kind) {
      case JsonToken::Kind::ValueNull:
        return std::optional<Number>();
      case JsonToken::Kind::ValueNumber:
        // A float token that is not finite is refused; non-finite values are accepted only in
        // string form below.
        if (t.number.kind() == Number::Kind::Float && !std::isfinite(t.number.float_value())) {
          return std::unexpected(
              DeserializeError::custom("number must be finite").with_offset(t.offset.value));
        }
        return t.number;
      case JsonToken::Kind::ValueString: {
        auto text = t.str.to_unescaped();
        if (!text) {
          return std::unexpected(
              DeserializeError::custom_source("expected a valid string, escape was invalid",
                                              std::make_shared<EscapeError>(text.error()))
                  .with_offset(t.offset.value));
        }
        // A quoted value is accepted only when parse_f64 turns it into a non-finite double, so a
        // quoted finite number such as "1.5" is an error.
        auto v = parse_f64(text->view());
        if (v && !std::isfinite(*v)) return Number::from_f64(*v);
        return std::unexpected(
            DeserializeError::custom("only `Infinity`, `-Infinity`, `NaN` can represent a float "
                                     "as a string but found `" +
                                     std::string(text->view()) + "`")
                .with_offset(t.offset.value));
      }
      default:
        break;
    }
  }
  return std::unexpected(
      DeserializeError::custom("expected ValueString, ValueNumber, or ValueNull"));
}

std::expected<std::optional<std::vector<std::uint8_t>>, DeserializeError> expect_blob_or_null(
    NextToken next) {
  auto s = expect_string_or_null(std::move(next));
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return std::optional<std::vector<std::uint8_t>>();
  // The still-escaped text is passed to the decoder.
  auto bytes = base64::decode((*s)->as_escaped_str());
  if (!bytes) {
    return std::unexpected(DeserializeError::custom_source(
        "failed to decode base64", std::make_shared<DecodeError>(bytes.error())));
  }
  return std::move(*bytes);
}

std::expected<std::optional<DateTime>, DeserializeError> expect_timestamp_or_null(
    NextToken next, TimestampFormat format) {
  // Epoch seconds arrive as a number or, through expect_number_or_null, as a non-finite string,
  // which the checks below then refuse.
  if (format == TimestampFormat::EpochSeconds) {
    auto n = expect_number_or_null(std::move(next));
    if (!n) return std::unexpected(std::move(n.error()));
    if (!*n) return std::optional<DateTime>();
    double v = (*n)->to_f64_lossy();
    if (std::isnan(v)) return std::unexpected(DeserializeError::custom("NaN is not a valid epoch"));
    if (std::isinf(v)) {
      return std::unexpected(DeserializeError::custom("infinity is not a valid epoch"));
    }
    return DateTime::from_secs_f64(v);
  }
  auto s = expect_string_or_null(std::move(next));
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return std::optional<DateTime>();
  // Every other format is read from the string text, still escaped.
  auto d = DateTime::from_str((*s)->as_escaped_str(), format);
  if (!d) {
    return std::unexpected(DeserializeError::custom_source(
        "failed to parse timestamp", std::make_shared<DateTimeParseError>(d.error())));
  }
  return *d;
}

namespace {
// Templated so it works on the bare iterator and on PeekableTokens, where a peeked token is
// consumed first.
template <class Tokens>
std::expected<void, DeserializeError> skip_value_impl(Tokens& it) {
  // depth counts open containers. For [1,[2]] the outer [ gives 1 and the inner [ gives 2. The
  // inner ] drops depth to 1, and the outer ] at depth 1 ends the skip.
  int depth = 0;
  for (;;) {
    NextToken next = it.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::unexpected(DeserializeError::custom("expected value"));
    switch ((*next)->kind) {
      case JsonToken::Kind::StartObject:
      case JsonToken::Kind::StartArray:
        // The 513th nested opening fails, which keeps depth at most 512.
        if (depth == 512) {
          return std::unexpected(
              DeserializeError::custom("exceeded max recursion depth while skipping value"));
        }
        ++depth;
        break;
      case JsonToken::Kind::EndObject:
      case JsonToken::Kind::EndArray:
        if (depth >= 2) {
          --depth;
        } else {
          // A closer at depth 1 finishes the outermost container.
          return {};
        }
        break;
      case JsonToken::Kind::ObjectKey:
        // Keys never finish a value; the value after a key is handled on the next token.
        break;
      default:
        // A scalar at depth 0 is the whole value; scalars inside containers are simply passed
        // over.
        if (depth == 0) return {};
        break;
    }
  }
}

}  // namespace

std::expected<void, DeserializeError> skip_value(JsonTokenIterator& it) {
  return skip_value_impl(it);
}

std::expected<void, DeserializeError> skip_value(PeekableTokens& it) { return skip_value_impl(it); }

}  // namespace forgel::json

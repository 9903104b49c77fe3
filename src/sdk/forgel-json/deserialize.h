// The JSON pull tokenizer: yields one token at a time with its byte offset, without copying, and
// the typed token functions that protocol readers call for every member.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/forgel-json/escape.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/document.h"
#include "sdk/forgel-types/error.h"

namespace forgel::json {

struct Offset {
  std::size_t value = 0;
  friend bool operator==(Offset, Offset) = default;
};
void debug_fmt(DebugFormatter& f, Offset o);

// A view of the bytes between the quotes of a string, escapes not yet resolved.
class EscapedStr {
 public:
  constexpr EscapedStr() = default;
  constexpr explicit EscapedStr(std::string_view raw) : raw_(raw) {}
  std::string_view as_escaped_str() const { return raw_; }
  std::expected<MaybeOwned, EscapeError> to_unescaped() const { return unescape_string(raw_); }
  friend bool operator==(EscapedStr a, EscapedStr b) { return a.raw_ == b.raw_; }

 private:
  std::string_view raw_;
};
void debug_fmt(DebugFormatter& f, EscapedStr s);

struct JsonToken {
  enum class Kind : std::uint8_t {
    StartArray,
    EndArray,
    ObjectKey,
    StartObject,
    EndObject,
    ValueBool,
    ValueNull,
    ValueNumber,
    ValueString,
  };
  Kind kind = Kind::ValueNull;
  Offset offset;
  EscapedStr str;  // ObjectKey: the key; ValueString: the value
  bool boolean = false;
  Number number = Number::pos_int(0);

  friend bool operator==(const JsonToken&, const JsonToken&) = default;
};
void debug_fmt(DebugFormatter& f, const JsonToken& t);

class DeserializeError final : public Error {
 public:
  enum class Kind : std::uint8_t {
    Custom,
    ExpectedLiteral,
    InvalidEscape,
    InvalidNumber,
    InvalidUtf8,
    UnescapeFailed,
    UnexpectedControlCharacter,
    UnexpectedEos,
    UnexpectedToken,
  };

  static DeserializeError custom(std::string message);
  static DeserializeError custom_source(std::string message, std::shared_ptr<const Error> source);
  static DeserializeError expected_literal(std::string literal);
  static DeserializeError invalid_escape(char c);
  static DeserializeError invalid_number();
  static DeserializeError invalid_utf8();
  static DeserializeError unescape_failed(EscapeError e);
  static DeserializeError unexpected_control_character(std::uint8_t byte);
  static DeserializeError unexpected_eos();
  static DeserializeError unexpected_token(std::uint8_t ch, std::string_view expected);

  DeserializeError with_offset(std::size_t offset) && {
    offset_ = offset;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  const std::optional<std::size_t>& offset() const { return offset_; }
  const std::string& message() const { return text_; }

  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  explicit DeserializeError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;  // message, literal, expected text
  std::uint8_t byte_ = 0;
  std::shared_ptr<const Error> source_;
  std::optional<std::size_t> offset_;
};

// The result of one `next` call: a token, the end (nothing), or an error.
using NextToken = std::expected<std::optional<JsonToken>, DeserializeError>;

// Borrows its input: the text must outlive the iterator and every token taken from it (tokens
// hold views into it).
class JsonTokenIterator {
 public:
  explicit JsonTokenIterator(std::string_view input) : input_(input) {
    stack_.reserve(16);
    stack_.push_back(State::TopLevel);
  }
  NextToken next();
  std::size_t index() const { return index_; }

 private:
  enum class State : std::uint8_t {
    TopLevel,
    ArrayStarted,
    ArrayAfterValue,
    ObjectStarted,
    ObjectAfterValue,
    ObjectAfterKey,
  };
  NextToken next_inner();
  NextToken read_value();
  NextToken read_key();
  std::expected<EscapedStr, DeserializeError> read_string();
  NextToken read_literal(std::string_view literal, JsonToken token);
  NextToken read_number();
  std::optional<DeserializeError> check_after_scalar();
  void skip_whitespace();
  DeserializeError eos() const;
  DeserializeError unexpected(std::string_view expected) const;

  std::string_view input_;
  std::size_t index_ = 0;
  std::vector<State> stack_;
};

// The tokenizer with a one-token look-ahead, as the protocol readers use it.
class PeekableTokens {
 public:
  explicit PeekableTokens(std::string_view input) : it_(input) {}
  // The next result without taking it.
  const NextToken& peek() {
    if (!peeked_) peeked_.emplace(it_.next());
    return *peeked_;
  }
  NextToken next() {
    if (peeked_) {
      NextToken t = std::move(*peeked_);
      peeked_.reset();
      return t;
    }
    return it_.next();
  }

 private:
  JsonTokenIterator it_;
  std::optional<NextToken> peeked_;
};

// Token functions. Each takes the result of one `next` call; an error is returned unchanged.
std::expected<void, DeserializeError> expect_start_object(NextToken next);
std::expected<std::optional<EscapedStr>, DeserializeError> expect_string_or_null(NextToken next);
std::expected<std::optional<bool>, DeserializeError> expect_bool_or_null(NextToken next);
std::expected<std::optional<Number>, DeserializeError> expect_number_or_null(NextToken next);
std::expected<std::optional<std::vector<std::uint8_t>>, DeserializeError> expect_blob_or_null(
    NextToken next);
std::expected<std::optional<DateTime>, DeserializeError> expect_timestamp_or_null(
    NextToken next, TimestampFormat format);
// Consumes one whole value (at most 512 nested containers).
std::expected<void, DeserializeError> skip_value(JsonTokenIterator& it);
std::expected<void, DeserializeError> skip_value(PeekableTokens& it);

}  // namespace forgel::json

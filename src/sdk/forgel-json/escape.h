// JSON string escaping and unescaping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/maybe_owned.h"

namespace forgel::json {

// The single error type for JSON string escaping. The Kind says which case failed, and each case
// has a static factory; the only constructor is private.
class EscapeError final : public Error {
 public:
  enum class Kind : std::uint8_t {
    ExpectedSurrogatePair,
    InvalidEscapeCharacter,
    InvalidSurrogatePair,
    InvalidUnicodeEscape,
    InvalidUtf8,
    UnexpectedEndOfString,
  };
  static EscapeError expected_surrogate_pair(std::string text) {
    return EscapeError(Kind::ExpectedSurrogatePair, std::move(text));
  }
  // The offending byte becomes a one-character text, so a display can show it as it appeared.
  static EscapeError invalid_escape_character(char c) {
    return EscapeError(Kind::InvalidEscapeCharacter, std::string(1, c));
  }
  // This is the only case that fills high_ and low_; its text stays empty.
  static EscapeError invalid_surrogate_pair(std::uint16_t high, std::uint16_t low) {
    EscapeError e(Kind::InvalidSurrogatePair, {});
    e.high_ = high;
    e.low_ = low;
    return e;
  }
  static EscapeError invalid_unicode_escape(std::string text) {
    return EscapeError(Kind::InvalidUnicodeEscape, std::move(text));
  }
  // This case and unexpected_end_of_string carry neither a text nor code units.
  static EscapeError invalid_utf8() { return EscapeError(Kind::InvalidUtf8, {}); }
  static EscapeError unexpected_end_of_string() {
    return EscapeError(Kind::UnexpectedEndOfString, {});
  }

  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  EscapeError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  // These stay zero except after invalid_surrogate_pair.
  std::uint16_t high_ = 0;
  std::uint16_t low_ = 0;
};

// Resolves the escapes of raw string contents (between the quotes).
std::expected<MaybeOwned, EscapeError> unescape_string(std::string_view raw);

// Escapes quote, backslash and control bytes for a JSON string body.
MaybeOwned escape_string(std::string_view text);

using base::is_valid_utf8;

}  // namespace forgel::json

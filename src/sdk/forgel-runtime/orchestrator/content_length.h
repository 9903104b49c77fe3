#pragma once

// Content-length enforcement of downloads: the strict reading of a "content-length" value and
// the body wrapper that fails at the end of the stream when the byte count differs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sdk/forgel-types/body.h"
#include "sdk/forgel-types/error.h"

namespace forgel::orchestrator {

// Why a "content-length" value could not be read as an unsigned 64-bit number.
enum class ParseIntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow };

struct ParseIntError {
  ParseIntErrorKind kind;
};
// ParseIntError { kind: InvalidDigit }
void debug_fmt(DebugFormatter& f, const ParseIntError& e);

// An optional leading '+', then one or more ASCII digits and nothing else.
std::expected<std::uint64_t, ParseIntError> parse_content_length(std::string_view text);

class ContentLengthError final : public Error {
 public:
  ContentLengthError(std::uint64_t expected, std::uint64_t received)
      : expected_(expected), received_(received) {}
  std::uint64_t expected() const { return expected_; }
  std::uint64_t received() const { return received_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::uint64_t expected_;
  std::uint64_t received_;
};

// Wraps `body` so that reading it to its end fails with ContentLengthError when the number of
// data bytes differs from `expected`. The check is made once, at the end of the stream.
SdkBody enforce_content_length(SdkBody body, std::uint64_t expected);

}  // namespace forgel::orchestrator

// The SDK's instant: signed whole seconds since 1970 and nanoseconds, far beyond the range of the
// system clock, with its RFC 3339, HTTP-date and epoch-seconds text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

// Selects both the parser and the formatter used by DateTime::from_str and DateTime::fmt.
enum class TimestampFormat : std::uint8_t { Rfc3339, Rfc3339WithOffset, HttpDate, EpochSeconds };

// Has two kinds: Invalid, which carries a message, and IntParseError, which carries an empty one.
// It is built only through the factories, because the constructor is private.
class DateTimeParseError final : public Error {
 public:
  enum class Kind : std::uint8_t { Invalid, IntParseError };
  static DateTimeParseError invalid(std::string message) {
    return DateTimeParseError(Kind::Invalid, std::move(message));
  }
  static DateTimeParseError int_parse() { return DateTimeParseError(Kind::IntParseError, {}); }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  DateTimeParseError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

class DateTimeFormatError final : public Error {
 public:
  explicit DateTimeFormatError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string message_;
};

// Stores only a view, so the text passed in must outlive the error; the callers here pass string
// literals.
class ConversionError final : public Error {
 public:
  explicit ConversionError(std::string_view message) : message_(message) {}
  std::string_view message() const { return message_; }
  void fmt_display(std::string& out) const override { out += message_; }
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string_view message_;  // static text
};

// Stores seconds_ and nanos_ separately, with nanos_ below 10^9, so each instant has a single
// representation. A default-constructed value is 1970-01-01T00:00:00Z.
class DateTime {
 public:
  constexpr DateTime() = default;
  // nanos must be below 10^9.
  static constexpr DateTime from_secs_and_nanos(std::int64_t seconds, std::uint32_t nanos) {
    DateTime d;
    d.seconds_ = seconds;
    d.nanos_ = nanos;
    return d;
  }
  static constexpr DateTime from_secs(std::int64_t seconds) {
    return from_secs_and_nanos(seconds, 0);
  }
  static DateTime from_millis(std::int64_t ms);
  static DateTime from_nanos(__int128 nanos);
  static DateTime from_secs_f64(double x);
  static DateTime from_fractional_secs(std::int64_t seconds, double fraction);
  // Epoch seconds as one double (as from_secs_f64).
  static DateTime from_fractional_secs(double epoch_seconds) {
    return from_secs_f64(epoch_seconds);
  }
  static DateTime from_system_time(std::chrono::system_clock::time_point t);
  std::expected<std::chrono::system_clock::time_point, ConversionError> try_into_system_time()
      const;

  std::int64_t secs() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  bool has_subsec_nanos() const { return nanos_ != 0; }
  // A double carries 53 bits of mantissa, so for large second counts the nanoseconds are not kept
  // exactly.
  double as_secs_f64() const { return static_cast<double>(seconds_) + nanos_ / 1e9; }
  std::expected<std::int64_t, ConversionError> to_millis() const;

  std::expected<std::string, DateTimeFormatError> fmt(TimestampFormat format) const;
  static std::expected<DateTime, DateTimeParseError> from_str(std::string_view text,
                                                              TimestampFormat format);

  // The RFC 3339 text, or the epoch-seconds text when RFC 3339 cannot represent the instant.
  std::string to_string() const;

  // Compares both fields. Because nanos_ is kept normalized, equal instants have equal fields.
  friend bool operator==(const DateTime&, const DateTime&) = default;
  // Seconds first, then nanoseconds. This is chronological order only while nanos_ stays below
  // 10^9.
  friend auto operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// The debug form of a DateTime is its display text.
void debug_fmt(DebugFormatter& f, const DateTime& d);

}  // namespace forgel

/*
 * Gives the retry and time-out types their parse, display and debug behaviour. retry_mode_from_str
 * trims the text and matches mode names in any ASCII case. to_string and the enum debug_fmt
 * overloads map each value to a fixed word. The struct overloads print every field through
 * DebugStruct. TimeoutConfig::take_unset_values merges one layer of time-outs over another.
 */
#include "sdk/forgel-types/retry_config.h"

#include "sdk/forgel-types/internal/text.h"

namespace forgel {

void RetryModeParseError::fmt_display(std::string& out) const {
  out += "error parsing string '";
  out += message_;
  out += "' as RetryMode, valid options are: ";
  // The valid options are listed by debug-printing each RetryMode through a DebugList onto out.
  RetryMode modes[] = {RetryMode::Standard, RetryMode::Adaptive};
  DebugFormatter f(out, true);
  DebugList l(f);
  for (auto m : modes) l.entry(m);
  l.finish();
}

void RetryModeParseError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "RetryModeParseError").field("message", message_).finish();
}

std::expected<RetryMode, RetryModeParseError> retry_mode_from_str(std::string_view text) {
  std::string_view t = internal::trim(text);
  if (internal::eq_ignore_ascii_case(t, "standard")) return RetryMode::Standard;
  if (internal::eq_ignore_ascii_case(t, "adaptive")) return RetryMode::Adaptive;
  // The error keeps the trimmed text, not the caller's original.
  return std::unexpected(RetryModeParseError(std::string(t)));
}

std::string_view to_string(RetryMode m) {
  // Any value other than Standard reads as "adaptive".
  return m == RetryMode::Standard ? "standard" : "adaptive";
}

void debug_fmt(DebugFormatter& f, RetryMode m) {
  f.write(m == RetryMode::Standard ? "Standard" : "Adaptive");
}

void debug_fmt(DebugFormatter& f, ReconnectMode m) {
  f.write(m == ReconnectMode::ReconnectOnTransientError ? "ReconnectOnTransientError"
                                                        : "ReuseAllConnections");
}

void debug_fmt(DebugFormatter& f, RetrySpecVersion v) {
  f.write(v == RetrySpecVersion::V2_0 ? "V2_0" : "V2_1");
}

void debug_fmt(DebugFormatter& f, const RetrySpec& s) {
  DebugStruct(f, "RetrySpec")
      .field("version", s.version)
      .field("non_throttling_initial_backoff", s.non_throttling_initial_backoff)
      .field("long_polling", s.long_polling)
      .finish();
}

void debug_fmt(DebugFormatter& f, const RetryConfig& c) {
  DebugStruct(f, "RetryConfig")
      .field("mode", c.mode)
      .field("max_attempts", c.max_attempts)
      .field("initial_backoff", c.initial_backoff)
      .field("max_backoff", c.max_backoff)
      .field("reconnect_mode", c.reconnect_mode)
      .field("use_static_exponential_base", c.use_static_exponential_base)
      .field("retry_spec", c.retry_spec)
      .finish();
}

void debug_fmt(DebugFormatter& f, const TimeoutSetting& t) {
  // A set time-out prints as a Set tuple around its duration; the other two states print bare
  // words.
  switch (t.state()) {
    case TimeoutSetting::State::Unset:
      f.write("Unset");
      return;
    case TimeoutSetting::State::Disabled:
      f.write("Disabled");
      return;
    case TimeoutSetting::State::Set:
      DebugTuple(f, "Set").field(*t.value()).finish();
      return;
  }
}

// For example, mine {Unset, Disabled} with other {5 s, 10 s} becomes {5 s, Disabled}; fields that
// are Set are also kept.
void TimeoutConfig::take_unset_values(const TimeoutConfig& other) {
  auto take = [](TimeoutSetting& mine, const TimeoutSetting& theirs) {
    if (mine.is_unset()) mine = theirs;
  };
  take(connect_timeout, other.connect_timeout);
  take(read_timeout, other.read_timeout);
  take(operation_timeout, other.operation_timeout);
  take(operation_attempt_timeout, other.operation_attempt_timeout);
}

void debug_fmt(DebugFormatter& f, const TimeoutConfig& c) {
  DebugStruct(f, "TimeoutConfig")
      .field("connect_timeout", c.connect_timeout)
      .field("read_timeout", c.read_timeout)
      .field("operation_timeout", c.operation_timeout)
      .field("operation_attempt_timeout", c.operation_attempt_timeout)
      .finish();
}

std::string_view to_string(ErrorKind k) {
  switch (k) {
    case ErrorKind::TransientError:
      return "transient error";
    case ErrorKind::ThrottlingError:
      return "throttling error";
    case ErrorKind::ServerError:
      return "server error";
    case ErrorKind::ClientError:
      return "client error";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

void debug_fmt(DebugFormatter& f, ErrorKind k) {
  static constexpr std::string_view kNames[] = {"TransientError", "ThrottlingError", "ServerError",
                                                "ClientError"};
  // Indexed by enumerator value, so this array must keep ErrorKind's declaration order.
  f.write(kNames[static_cast<int>(k)]);
}

}  // namespace forgel

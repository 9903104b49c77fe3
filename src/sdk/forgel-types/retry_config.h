// Retry and time-out settings, the retry mode parser and the retry classification of errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

// to_string gives the lowercase name ("standard"); debug_fmt gives the capitalised one
// ("Standard").
enum class RetryMode : std::uint8_t { Standard, Adaptive };

class RetryModeParseError final : public Error {
 public:
  // Holds the rejected text after trimming; fmt_display quotes it.
  explicit RetryModeParseError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string message_;
};

// Trims white space, then compares without regard to ASCII case.
std::expected<RetryMode, RetryModeParseError> retry_mode_from_str(std::string_view text);
std::string_view to_string(RetryMode m);
void debug_fmt(DebugFormatter& f, RetryMode m);

enum class ReconnectMode : std::uint8_t { ReconnectOnTransientError, ReuseAllConnections };
void debug_fmt(DebugFormatter& f, ReconnectMode m);

enum class RetrySpecVersion : std::uint8_t { V2_0, V2_1 };
void debug_fmt(DebugFormatter& f, RetrySpecVersion v);

struct RetrySpec {
  RetrySpecVersion version = RetrySpecVersion::V2_0;
  Duration non_throttling_initial_backoff{};
  // Empty means no choice was made, as opposed to true or false.
  std::optional<bool> long_polling;

  // Equality compares all three fields.
  friend bool operator==(const RetrySpec&, const RetrySpec&) = default;
};
void debug_fmt(DebugFormatter& f, const RetrySpec& s);

// The retry settings. Default-constructed: standard mode, 3 attempts, 1 s, 20 s.
struct RetryConfig {
  RetryMode mode = RetryMode::Standard;
  std::uint32_t max_attempts = 3;
  Duration initial_backoff = std::chrono::seconds(1);
  Duration max_backoff = std::chrono::seconds(20);
  ReconnectMode reconnect_mode = ReconnectMode::ReconnectOnTransientError;
  bool use_static_exponential_base = false;
  std::optional<RetrySpec> retry_spec;

  static constexpr std::string_view kTypeName = "nimbra_forgel_types::retry::RetryConfig";

  static RetryConfig standard() { return RetryConfig{}; }
  // Differs from standard() only in mode.
  static RetryConfig adaptive() {
    RetryConfig c;
    c.mode = RetryMode::Adaptive;
    return c;
  }
  // One attempt, no retries; also the merged load's fallback.
  static RetryConfig disabled() {
    // The other fields keep the standard defaults.
    RetryConfig c;
    c.max_attempts = 1;
    return c;
  }
  // False for max_attempts 1, and also for 0.
  bool has_retry() const { return max_attempts > 1; }

  // Equality includes retry_spec, so two configs with the same limits but different specs are not
  // equal.
  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};
void debug_fmt(DebugFormatter& f, const RetryConfig& c);

// One time-out: Unset (take it from an older layer), Disabled, or Set to a duration.
class TimeoutSetting {
 public:
  enum class State : std::uint8_t { Unset, Disabled, Set };
  // Starts Unset with a zero duration.
  constexpr TimeoutSetting() = default;
  static constexpr TimeoutSetting unset() { return TimeoutSetting(); }
  static constexpr TimeoutSetting disabled() { return TimeoutSetting(State::Disabled, {}); }
  static constexpr TimeoutSetting set(Duration d) { return TimeoutSetting(State::Set, d); }
  // An empty optional maps to Disabled, never to Unset: nullopt gives Disabled, 2 s gives Set(2
  // s).
  static TimeoutSetting from_optional(std::optional<Duration> d) {
    return d ? set(*d) : disabled();
  }

  State state() const { return state_; }
  bool is_set() const { return state_ == State::Set; }
  bool is_unset() const { return state_ == State::Unset; }
  bool is_disabled() const { return state_ == State::Disabled; }
  // The duration when set.
  std::optional<Duration> value() const {
    // Unset and Disabled both give nullopt; use state() to tell them apart.
    return is_set() ? std::optional<Duration>(d_) : std::nullopt;
  }

  // The stored duration is compared too; the factories leave it zero outside Set, so same-state
  // values compare equal.
  friend bool operator==(const TimeoutSetting&, const TimeoutSetting&) = default;

 private:
  // Private, so the only way to reach Disabled or Set is through the factories.
  constexpr TimeoutSetting(State s, Duration d) : state_(s), d_(d) {}
  State state_ = State::Unset;
  Duration d_{};
};
void debug_fmt(DebugFormatter& f, const TimeoutSetting& t);

struct TimeoutConfig {
  TimeoutSetting connect_timeout;
  TimeoutSetting read_timeout;
  TimeoutSetting operation_timeout;
  TimeoutSetting operation_attempt_timeout;

  static constexpr std::string_view kTypeName = "nimbra_forgel_types::timeout::TimeoutConfig";

  // Every field is Disabled, so take_unset_values leaves this config unchanged.
  static TimeoutConfig disabled() {
    return {TimeoutSetting::disabled(), TimeoutSetting::disabled(), TimeoutSetting::disabled(),
            TimeoutSetting::disabled()};
  }
  // Only Set counts; a config of Unset and Disabled fields reports no time-outs.
  bool has_timeouts() const {
    return connect_timeout.is_set() || read_timeout.is_set() || operation_timeout.is_set() ||
           operation_attempt_timeout.is_set();
  }
  // Fills each Unset time-out from `other` (a Disabled one stays disabled).
  void take_unset_values(const TimeoutConfig& other);

  friend bool operator==(const TimeoutConfig&, const TimeoutConfig&) = default;
};
void debug_fmt(DebugFormatter& f, const TimeoutConfig& c);

// The retry classification of an error.
enum class ErrorKind : std::uint8_t { TransientError, ThrottlingError, ServerError, ClientError };
// Lowercase words such as "throttling error"; debug_fmt writes the enumerator name instead.
std::string_view to_string(ErrorKind k);  // display text
void debug_fmt(DebugFormatter& f, ErrorKind k);

}  // namespace forgel

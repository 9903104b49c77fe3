// Retry verdicts of the classifiers, the decision of the retry strategy and both interfaces.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel {

class InterceptorContext;
class RuntimeComponents;

// Why an attempt may succeed when retried: the error's class and a delay the service asked for.
struct RetryReason {
  ErrorKind kind = ErrorKind::TransientError;
  std::optional<Duration> retry_after;
  friend bool operator==(const RetryReason&, const RetryReason&) = default;
};
std::string to_string(const RetryReason& r);  // display
void debug_fmt(DebugFormatter& f, const RetryReason& r);

class RetryAction {
 public:
  enum class Kind : std::uint8_t { NoActionIndicated, RetryIndicated, RetryForbidden };

  static RetryAction no_action_indicated() { return RetryAction(Kind::NoActionIndicated, {}); }
  static RetryAction retry_forbidden() { return RetryAction(Kind::RetryForbidden, {}); }
  static RetryAction retryable_error(ErrorKind kind) {
    return RetryAction(Kind::RetryIndicated, RetryReason{kind, std::nullopt});
  }
  static RetryAction retryable_error_with_explicit_delay(ErrorKind kind, Duration delay) {
    return RetryAction(Kind::RetryIndicated, RetryReason{kind, delay});
  }
  static RetryAction transient_error() { return retryable_error(ErrorKind::TransientError); }
  static RetryAction throttling_error() { return retryable_error(ErrorKind::ThrottlingError); }
  static RetryAction server_error() { return retryable_error(ErrorKind::ServerError); }
  static RetryAction client_error() { return retryable_error(ErrorKind::ClientError); }

  Kind kind() const { return kind_; }
  // The reason of a RetryIndicated action.
  const std::optional<RetryReason>& reason() const { return reason_; }
  friend bool operator==(const RetryAction&, const RetryAction&) = default;

 private:
  RetryAction(Kind k, std::optional<RetryReason> r) : kind_(k), reason_(std::move(r)) {}
  Kind kind_;
  std::optional<RetryReason> reason_;
};
std::string to_string(const RetryAction& a);  // display
void debug_fmt(DebugFormatter& f, const RetryAction& a);

// The order of a classifier among the others: three fixed levels (0, 10, 20) or an explicit value.
class RetryClassifierPriority {
 public:
  static RetryClassifierPriority http_status_code_classifier() { return {0}; }
  static RetryClassifierPriority modeled_as_retryable_classifier() { return {10}; }
  static RetryClassifierPriority transient_error_classifier() { return {20}; }
  static RetryClassifierPriority custom(std::int8_t value) { return {value}; }
  std::int8_t value() const { return value_; }

 private:
  RetryClassifierPriority(std::int8_t v) : value_(v) {}
  std::int8_t value_;
};

class RetryClassifier {
 public:
  virtual ~RetryClassifier() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write(name()); }
  virtual RetryAction classify_retry(const InterceptorContext& ctx) const = 0;
  virtual std::string_view name() const = 0;
  virtual RetryClassifierPriority priority() const { return RetryClassifierPriority::custom(0); }
};

using SharedRetryClassifier = std::shared_ptr<const RetryClassifier>;

// Runs the classifiers (already in priority order): the result is the last action other than
// NoActionIndicated; a RetryForbidden ends the run at once.
RetryAction run_retry_classifiers(const std::vector<SharedRetryClassifier>& classifiers,
                                  const InterceptorContext& ctx);

class AttemptDecision {
 public:
  enum class Kind : std::uint8_t { Attempt, DoNotAttempt, AttemptAfterDelay };
  static AttemptDecision attempt() { return {Kind::Attempt, {}}; }
  static AttemptDecision do_not_attempt() { return {Kind::DoNotAttempt, {}}; }
  static AttemptDecision attempt_after_delay(Duration d) { return {Kind::AttemptAfterDelay, d}; }
  Kind kind() const { return kind_; }
  Duration delay() const { return delay_; }
  friend bool operator==(const AttemptDecision&, const AttemptDecision&) = default;

 private:
  AttemptDecision(Kind k, Duration d) : kind_(k), delay_(d) {}
  Kind kind_;
  Duration delay_;
};
void debug_fmt(DebugFormatter& f, const AttemptDecision& d);

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("RetryStrategy"); }
  virtual std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
      const RuntimeComponents& components, const ConfigBag& config) const = 0;
  virtual std::expected<AttemptDecision, BoxError> should_attempt_retry(
      const InterceptorContext& ctx, const RuntimeComponents& components,
      const ConfigBag& config) const = 0;
};

using SharedRetryStrategy = std::shared_ptr<const RetryStrategy>;

// The 1-based number of the current attempt, stored in the bag by the orchestrator before each
// attempt.
struct RequestAttempts {
  std::uint32_t attempts = 1;
  friend bool operator==(const RequestAttempts&, const RequestAttempts&) = default;
};
void debug_fmt(DebugFormatter& f, const RequestAttempts& a);

}  // namespace forgel

/*
 * Implements a client-side rate limiter whose state is guarded by a mutex. acquire charges a token
 * cost for each request kind and returns how long to wait when the bucket is short. update
 * measures the sending rate in half-second buckets and resets the fill rate and capacity after
 * each response. The limiter stays disabled until a throttled response is seen. A throttle cuts
 * the rate to 70%, and later responses grow it back along a cubic curve toward the rate at the
 * last throttle.
 */
#include "sdk/forgel-runtime/retry/client_rate_limiter.h"

#include <cmath>
#include <string>

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/debug_lock.h"

namespace forgel {

namespace {

constexpr std::string_view kClientRateLimiterTarget =
    "nimbra_forgel_runtime::client::retries::client_rate_limiter";
constexpr double kSmooth = 0.8;
constexpr double kBeta = 0.7;
constexpr double kScaleConstant = 0.4;
constexpr double kMinFillRate = 0.5;
// Lower bounds for the fill rate and bucket capacity, so a collapse in the measured rate cannot
// drive either to zero.
constexpr double kMinCapacity = 1.0;

// min/max that take the other operand when one is not a number.
double fmin_nan(double a, double b) { return std::fmin(a, b); }
double fmax_nan(double a, double b) { return std::fmax(a, b); }

std::string num(double v) { return display_f64(v); }

Duration secs_to_duration(double secs) {
  // Scales seconds by 1e9 and rounds to the nearest integer tick; for example, 6.0 becomes
  // 6,000,000,000.
  return Duration(static_cast<Duration::rep>(std::llround(secs * 1e9)));
}

}  // namespace

double request_cost(RateLimiterRequestKind kind) {
  switch (kind) {
    case RateLimiterRequestKind::Retry:
      return 5.0;
    case RateLimiterRequestKind::ThrottledRetry:
      return 10.0;
    case RateLimiterRequestKind::InitialRequest:
      return 1.0;
  }
  // Reached only for values outside the enum, which cost the same as an initial request.
  return 1.0;
}

ClientRateLimiter::ClientRateLimiter(double start) : inner_(std::make_shared<Shared>()) {
  inner_->inner.last_tx_rate_bucket = std::floor(start);
  inner_->inner.time_of_last_throttle = start;
}

void ClientRateLimiter::refill(Inner& it, double t) {
  // The first refill only records the time. After that, elapsed seconds times fill_rate are added,
  // capped at max_capacity; for example, 0.5 s at 2 per second adds 1.
  if (it.last_timestamp) {
    double fill_amount = (t - *it.last_timestamp) * it.fill_rate;
    it.current_capacity = fmin_nan(it.max_capacity, it.current_capacity + fill_amount);
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kClientRateLimiterTarget, "refilling client rate limiter tokens",
                {{"fill_amount", num(fill_amount)},
                 {"self.current_capacity", num(it.current_capacity)},
                 {"self.max_capacity", num(it.max_capacity)}});
    }
  }
  it.last_timestamp = t;
}

std::optional<Duration> ClientRateLimiter::acquire(double t, RateLimiterRequestKind kind) const {
  std::lock_guard lock(inner_->mutex);
  Inner& it = inner_->inner;
  // While disabled, nothing is charged or refilled, so requests pass freely until the first
  // throttle.
  if (!it.enabled) return std::nullopt;
  double amount = request_cost(kind);
  refill(it, t);
  // A short bucket is not charged, so a later acquire pays in full. Example: cost 5 with 2 tokens
  // at 0.5 per second gives (5-2)/0.5 = 6 s.
  if (amount > it.current_capacity) {
    double sleep_time = (amount - it.current_capacity) / it.fill_rate;
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kClientRateLimiterTarget,
                "client rate limiter delayed a request",
                {{"amount", num(amount)},
                 {"it.current_capacity", num(it.current_capacity)},
                 {"it.fill_rate", num(it.fill_rate)},
                 {"sleep_time", num(sleep_time)}});
    }
    return secs_to_duration(sleep_time);
  }
  it.current_capacity -= amount;
  return std::nullopt;
}

void ClientRateLimiter::update(double t, bool throttled) const {
  std::lock_guard lock(inner_->mutex);
  Inner& it = inner_->inner;
  // Half-second buckets: t = 3.7 falls in the 3.5 bucket.
  double bucket = std::floor(t * 2.0) * 0.5;
  it.request_count += 1;
  if (it.last_tx_rate_bucket < bucket) {
    // Requests since the last bucket, divided by the time spanned; the new rate weighs 0.8 against
    // 0.2 for the old measure.
    double current_rate = static_cast<double>(it.request_count) / (bucket - it.last_tx_rate_bucket);
    it.measured_tx_rate = it.measured_tx_rate * (1.0 - kSmooth) + current_rate * kSmooth;
    it.request_count = 0;
    it.last_tx_rate_bucket = bucket;
  }
  double calculated_rate;
  if (throttled) {
    // Once the limiter is enabled, the rate is capped at the current fill rate; the first throttle
    // uses the measured rate alone.
    double rate_to_use =
        it.enabled ? fmin_nan(it.measured_tx_rate, it.fill_rate) : it.measured_tx_rate;
    it.last_max_rate = rate_to_use;
    it.time_of_last_throttle = t;
    if (!it.enabled)
      log::emit(log::Level::Debug, kClientRateLimiterTarget,
                "client rate limiting has been enabled");
    calculated_rate = rate_to_use * kBeta;
    it.enabled = true;
  } else {
    // k is how long after a throttle the curve takes to regain last_max_rate. Example: with
    // last_max_rate 10, k = cbrt(7.5) ≈ 1.96; the rate is 7 at the throttle instant, reaches 10
    // about 1.96 s later, and then grows past it.
    double k = std::cbrt(it.last_max_rate * (1.0 - kBeta) / kScaleConstant);
    double x = t - it.time_of_last_throttle - k;
    calculated_rate = x * x * x * kScaleConstant + it.last_max_rate;
  }
  // Tokens accrued since the last call are added at the old fill rate before that rate is
  // replaced.
  refill(it, t);
  // The new rate never exceeds twice the measured sending rate.
  double new_rate = fmin_nan(calculated_rate, 2.0 * it.measured_tx_rate);
  it.fill_rate = fmax_nan(new_rate, kMinFillRate);
  it.max_capacity = fmax_nan(new_rate, kMinCapacity);
  if (log::enabled(log::Level::Debug)) {
    log::emit(log::Level::Debug, kClientRateLimiterTarget,
              "client rate limiter state has been updated",
              {{"fill_rate", num(it.fill_rate)},
               {"max_capacity", num(it.max_capacity)},
               {"current_capacity", num(it.current_capacity)},
               {"measured_tx_rate", num(it.measured_tx_rate)}});
  }
  // Trims the stored tokens to fit the new capacity, which may be smaller.
  it.current_capacity = fmin_nan(it.current_capacity, it.max_capacity);
}

ClientRateLimiter::Inner ClientRateLimiter::state() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->inner;
}

void ClientRateLimiter::set_state_for_test(const Inner& inner) const {
  std::lock_guard lock(inner_->mutex);
  inner_->inner = inner;
}

void debug_fmt(DebugFormatter& f, const ClientRateLimiter::Inner& it) {
  DebugStruct(f, "Inner")
      .field("fill_rate", it.fill_rate)
      .field("max_capacity", it.max_capacity)
      .field("current_capacity", it.current_capacity)
      .field("last_timestamp", it.last_timestamp)
      .field("enabled", it.enabled)
      .field("measured_tx_rate", it.measured_tx_rate)
      .field("last_tx_rate_bucket", it.last_tx_rate_bucket)
      .field("request_count", it.request_count)
      .field("last_max_rate", it.last_max_rate)
      .field("time_of_last_throttle", it.time_of_last_throttle)
      .finish();
}

void debug_fmt(DebugFormatter& f, const ClientRateLimiter& l) {
  DebugStruct(f, "ClientRateLimiter")
      .field("inner", DebugLocked{l.inner_->mutex, l.inner_->inner})
      .finish();
}

}  // namespace forgel

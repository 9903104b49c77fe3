/*
 * Decides whether each attempt of an operation goes ahead and how long it waits first. The initial
 * request only waits on the adaptive client rate limiter, when one applies. Each retry decision
 * classifies the ended attempt, feeds the limiter, and credits the partition's token bucket on
 * success. It then checks the verdict and the attempt count and computes a delay, either from the
 * limiter or from capped exponential back-off with jitter and any server retry-after. Last, it
 * takes retry quota from the bucket and keeps the permit under a mutex until the next decision.
 */
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"

#include <cmath>
#include <random>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/debug_lock.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel {

namespace {

constexpr std::string_view kStandardRetryStrategyTarget =
    "nimbra_forgel_runtime::client::retries::strategy::standard";

// Float seconds to a duration; none when negative, not finite or beyond the range of u64
// seconds.
std::optional<Duration> try_from_secs(double secs) {
  // The negated comparison also rejects NaN; the bound is 2^64 seconds.
  if (!(secs >= 0.0) || !std::isfinite(secs) || secs >= 18446744073709551616.0) {
    return std::nullopt;
  }
  double ns = secs * 1e9;
  // Near the top of a signed 64-bit nanosecond count, the value saturates to Duration::max instead
  // of overflowing llround, e.g. 1e10 seconds gives 1e19 ns and max.
  if (ns >= 9.2e18) return Duration::max();
  return Duration(static_cast<Duration::rep>(std::llround(ns)));
}

double secs(Duration d) { return static_cast<double>(d.count()) / 1e9; }

double seconds_since_epoch(const RuntimeComponents& components) {
  auto ts = components.time_source();
  if (!ts) invariant_failed("time source required for retries");
  auto since = (*ts)->now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) invariant_failed("the present takes place after the UNIX_EPOCH");
  // Whole seconds and the remainder are converted separately so sub-second precision survives a
  // large count, e.g. 5250000000 ns gives 5 + 0.25 = 5.25.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

const RetryConfig& load_retry_config(const ConfigBag& config) {
  const RetryConfig* rc = config.load<RetryConfig>();
  if (rc == nullptr) invariant_failed("retry config is required");
  return *rc;
}

std::string d(Duration x) { return debug_string(x); }

}  // namespace

double thread_local_uniform() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The top 53 bits times 2^-53 give a double uniform in [0, 1) that never reaches 1.0.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

std::optional<ClientRateLimiter> find_client_rate_limiter(const RuntimeComponents& components,
                                                          const ConfigBag& config) {
  const RetryConfig& rc = load_retry_config(config);
  // Outside adaptive mode, or without a time source, no limiter is used and callers skip all
  // rate-limit work.
  if (rc.mode != RetryMode::Adaptive || !components.time_source()) return std::nullopt;
  const RetryPartition* partition = config.load<RetryPartition>();
  if (partition == nullptr) invariant_failed("set in default config");
  // now is only used as the start time of a limiter created for a partition the map has not seen
  // yet.
  double now = seconds_since_epoch(components);
  // ClientRateLimiter holds its state through a shared pointer and declares no copy constructor,
  // so the returned copy updates the same state as the partition's or the map's limiter.
  if (partition->is_custom()) return *partition->client_rate_limiter();
  return client_rate_limiter_partitions().get_or_init(*partition,
                                                      [now] { return ClientRateLimiter(now); });
}

StandardRetryStrategy::StandardRetryStrategy() : jitter_(&thread_local_uniform) {}
StandardRetryStrategy::StandardRetryStrategy(JitterSource jitter) : jitter_(std::move(jitter)) {}
StandardRetryStrategy::~StandardRetryStrategy() = default;

void debug_fmt(DebugFormatter& f, const TokenBucketPermit& p) {
  DebugStruct(f, "TokenBucketPermit").field("tokens", p.tokens()).finish();
}

void StandardRetryStrategy::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "StandardRetryStrategy")
      .field("retry_permit", DebugLocked{mutex_, retry_permit_})
      .finish();
}

std::size_t StandardRetryStrategy::held_permit_tokens() const {
  std::lock_guard lock(mutex_);
  return retry_permit_ ? retry_permit_->tokens() : 0;
}

std::expected<AttemptDecision, BoxError> StandardRetryStrategy::should_attempt_initial_request(
    const RuntimeComponents& components, const ConfigBag& config) const {
  auto limiter = find_client_rate_limiter(components, config);
  if (!limiter) {
    log::emit(log::Level::Debug, kStandardRetryStrategyTarget,
              "no client rate limiter configured, so no token is required for the initial "
              "request.");
    return AttemptDecision::attempt();
  }
  // A returned delay means the limiter's capacity is short; none means send at once.
  auto delay =
      limiter->acquire(seconds_since_epoch(components), RateLimiterRequestKind::InitialRequest);
  if (delay) return AttemptDecision::attempt_after_delay(*delay);
  return AttemptDecision::attempt();
}

std::expected<AttemptDecision, BoxError> StandardRetryStrategy::should_attempt_retry(
    const InterceptorContext& ctx, const RuntimeComponents& components,
    const ConfigBag& config) const {
  // 1. Settings and the partition's bucket.
  const RetryConfig& rc = load_retry_config(config);
  // This is the bucket the TokenBucketProvider layer put into the bag for the operation's
  // partition.
  const TokenBucket* bucket = config.load<TokenBucket>();
  if (bucket == nullptr) invariant_failed("token bucket is required");

  // 2. The classifiers' verdict.
  RetryAction verdict = run_retry_classifiers(components.retry_classifiers(), ctx);
  const std::optional<RetryReason>& reason = verdict.reason();

  // 3. Adaptive bookkeeping, on every outcome.
  auto limiter = find_client_rate_limiter(components, config);
  if (limiter) {
    // With no reason, or any kind other than throttling, the limiter records an unthrottled
    // outcome.
    bool throttled = reason && reason->kind == ErrorKind::ThrottlingError;
    limiter->update(seconds_since_epoch(components), throttled);
  }

  // 4. Success credit.
  if (!ctx.has_error()) {
    std::optional<TokenBucketPermit> permit;
    {
      std::lock_guard lock(mutex_);
      // The permit is taken out under the lock and ended outside it; reset is needed because
      // moving from an optional leaves it engaged.
      permit = std::move(retry_permit_);
      retry_permit_.reset();
    }
    if (permit) {
      // With no reward, the permit is released and its tokens return. Otherwise the tokens stay
      // consumed, and the reward goes into the fraction that acquire settles later.
      if (bucket->success_reward() <= 0.0f) {
        permit->release();
      } else {
        bucket->add_fractional(bucket->success_reward());
        permit->forget();
      }
    } else if (bucket->success_reward() <= 0.0f) {
      bucket->add_one_token_if_not_full();
    } else {
      bucket->add_fractional(bucket->success_reward());
    }
  }

  // 5. The attempt that just ended.
  const RequestAttempts* attempts = config.load<RequestAttempts>();
  if (attempts == nullptr) {
    invariant_failed("at least one request attempt is made before any retry is attempted");
  }
  // n counts the attempt that just ended, the first one included.
  std::uint32_t n = attempts->attempts;

  // 6. Only a retryable verdict goes on.
  if (verdict.kind() != RetryAction::Kind::RetryIndicated) {
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kStandardRetryStrategyTarget,
                "attempt #" + std::to_string(n) + " classified as " + debug_string(verdict) +
                    ", not retrying");
    }
    return AttemptDecision::do_not_attempt();
  }

  // 7. The attempt limit counts the first attempt.
  if (n >= rc.max_attempts) {
    log::emit(log::Level::Debug, kStandardRetryStrategyTarget,
              "not retrying because we are out of attempts",
              {{"attempts", std::to_string(n)}, {"max_attempts", std::to_string(rc.max_attempts)}});
    return AttemptDecision::do_not_attempt();
  }

  // 8. Base delay and long polling.
  ErrorKind kind = reason->kind;
  Duration base = rc.initial_backoff;
  // Throttling errors keep initial_backoff; other errors use the spec's non-throttling base when a
  // spec is set.
  if (kind != ErrorKind::ThrottlingError && rc.retry_spec) {
    base = rc.retry_spec->non_throttling_initial_backoff;
  }
  bool long_polling = rc.retry_spec && rc.retry_spec->long_polling == true;

  // 9. / 10. The delay.
  Duration delay{};
  std::optional<Duration> limiter_delay;
  if (limiter) {
    limiter_delay =
        limiter->acquire(seconds_since_epoch(components),
                         kind == ErrorKind::ThrottlingError ? RateLimiterRequestKind::ThrottledRetry
                                                            : RateLimiterRequestKind::Retry);
  }
  // A limiter delay, capped at max_backoff, replaces both the exponential back-off and any
  // retry-after.
  if (limiter_delay) {
    delay = std::min(*limiter_delay, rc.max_backoff);
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kStandardRetryStrategyTarget,
                "rate limiter has requested a " + d(delay) + " delay before retrying");
    }
  } else {
    // A static exponential base uses jitter 1.0, so the full capped delay is used.
    double jitter = rc.use_static_exponential_base ? 1.0 : jitter_();
    Duration capped = rc.max_backoff;
    // For n in 1..32, delay = base * 2^(n-1), e.g. base 1s and n 3 give 4s, under a 20s cap 4s,
    // and with jitter 0.5 gives 2s; outside that range max_backoff is used.
    if (n >= 1 && n <= 32) {
      double raw_secs = secs(base) * std::pow(2.0, static_cast<double>(n - 1));
      auto raw = try_from_secs(raw_secs);
      if (!raw) {
        log::emit(log::Level::Warn, kStandardRetryStrategyTarget,
                  "falling back to " + d(rc.max_backoff) +
                      " as `Duration` could not be created for exponential backoff: cannot "
                      "convert float seconds to Duration: value is either too big or NaN");
        capped = rc.max_backoff;
      } else {
        capped = std::min(*raw, rc.max_backoff);
      }
    }
    // If jitter times the cap cannot become a Duration, the unjittered cap is used.
    Duration backoff = try_from_secs(jitter * secs(capped)).value_or(capped);
    if (!reason->retry_after) {
      delay = backoff;
    } else if (rc.retry_spec && rc.retry_spec->version == RetrySpecVersion::V2_1) {
      Duration r = *reason->retry_after;
      Duration upper = backoff + std::chrono::seconds(5);
      delay = std::clamp(r, backoff, upper);
      if (log::enabled(log::Level::Debug)) {
        log::emit(log::Level::Debug, kStandardRetryStrategyTarget,
                  "x-qel-retry-after bounded to " + d(delay) + " (t_i=" + d(backoff) + ")");
      }
    } else {
      // Without v2.1 the server's value replaces the back-off outright, capped only by
      // max_backoff.
      delay = std::min(*reason->retry_after, rc.max_backoff);
      if (log::enabled(log::Level::Debug)) {
        log::emit(log::Level::Debug, kStandardRetryStrategyTarget,
                  "explicit request from server to delay " + d(delay) + " before retrying");
      }
    }
  }

  // 11. The retry quota.
  auto ts = components.time_source();
  // The bucket needs a clock for its time refill, so the default source stands in when the
  // components have none.
  SharedTimeSource time_source = ts ? *ts : default_time_source();
  // Quota is taken only after the delay is computed, so a limiter acquire above has already spent
  // capacity even when quota is denied.
  std::optional<TokenBucketPermit> permit = bucket->acquire(kind, *time_source);
  if (permit) {
    std::optional<TokenBucketPermit> previous;
    {
      std::lock_guard lock(mutex_);
      // Each granted retry replaces the held permit; the swap happens under the lock and the old
      // permit is ended outside it.
      previous = std::move(retry_permit_);
      retry_permit_ = std::move(permit);
    }
    // The previous permit's tokens stay consumed.
    if (previous) previous->forget();
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kStandardRetryStrategyTarget,
                "attempt #" + std::to_string(n) + " failed with " + debug_string(verdict) +
                    "; retrying after " + d(delay));
    }
    return AttemptDecision::attempt_after_delay(delay);
  }
  if (log::enabled(log::Level::Debug)) {
    log::emit(log::Level::Debug, kStandardRetryStrategyTarget,
              "\tattempt #" + std::to_string(n) + " failed with " + debug_string(kind) +
                  "; not enough retry quota.");
  }
  // When quota is denied under long polling, the computed delay is recorded in the
  // LongPollingBackoff cell if the bag holds one.
  if (long_polling) {
    if (const LongPollingBackoff* cell = config.load<LongPollingBackoff>()) {
      cell->store_retry_backoff(delay);
    }
  }
  return AttemptDecision::do_not_attempt();
}

void HttpStatusCodeClassifier::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "HttpStatusCodeClassifier").field("retryable_status_codes", codes_).finish();
}

RetryAction HttpStatusCodeClassifier::classify_retry(const InterceptorContext& ctx) const {
  const Response* response = ctx.response();
  // Without a response there is no status to match, so there is no verdict.
  if (response == nullptr) return RetryAction::no_action_indicated();
  std::uint16_t status = response->status.as_u16();
  for (std::uint16_t c : codes_) {
    if (c == status) return RetryAction::transient_error();
  }
  return RetryAction::no_action_indicated();
}

}  // namespace forgel

/*
 * Tests the client rate limiter's token bucket and its cubic rate curve, and how the standard
 * retry strategy combines the limiter's delay with a classifier's. Most cases set the limiter's
 * inner state directly through set_state_for_test and pass explicit timestamps, so every expected
 * number follows from the values shown.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/retry/client_rate_limiter.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"

namespace forgel {
namespace {

using namespace std::chrono_literals;

TEST(ClientRateLimiter, DisabledUntilTheFirstThrottle) {
  ClientRateLimiter l(100.0);
  for (auto kind : {RateLimiterRequestKind::InitialRequest, RateLimiterRequestKind::Retry,
                    RateLimiterRequestKind::ThrottledRetry}) {
    // Until a throttle enables the limiter, acquire returns no delay for any request kind, leaves
    // the capacity at zero and leaves the timestamp unset.
    EXPECT_FALSE(l.acquire(100.0, kind));
  }
  EXPECT_EQ(l.state().current_capacity, 0.0);
  EXPECT_FALSE(l.state().last_timestamp);
}

TEST(ClientRateLimiter, FirstThrottleCutsTheMeasuredRate) {
  ClientRateLimiter l(100.0);
  l.update(100.2, false);  // same bucket as the start: no measurement yet
  EXPECT_EQ(l.state().measured_tx_rate, 0.5);
  l.update(100.6, true);  // next bucket: 2 requests over 0.5 s
  auto s = l.state();
  // The measured rate after the bucket change: 0.5 * 0.2 + 4 * 0.8 = 3.3 requests per second.
  double m = 0.5 * 0.2 + (2.0 / 0.5) * 0.8;
  EXPECT_DOUBLE_EQ(s.measured_tx_rate, m);
  EXPECT_TRUE(s.enabled);
  EXPECT_DOUBLE_EQ(s.last_max_rate, m);
  EXPECT_DOUBLE_EQ(s.time_of_last_throttle, 100.6);
  // The throttle cuts the rate to 0.7 of 3.3, giving 2.31 for both the fill rate and the capacity,
  // which is above their floors of 0.5 and 1.0.
  EXPECT_DOUBLE_EQ(s.fill_rate, std::max(std::min(0.7 * m, 2 * m), 0.5));
  EXPECT_DOUBLE_EQ(s.max_capacity, std::max(std::min(0.7 * m, 2 * m), 1.0));
}

TEST(ClientRateLimiter, AcquireDelaysWithoutCharging) {
  ClientRateLimiter l(0.0);
  ClientRateLimiter::Inner s;
  s.enabled = true;
  s.current_capacity = 3.0;
  s.fill_rate = 0.5;
  s.max_capacity = 10.0;
  s.last_timestamp = 50.0;
  l.set_state_for_test(s);
  // A retry costs 5 tokens against the 3 held; the 2 missing tokens at 0.5 per second take 4 s,
  // and the capacity stays at 3.
  EXPECT_EQ(l.acquire(50.0, RateLimiterRequestKind::Retry), Duration(4s));
  EXPECT_DOUBLE_EQ(l.state().current_capacity, 3.0);
  // An initial request costs 1 token, which fits, so it goes at once and is charged: 3 becomes 2.
  EXPECT_FALSE(l.acquire(50.0, RateLimiterRequestKind::InitialRequest));
  EXPECT_DOUBLE_EQ(l.state().current_capacity, 2.0);
}

TEST(ClientRateLimiter, RateGrowsBackAlongTheCubicCurve) {
  ClientRateLimiter l(0.0);
  ClientRateLimiter::Inner s;
  s.enabled = true;
  s.last_max_rate = 10.0;
  s.time_of_last_throttle = 100.0;
  s.measured_tx_rate = 100.0;  // keeps the growth cap out of the way
  s.last_tx_rate_bucket = 1000.0;
  l.set_state_for_test(s);
  // k is the time after the throttle at which the cubic curve returns to the last max rate: the
  // cube root of 10 * 0.3 / 0.4, about 1.96 s.
  double k = std::cbrt(10.0 * 0.3 / 0.4);
  l.update(100.0 + k, false);
  EXPECT_NEAR(l.state().fill_rate, 10.0, 1e-9);
}

TEST(StandardRetryStrategy, AdaptiveLimiterDelayWinsAndIsCapped) {
  struct Throttled final : RetryClassifier {
    RetryAction classify_retry(const InterceptorContext&) const override {
      return RetryAction::retryable_error_with_explicit_delay(ErrorKind::ServerError, 1s);
    }
    std::string_view name() const override { return "T"; }
  };
  RuntimeComponentsBuilder b("t");
  b.push_retry_classifier(std::make_shared<Throttled>());
  // The clock reads 100 s, the same as the limiter's last_timestamp, so no refill time has passed.
  b.set_time_source(SharedTimeSource(std::make_shared<StaticTimeSource>(SystemTime{} + 100s)));
  auto components = RuntimeComponents::for_test(std::move(b));

  ClientRateLimiter limiter(0.0);
  ClientRateLimiter::Inner s;
  s.enabled = true;
  s.current_capacity = 0.0;
  s.fill_rate = 0.5;
  s.max_capacity = 1.0;
  s.measured_tx_rate = 0.25;  // keeps the update from raising the rate above 0.5
  s.last_timestamp = 100.0;
  s.last_tx_rate_bucket = 100.0;
  s.time_of_last_throttle = 100.0;
  limiter.set_state_for_test(s);
  RetryConfig rc = RetryConfig::adaptive();
  rc.max_attempts = 5;
  rc.max_backoff = 3s;
  TokenBucket bucket;
  ConfigBag bag;
  Layer layer("t");
  layer.store_put(rc);
  layer.store_put(bucket);
  layer.store_put(RequestAttempts{1});
  layer.store_put(RetryPartition::custom("adaptive", bucket, limiter));
  bag.push_layer(std::move(layer));
  InterceptorContext ctx(TypeErasedBox::make(0));
  ctx.fail(OrchestratorError::other(box_error("e")));
  // The classifier asks for an explicit 1 s, but the limiter's longer delay is the one returned,
  // and then it is capped.
  StandardRetryStrategy strategy([] { return 0.5; });
  // Retry costs 5 at a fill rate of 0.5/s: a 10 s delay, capped at max_backoff.
  EXPECT_EQ(*strategy.should_attempt_retry(ctx, components, bag),
            AttemptDecision::attempt_after_delay(3s));
  // An initial request costs 1 token at 0.5 per second, giving 2 s, which is already under the 3 s
  // cap.
  EXPECT_EQ(*strategy.should_attempt_initial_request(components, bag),
            AttemptDecision::attempt_after_delay(2s));
}

}  // namespace
}  // namespace forgel

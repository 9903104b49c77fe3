/*
 * Tests the standard retry strategy's backoff, attempt limit, server-requested delays and retry
 * quota. It also covers the token bucket, the bucket provider, the status-code classifier and the
 * debug forms of the lock-guarded records. Harness puts a fixed-action classifier and a fixed
 * clock into runtime components. after_attempt then builds a fresh config bag holding the config,
 * the bucket, the attempt count, the partition and the long-polling backoff, and asks the strategy
 * whether to retry. The strategy and the bucket outlive those calls, so a held permit and spent
 * tokens carry from one call to the next, and the jitter source always returns 0.5.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"
#include "sdk/forgel-runtime/retry/token_bucket.h"
#include "sdk/forgel-types/debug_lock.h"

namespace forgel {
namespace {

using namespace std::chrono_literals;

// Classifies every failed attempt with a fixed action.
struct Verdict final : RetryClassifier {
  explicit Verdict(RetryAction a) : action(std::move(a)) {}
  RetryAction classify_retry(const InterceptorContext& ctx) const override {
    // Only failed attempts receive the fixed action; a successful attempt gets no action.
    return ctx.has_error() ? action : RetryAction::no_action_indicated();
  }
  std::string_view name() const override { return "Verdict"; }
  RetryAction action;
};

struct Harness {
  explicit Harness(RetryConfig rc, RetryAction action = RetryAction::server_error(),
                   TokenBucket b = TokenBucket())
      : config(std::move(rc)), bucket(std::move(b)) {
    RuntimeComponentsBuilder builder("test");
    builder.push_retry_classifier(std::make_shared<Verdict>(std::move(action)));
    // The clock is fixed, so no time passes between calls and no refill can add tokens.
    builder.set_time_source(SharedTimeSource(
        std::make_shared<StaticTimeSource>(SystemTime{} + std::chrono::seconds(1'700'000'000))));
    components =
        std::make_unique<RuntimeComponents>(RuntimeComponents::for_test(std::move(builder)));
  }

  // The decision after attempt `n` failed (or succeeded).
  AttemptDecision after_attempt(std::uint32_t n, bool failed = true) {
    // The bag is new on each call, yet the tests read h.bucket and h.backoff afterwards and see
    // the strategy's charges and stored delay, so the stored values act on the same state.
    ConfigBag bag;
    Layer layer("test");
    layer.store_put(config);
    layer.store_put(bucket);
    // n is the number of attempts made so far, including the one that just ended.
    layer.store_put(RequestAttempts{n});
    layer.store_put(RetryPartition(partition));
    layer.store_put(backoff);
    bag.push_layer(std::move(layer));
    InterceptorContext ctx(TypeErasedBox::make(0));
    if (failed) {
      // A failed context makes the classifier hand out its action; a success sets an output
      // instead.
      ctx.fail(OrchestratorError::other(box_error("failed")));
    } else {
      ctx.set_output_or_error(TypeErasedBox::make(1));
    }
    return *strategy.should_attempt_retry(ctx, *components, bag);
  }

  RetryConfig config;
  TokenBucket bucket;
  std::string partition = "retry-test";
  LongPollingBackoff backoff;
  std::unique_ptr<RuntimeComponents> components;
  // The jitter is fixed at 0.5; with use_static_exponential_base set, the delays below show no
  // jitter factor.
  StandardRetryStrategy strategy{[] { return 0.5; }};
};

RetryConfig static_base(std::uint32_t max_attempts = 10) {
  RetryConfig rc;
  rc.max_attempts = max_attempts;
  // A 1 s initial backoff doubles on each attempt, up to a max_backoff of 20 s.
  rc.initial_backoff = 1s;
  rc.max_backoff = 20s;
  rc.use_static_exponential_base = true;
  return rc;
}

// Records whose state sits behind a lock print it in the lock's open form; a lock held elsewhere
// prints "<locked>" instead of waiting.
TEST(DebugForms, LockGuardedRecords) {
  LongPollingBackoff empty;
  LongPollingBackoff pending;
  pending.store_retry_backoff(250ms);
  ClientRateLimiter limiter(0.0);
  ClientRateLimiter::Inner state;
  state.fill_rate = 2.5;
  state.max_capacity = 10.0;
  state.current_capacity = 1.0;
  state.last_timestamp = 3.0;
  state.enabled = true;
  state.request_count = 4;
  limiter.set_state_for_test(state);
  std::mutex held;
  // The guard holds the mutex for the rest of the test, so the DebugLocked row finds it taken.
  std::lock_guard hold(held);
  const std::optional<Duration> guarded = 1500ms;
  struct Row {
    std::string text;
    std::string expected;
  };
  // The last row passes true and gets the multi-line form: one field per line, four-space indents
  // and trailing commas.
  const std::vector<Row> rows = {
      {debug_string(empty), "LongPollingBackoff(Mutex { data: None, poisoned: false, .. })"},
      {debug_string(pending),
       "LongPollingBackoff(Mutex { data: Some(250ms), poisoned: false, .. })"},
      {debug_string(StandardRetryStrategy()),
       "StandardRetryStrategy { retry_permit: Mutex { data: None, poisoned: false, .. } }"},
      {debug_string(limiter),
       "ClientRateLimiter { inner: Mutex { data: Inner { fill_rate: 2.5, max_capacity: 10.0, "
       "current_capacity: 1.0, last_timestamp: Some(3.0), enabled: true, measured_tx_rate: 0.5, "
       "last_tx_rate_bucket: 0.0, request_count: 4, last_max_rate: 0.0, time_of_last_throttle: "
       "0.0 }, poisoned: false, .. } }"},
      {debug_string(DebugLocked{held, guarded}),
       "Mutex { data: \"<locked>\", poisoned: false, .. }"},
      {debug_string(pending, true),
       "LongPollingBackoff(\n"
       "    Mutex {\n"
       "        data: Some(\n"
       "            250ms,\n"
       "        ),\n"
       "        poisoned: false,\n"
       "        ..\n"
       "    },\n"
       ")"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.text, r.expected);
}

TEST(StandardRetryStrategy, ExponentialBackoffCappedAtMaxBackoff) {
  Harness h(static_base());
  std::vector<Duration> delays;
  // Delays follow 1 s * 2^(n-1): 1, 2, 4, 8 and 16, then 32 is capped to 20.
  for (std::uint32_t n = 1; n <= 6; ++n) delays.push_back(h.after_attempt(n).delay());
  EXPECT_EQ(delays, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 20s}));
}

TEST(StandardRetryStrategy, JitterScalesTheBackoffAndOutOfRangeAttemptsUseMaxBackoff) {
  RetryConfig rc = static_base(100);
  rc.use_static_exponential_base = false;  // jitter source gives 0.5
  Harness h(rc);
  // Attempt 3 gives 1 s * 2^2 = 4 s, which the 0.5 jitter halves to 2 s.
  EXPECT_EQ(h.after_attempt(3).delay(), 2s);
  // Attempts 33 and 0 fall outside the exponent's range and use max_backoff 20 s, which is still
  // halved to 10 s.
  EXPECT_EQ(h.after_attempt(33).delay(), 10s);
  EXPECT_EQ(h.after_attempt(0).delay(), 10s);
}

TEST(StandardRetryStrategy, MaxAttemptsCountsTheFirstAttempt) {
  Harness h(static_base(3));
  // A max_attempts of 3 counts the first attempt, so retries follow only attempts 1 and 2.
  EXPECT_EQ(h.after_attempt(1).kind(), AttemptDecision::Kind::AttemptAfterDelay);
  EXPECT_EQ(h.after_attempt(2).kind(), AttemptDecision::Kind::AttemptAfterDelay);
  EXPECT_EQ(h.after_attempt(3), AttemptDecision::do_not_attempt());
  Harness once(static_base(1));
  // With a max_attempts of 1, the first failure is final.
  EXPECT_EQ(once.after_attempt(1), AttemptDecision::do_not_attempt());
}

TEST(StandardRetryStrategy, BaseDelayDependsOnTheErrorKind) {
  RetryConfig rc = static_base();
  // The V2_0 spec's 50 ms base applies to non-throttling errors; throttling errors keep the 1 s
  // initial_backoff.
  rc.retry_spec = RetrySpec{RetrySpecVersion::V2_0, 50ms, std::nullopt};
  Harness throttled(rc, RetryAction::throttling_error());
  EXPECT_EQ(throttled.after_attempt(1).delay(), 1s);
  Harness server(rc, RetryAction::server_error());
  EXPECT_EQ(server.after_attempt(1).delay(), 50ms);
  // Server errors double from that base: 50 ms, then 100 ms.
  EXPECT_EQ(server.after_attempt(2).delay(), 100ms);
}

TEST(StandardRetryStrategy, ServerRequestedDelays) {
  struct Case {
    std::optional<RetrySpecVersion> version;
    Duration retry_after;
    Duration want;
  };
  // Backoff for attempt 1 is 1s.
  const Case cases[] = {
      {RetrySpecVersion::V2_1, 0s, 1s},    // below the backoff: the backoff
      {RetrySpecVersion::V2_1, 3s, 3s},    // inside [backoff, backoff + 5s]
      {RetrySpecVersion::V2_1, 60s, 6s},   // above: backoff + 5s
      {RetrySpecVersion::V2_0, 60s, 20s},  // capped by max_backoff
      {std::nullopt, 60s, 20s},           {std::nullopt, 2500ms, 2500ms},
  };
  for (const auto& c : cases) {
    RetryConfig rc = static_base();
    // The spec's base is 1 s, so attempt 1's backoff is 1 s with or without a spec.
    if (c.version) rc.retry_spec = RetrySpec{*c.version, 1s, std::nullopt};
    Harness h(rc, RetryAction::retryable_error_with_explicit_delay(ErrorKind::ThrottlingError,
                                                                   c.retry_after));
    EXPECT_EQ(h.after_attempt(1).delay(), c.want) << debug_string(c.retry_after);
  }
  // With V2_1 the bound can exceed max_backoff.
  RetryConfig rc = static_base();
  // The V2_1 window runs from the 1 s backoff to 1 + 5 = 6 s, so the requested 60 s is cut to 6 s
  // even though max_backoff is 2 s.
  rc.max_backoff = 2s;
  rc.retry_spec = RetrySpec{RetrySpecVersion::V2_1, 1s, std::nullopt};
  Harness h(rc, RetryAction::retryable_error_with_explicit_delay(ErrorKind::ThrottlingError, 60s));
  EXPECT_EQ(h.after_attempt(1).delay(), 6s);
}

TEST(StandardRetryStrategy, QuotaLeftAfterARunOfAnswers) {
  // Transient errors cost 10 each; a success after retries gives the last permit back, the
  // earlier permits stay consumed; a success without a permit adds one token below capacity.
  Harness h(static_base(), RetryAction::transient_error());
  // The default capacity is 500, so this first retry leaves 490.
  EXPECT_EQ(h.after_attempt(1).kind(), AttemptDecision::Kind::AttemptAfterDelay);
  EXPECT_EQ(h.bucket.available_permits(), 490u);
  EXPECT_EQ(h.after_attempt(2).kind(), AttemptDecision::Kind::AttemptAfterDelay);
  EXPECT_EQ(h.bucket.available_permits(), 480u);
  // Only the latest permit is held; the one from attempt 1 stays spent.
  EXPECT_EQ(h.strategy.held_permit_tokens(), 10u);
  // The success returns the held 10 tokens, so 480 goes back to 490 and nothing is held.
  EXPECT_EQ(h.after_attempt(3, /*failed=*/false), AttemptDecision::do_not_attempt());
  EXPECT_EQ(h.bucket.available_permits(), 490u);
  EXPECT_EQ(h.strategy.held_permit_tokens(), 0u);
  // With no permit held, this success adds one token, taking 490 to 491.
  EXPECT_EQ(h.after_attempt(1, /*failed=*/false), AttemptDecision::do_not_attempt());
  EXPECT_EQ(h.bucket.available_permits(), 491u);
}

TEST(StandardRetryStrategy, AnEmptyBucketStopsRetriesAndLeavesTheDelayForLongPolling) {
  RetryConfig rc = static_base();
  // This is a V2_1 spec with its third field set, so a refused retry still stores its backoff for
  // long polling.
  rc.retry_spec = RetrySpec{RetrySpecVersion::V2_1, 1s, true};
  // The capacity is 5 and a server error costs 5, so the first retry empties the bucket.
  Harness h(rc, RetryAction::server_error(), TokenBucket::with_settings({.capacity = 5}));
  EXPECT_EQ(h.after_attempt(1).kind(), AttemptDecision::Kind::AttemptAfterDelay);
  std::vector<std::string> refusals;
  // A temporary sink captures the debug refusal line, and the previous sink is put back right
  // after the call.
  auto previous = log::set_sink([&](const log::Record& r) {
    if (r.level == log::Level::Debug && r.message.find("retry quota") != std::string::npos) {
      refusals.push_back(r.message);
    }
  });
  EXPECT_EQ(h.after_attempt(2), AttemptDecision::do_not_attempt());
  log::set_sink(std::move(previous));
  // Attempt 2's backoff, 1 s * 2, was stored even though no retry was granted.
  EXPECT_EQ(h.backoff.take_retry_backoff(), 2s);
  // The refusal line starts with a tab and names the error kind.
  EXPECT_EQ(refusals, std::vector<std::string>{
                          "\tattempt #2 failed with ServerError; not enough retry quota."});
}

TEST(StandardRetryStrategy, SuccessRewardGoesToFractionalTokens) {
  // A success reward of 0.25 goes to the fractional tokens rather than to whole permits.
  Harness h(static_base(), RetryAction::server_error(),
            TokenBucket::with_settings({.success_reward = 0.25f}));
  EXPECT_EQ(h.after_attempt(1).kind(), AttemptDecision::Kind::AttemptAfterDelay);
  EXPECT_EQ(h.bucket.available_permits(), 495u);
  h.after_attempt(2, /*failed=*/false);
  // The permit held from attempt 1 is forgotten rather than returned, so its 5 tokens stay spent.
  EXPECT_EQ(h.bucket.available_permits(), 495u);  // the permit is forgotten
  EXPECT_FLOAT_EQ(h.bucket.fractional_tokens(), 0.25f);
}

TEST(TokenBucket, CostsByErrorKind) {
  StaticTimeSource now(SystemTime{});
  TokenBucket b;
  // The default costs are 10 for a transient error and 5 for throttling and client errors; v2_1
  // raises server and transient errors to 14.
  EXPECT_EQ(b.acquire(ErrorKind::TransientError, now)->tokens(), 10u);
  EXPECT_EQ(b.acquire(ErrorKind::ThrottlingError, now)->tokens(), 5u);
  EXPECT_EQ(b.acquire(ErrorKind::ClientError, now)->tokens(), 5u);
  TokenBucket v21 = TokenBucket::v2_1();
  EXPECT_EQ(v21.acquire(ErrorKind::ServerError, now)->tokens(), 14u);
  EXPECT_EQ(v21.acquire(ErrorKind::TransientError, now)->tokens(), 14u);
  EXPECT_EQ(v21.acquire(ErrorKind::ThrottlingError, now)->tokens(), 5u);

  // 100 server-error permits at 5 each use all 500 tokens, so the 101st acquire fails.
  TokenBucket drain;
  std::vector<TokenBucketPermit> held;
  for (int i = 0; i < 100; ++i) {
    auto p = drain.acquire(ErrorKind::ServerError, now);
    ASSERT_TRUE(p) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(drain.acquire(ErrorKind::ServerError, now));
  // With a retry cost of zero, an acquire succeeds even from a bucket of capacity 0.
  TokenBucket free_retries = TokenBucket::with_settings({.capacity = 0, .retry_cost = 0});
  EXPECT_TRUE(free_retries.acquire(ErrorKind::ServerError, now));
}

TEST(TokenBucket, FractionalConversionAndRefill) {
  TokenBucket b;
  auto taken = b.try_take_for_test(2);
  b.set_fractional_tokens_for_test(2.75f);
  // The two whole tokens of 2.75 refill the 2 taken, taking 498 back to 500 and leaving a fraction
  // of 0.75.
  b.settle_fractional_tokens();
  EXPECT_EQ(b.available_permits(), 500u);
  EXPECT_FLOAT_EQ(b.fractional_tokens(), 0.75f);
  taken->forget();
  b.set_fractional_tokens_for_test(2.75f);
  b.settle_fractional_tokens();  // full: nothing added, the fraction stays
  EXPECT_EQ(b.available_permits(), 500u);
  EXPECT_FLOAT_EQ(b.fractional_tokens(), 0.75f);
  // A non-finite fraction is reset to zero rather than converted.
  b.set_fractional_tokens_for_test(std::numeric_limits<float>::infinity());
  b.settle_fractional_tokens();
  EXPECT_EQ(b.fractional_tokens(), 0.0f);

  // The bucket refills 0.5 tokens per second of clock time: the four seconds from t0 to t4 credit
  // 2 tokens, so 480 + 2 - 5 = 477.
  TokenBucket r = TokenBucket::with_settings({.refill_rate = 0.5f});
  StaticTimeSource t0(SystemTime{} + 1000s);
  auto first = r.acquire(ErrorKind::TransientError, t0);  // credit capped at capacity: none fits
  EXPECT_EQ(r.available_permits(), 490u);
  auto p = r.acquire(ErrorKind::TransientError, t0);  // same second: no credit
  EXPECT_EQ(r.available_permits(), 480u);
  StaticTimeSource t4(SystemTime{} + 1004s);
  r.acquire(ErrorKind::ThrottlingError, t4)->forget();  // +2 tokens, then -5
  EXPECT_EQ(r.available_permits(), 477u);
}

TEST(TokenBucketProvider, DefaultPartitionsShareOneBucketPerName) {
  auto provider_a = std::make_shared<TokenBucketProvider>(RetryPartition("shared-name"));
  auto provider_b = std::make_shared<TokenBucketProvider>(RetryPartition("shared-name"));
  // Both providers use the same partition name, so they hand out one bucket, and a charge made
  // through a shows up in b.
  auto components = RuntimeComponents::for_test(RuntimeComponentsBuilder("t"));
  auto bucket_of = [&](TokenBucketProvider& p, RetryPartition partition) {
    ConfigBag bag;
    Layer l("defaults");
    l.store_put(std::move(partition));
    bag.push_layer(std::move(l));
    InterceptorContext ctx(TypeErasedBox::make(0));
    // modify_before_retry_loop stores the partition's bucket in the bag, and bucket_of returns it.
    EXPECT_TRUE(p.modify_before_retry_loop(ctx, components, bag));
    return *bag.load<TokenBucket>();
  };
  TokenBucket a = bucket_of(*provider_a, RetryPartition("shared-name"));
  TokenBucket b = bucket_of(*provider_b, RetryPartition("shared-name"));
  EXPECT_TRUE(debug_string(*provider_a)
                  .find("token_bucket: OnceCell { value: Some(TokenBucket { semaphore: ") !=
              std::string::npos)
      << debug_string(*provider_a);
  StaticTimeSource now(SystemTime{});
  a.acquire(ErrorKind::ServerError, now)->forget();
  // One server-error charge of 5 through a leaves b at 495.
  EXPECT_EQ(b.available_permits(), 495u);
  TokenBucket custom_bucket;
  // A custom partition brings its own bucket, so the charge lands in custom_bucket while a stays
  // at 495.
  TokenBucket c = bucket_of(
      *provider_a, RetryPartition::custom("shared-name", custom_bucket, ClientRateLimiter(0)));
  c.acquire(ErrorKind::ServerError, now)->forget();
  EXPECT_EQ(custom_bucket.available_permits(), 495u);
  EXPECT_EQ(a.available_permits(), 495u);
}

TEST(HttpStatusCodeClassifier, RetriesTheFourServerStatuses) {
  HttpStatusCodeClassifier c;
  InterceptorContext none(TypeErasedBox::make(0));
  // A context without a response gives no action.
  EXPECT_EQ(c.classify_retry(none), RetryAction::no_action_indicated());
  for (std::uint16_t code : {500, 502, 503, 504, 501, 429, 200}) {
    InterceptorContext ctx(TypeErasedBox::make(0));
    ctx.set_response(Response(*StatusCode::try_from(code), SdkBody::empty()));
    // Only 500, 502, 503 and 504 count as transient; 501, 429 and 200 give no action.
    bool retry = code == 500 || code == 502 || code == 503 || code == 504;
    EXPECT_EQ(c.classify_retry(ctx),
              retry ? RetryAction::transient_error() : RetryAction::no_action_indicated())
        << code;
  }
  EXPECT_EQ(c.name(), "HTTP Status Code");
  EXPECT_EQ(c.priority().value(), 0);
}

}  // namespace
}  // namespace forgel

// The retry token bucket's accounting at the edges the HTTP client's retries meet.
#include "sdk/forgel-runtime/retry/token_bucket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"

namespace forgel {
namespace {

using namespace std::chrono_literals;

// Defaults as printed are 500 permits, a cost of 10 for timeout retries and 5 for other and
// throttling retries, no success reward and no refill.
TEST(RetryTokenBucket, DebugForms) {
  const std::string bucket =
      "TokenBucket { semaphore: Semaphore { permits: 500 }, max_permits: 500, "
      "timeout_retry_cost: 10, retry_cost: 5, throttling_retry_cost: 5, success_reward: 0.0, "
      "fractional_tokens: AtomicF32 { value: 0.0 }, refill_rate: 0.0, last_refill_time_secs: "
      "AtomicU32 { value: 0 } }";
  EXPECT_EQ(debug_string(TokenBucket()), bucket);
  EXPECT_EQ(debug_string(RetryPartition("vaultra-r")),
            R"(RetryPartition { inner: Default("vaultra-r") })");
  EXPECT_EQ(debug_string(RetryPartition("p"), true),
            "RetryPartition {\n    inner: Default(\n        \"p\",\n    ),\n}");
  // The provider's bucket is a once cell until the first operation fills it.
  EXPECT_EQ(debug_string(TokenBucketProvider(RetryPartition("p"))),
            R"(TokenBucketProvider { default_partition: RetryPartition { inner: Default("p") }, )"
            "token_bucket: OnceCell { value: None } }");
  EXPECT_TRUE(debug_string(TokenBucket(), true)
                  .starts_with("TokenBucket {\n    semaphore: Semaphore {\n        permits: 500,\n"
                               "    },\n"));
}

TEST(RetryTokenBucket, QuotaLimitsAndAllOrNothingTakes) {
  StaticTimeSource now(SystemTime{} + 1000s);
  TokenBucket transient;
  std::vector<TokenBucketPermit> held;
  // Fifty acquires drain the 500 permits, ten each. Forgetting each permit keeps its tokens spent,
  // so the 51st acquire fails.
  for (int i = 0; i < 50; ++i) {
    auto p = transient.acquire(ErrorKind::TransientError, now);
    ASSERT_TRUE(p) << i;
    p->forget();
  }
  EXPECT_FALSE(transient.acquire(ErrorKind::TransientError, now));

  // With 4 permits left, a server error retry costing 5 fails and takes nothing, leaving all 4.
  TokenBucket four;
  four.try_take_for_test(496)->forget();
  EXPECT_FALSE(four.acquire(ErrorKind::ServerError, now));
  EXPECT_EQ(four.available_permits(), 4u);
}

TEST(RetryTokenBucket, FractionalCreditAtTheEdges) {
  StaticTimeSource now(SystemTime{} + 1000s);
  TokenBucket b;
  // Taking 2 leaves 498. Settling 3.7 credits whole tokens only up to the 500 capacity, so two are
  // added, the third is dropped and 0.7 stays as the fraction.
  b.try_take_for_test(2)->forget();
  b.set_fractional_tokens_for_test(3.7f);
  b.settle_fractional_tokens();
  EXPECT_EQ(b.available_permits(), 500u);  // two places: two tokens, the third is lost
  EXPECT_NEAR(b.fractional_tokens(), 0.7f, 1e-5);

  std::vector<std::string> errors;
  // The sink captures error records and is restored before the assertions, so a failing check does
  // not leave it installed.
  auto previous = log::set_sink([&](const log::Record& r) {
    if (r.level == log::Level::Error) errors.push_back(r.message);
  });
  // A NaN fraction does not stop the acquire. It is reset to 0 and reported in exactly one error
  // record.
  b.set_fractional_tokens_for_test(std::numeric_limits<float>::quiet_NaN());
  auto p = b.acquire(ErrorKind::ServerError, now);
  log::set_sink(std::move(previous));
  EXPECT_TRUE(p.has_value());
  EXPECT_EQ(b.fractional_tokens(), 0.0f);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], " Fractional tokens corrupted to: NaN, resetting to 0.0");

  // A first refill measures from 0: the credit is capped at the capacity.
  TokenBucket r = TokenBucket::with_settings({.refill_rate = 1.0f});
  // 400 remain after the take. 1000s at rate 1 would add 1000, so the bucket refills to 500, and
  // the cost of 5 then leaves 495.
  r.try_take_for_test(100)->forget();
  r.acquire(ErrorKind::ServerError, now)->forget();
  EXPECT_EQ(r.available_permits(), 495u);
}

// The builder's unset values and the two buckets partitions get.
TEST(RetryTokenBucket, BuilderDefaults) {
  // Each row lists the capacity and the three costs. The builder fills unset costs with the
  // defaults, and v2_1 raises the timeout and retry costs to 14.
  struct Row {
    TokenBucket bucket;
    std::size_t max;
    std::uint32_t timeout, retry, throttling;
  };
  const Row rows[] = {
      {TokenBucket(), 500, 10, 5, 5},
      {TokenBucketBuilder().build(), 500, 10, 5, 5},
      {TokenBucketBuilder().capacity(7).retry_cost(2).build(), 7, 10, 2, 5},
      {TokenBucket::v2_1(), 500, 14, 14, 5},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.bucket.max_permits(), r.max);
    EXPECT_EQ(r.bucket.available_permits(), r.max);
    EXPECT_EQ(r.bucket.timeout_retry_cost(), r.timeout);
    EXPECT_EQ(r.bucket.retry_cost(), r.retry);
    EXPECT_EQ(r.bucket.throttling_retry_cost(), r.throttling);
    EXPECT_EQ(r.bucket.success_reward(), 0.0f);
    EXPECT_EQ(r.bucket.refill_rate(), 0.0f);
  }
}

}  // namespace
}  // namespace forgel

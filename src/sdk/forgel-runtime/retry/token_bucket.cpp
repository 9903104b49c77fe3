/*
 * Keeps the partition's retry quota. Whole tokens live in an async semaphore whose permits a retry
 * takes. Fractional credit, from success rewards and time-based refill, builds up in an atomic
 * float and is moved into the semaphore each time a retry asks for tokens. The semaphore, the
 * fraction and the last refill second are held by shared pointers created in the constructor.
 * acquire refills, settles the fraction and then charges a cost chosen by error kind.
 */
#include "sdk/forgel-runtime/retry/token_bucket.h"

#include <algorithm>
#include <cmath>

#include "sdk/forgel-runtime-api/log.h"

namespace forgel {

// The semaphore starts full at the capacity. A zero success reward and a zero refill rate turn off
// the fractional paths.
TokenBucket::TokenBucket(const TokenBucketSettings& s)
    : semaphore_(std::make_shared<async::AsyncSemaphore>(s.capacity.value_or(kDefaultCapacity))),
      max_permits_(s.capacity.value_or(kDefaultCapacity)),
      timeout_retry_cost_(s.timeout_retry_cost.value_or(kDefaultTimeoutRetryCost)),
      retry_cost_(s.retry_cost.value_or(kDefaultRetryCost)),
      throttling_retry_cost_(s.throttling_retry_cost.value_or(kDefaultThrottlingRetryCost)),
      success_reward_(s.success_reward.value_or(0.0f)),
      fractional_(std::make_shared<std::atomic<float>>(0.0f)),
      refill_rate_(s.refill_rate.value_or(0.0f)),
      last_refill_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

// Retry and timeout retries cost 14 and throttled retries cost 5; capacity, reward and refill keep
// their defaults.
TokenBucket TokenBucket::v2_1() {
  TokenBucketSettings s;
  s.retry_cost = 14;
  s.throttling_retry_cost = 5;
  s.timeout_retry_cost = 14;
  return TokenBucket(s);
}

void TokenBucket::add_fractional(float reward) const {
  float current = fractional_->load(std::memory_order_relaxed);
  float max = static_cast<float>(max_permits_);
  // The fraction is capped at the capacity, e.g. max 500, current 499.5 and reward 1 give 500; at
  // or above the cap, nothing is added.
  if (current < max) fractional_->store(std::min(current + reward, max), std::memory_order_relaxed);
}

void TokenBucket::add_one_token_if_not_full() const {
  // One whole permit is added, and only while the semaphore is below capacity.
  if (semaphore_->available_permits() < max_permits_) semaphore_->add_permits(1);
}

void TokenBucket::settle_fractional_tokens() const {
  float f = fractional_->load(std::memory_order_relaxed);
  // A NaN or infinite fraction is reset to 0 and nothing is settled this time.
  if (!std::isfinite(f)) {
    log::emit(log::Level::Error, "nimbra_forgel_runtime::client::retries::token_bucket",
              " Fractional tokens corrupted to: " + display_f64(f) + ", resetting to 0.0");
    fractional_->store(0.0f, std::memory_order_relaxed);
    return;
  }
  float whole = std::floor(f);
  // Less than one whole token stays in the fraction.
  if (whole < 1.0f) return;
  std::size_t available = semaphore_->available_permits();
  // The whole part is removed from the fraction even when little or nothing fits, e.g. f 3.75 with
  // 498 of 500 available adds 2 tokens and leaves 0.75.
  if (available < max_permits_) {
    // A float past the integer range saturates instead of wrapping.
    const std::size_t n =
        whole >= 18446744073709551616.0f ? SIZE_MAX : static_cast<std::size_t>(whole);
    semaphore_->add_permits(std::min(n, max_permits_ - available));
  }
  fractional_->store(f - whole, std::memory_order_relaxed);
}

std::optional<TokenBucketPermit> TokenBucket::acquire(ErrorKind kind,
                                                      const TimeSource& time_source) const {
  if (refill_rate_ > 0.0f) {
    auto since = time_source.now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Whole seconds since the epoch, cut to 32 bits.
    std::uint32_t now = secs < 0 ? 0 : static_cast<std::uint32_t>(secs);
    std::uint32_t last = last_refill_->load();
    // The compare-exchange lets only one caller per second apply the refill, e.g. rate 0.5, last
    // 100, now 104 and current 1 give 3.
    if (last != now && last_refill_->compare_exchange_strong(last, now)) {
      float max = static_cast<float>(max_permits_);
      float current = fractional_->load(std::memory_order_relaxed);
      if (current < max) {
        // If the clock went backwards, the timestamp still moves but no refill is added.
        float elapsed = now > last ? static_cast<float>(now - last) : 0.0f;
        fractional_->store(std::min(refill_rate_ * elapsed + current, max),
                           std::memory_order_relaxed);
      }
    }
  }
  settle_fractional_tokens();
  std::uint32_t cost = 0;
  // Transient errors are charged the timeout cost, and server and client errors the plain retry
  // cost.
  switch (kind) {
    case ErrorKind::TransientError:
      cost = timeout_retry_cost_;
      break;
    case ErrorKind::ThrottlingError:
      cost = throttling_retry_cost_;
      break;
    case ErrorKind::ServerError:
    case ErrorKind::ClientError:
      cost = retry_cost_;
      break;
  }
  auto permit = semaphore_->try_acquire(cost);
  // A zero cost yields a permit whatever try_acquire returned; a nonzero cost with no permit
  // yields none.
  if (cost != 0 && !permit) return std::nullopt;
  return TokenBucketPermit(std::move(permit));
}

// Takes n whole tokens directly, with no refill or settling.
std::optional<TokenBucketPermit> TokenBucket::try_take_for_test(std::size_t n) const {
  auto permit = semaphore_->try_acquire(n);
  if (!permit) return std::nullopt;
  return TokenBucketPermit(std::move(permit));
}

void debug_fmt(DebugFormatter& f, const TokenBucket& b) {
  // The shared cells print through the formatter, so the alternate form breaks them too.
  DebugStruct(f, "TokenBucket")
      .field_erased("semaphore", &b,
                    [](const void* p, DebugFormatter& f) {
                      // The semaphore prints only as its count of available permits.
                      DebugStruct(f, "Semaphore")
                          .field("permits", static_cast<const TokenBucket*>(p)->available_permits())
                          .finish();
                    })
      .field("max_permits", b.max_permits())
      .field("timeout_retry_cost", b.timeout_retry_cost())
      .field("retry_cost", b.retry_cost())
      .field("throttling_retry_cost", b.throttling_retry_cost())
      .field("success_reward", b.success_reward())
      .field_erased("fractional_tokens", &b,
                    [](const void* p, DebugFormatter& f) {
                      DebugStruct(f, "AtomicF32")
                          .field("value", static_cast<const TokenBucket*>(p)->fractional_tokens())
                          .finish();
                    })
      .field("refill_rate", b.refill_rate())
      .field_erased("last_refill_time_secs", &b,
                    [](const void* p, DebugFormatter& f) {
                      DebugStruct(f, "AtomicU32")
                          .field("value",
                                 static_cast<const TokenBucket*>(p)->last_refill_time_secs())
                          .finish();
                    })
      .finish();
}

}  // namespace forgel

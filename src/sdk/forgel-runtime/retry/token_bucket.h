// The retry quota of one retry partition: whole tokens in a shared semaphore, fractional credit
// from successes and from time-based refill.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/semaphore.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel {

// Tokens taken for one retry. Dropping the permit gives them back; forget() keeps them taken.
class TokenBucketPermit {
 public:
  explicit TokenBucketPermit(async::SemaphorePermit p) : permit_(std::move(p)) {}
  std::size_t tokens() const { return permit_.count(); }
  void forget() { permit_.forget(); }
  void release() { permit_.release(); }

 private:
  async::SemaphorePermit permit_;
};

struct TokenBucketSettings {
  std::optional<std::size_t> capacity;
  std::optional<std::uint32_t> retry_cost;
  std::optional<std::uint32_t> throttling_retry_cost;
  std::optional<std::uint32_t> timeout_retry_cost;
  std::optional<float> success_reward;
  std::optional<float> refill_rate;
};

class TokenBucket {
 public:
  static constexpr std::size_t kDefaultCapacity = 500;
  static constexpr std::uint32_t kDefaultTimeoutRetryCost = 10;
  static constexpr std::uint32_t kDefaultRetryCost = 5;
  static constexpr std::uint32_t kDefaultThrottlingRetryCost = 5;

  TokenBucket() : TokenBucket(TokenBucketSettings{}) {}
  static TokenBucket with_settings(const TokenBucketSettings& s) { return TokenBucket(s); }
  // The bucket of retry-mode version 2.1: retries after server, client and transient errors
  // cost 14.
  static TokenBucket v2_1();

  // Takes the retry cost of `kind` when the bucket holds enough, after the time-based refill and
  // the conversion of fractional credit into whole tokens.
  std::optional<TokenBucketPermit> acquire(ErrorKind kind, const TimeSource& time_source) const;
  // Moves whole tokens of the fractional credit into the semaphore, never beyond max_permits;
  // whole tokens that do not fit are dropped.
  void settle_fractional_tokens() const;
  // Adds `reward` to the fractional credit, never beyond max_permits.
  void add_fractional(float reward) const;
  // Adds one whole token when below max_permits.
  void add_one_token_if_not_full() const;

  std::size_t available_permits() const { return semaphore_->available_permits(); }
  std::size_t max_permits() const { return max_permits_; }
  std::uint32_t timeout_retry_cost() const { return timeout_retry_cost_; }
  std::uint32_t retry_cost() const { return retry_cost_; }
  std::uint32_t throttling_retry_cost() const { return throttling_retry_cost_; }
  float success_reward() const { return success_reward_; }
  float refill_rate() const { return refill_rate_; }
  float fractional_tokens() const { return fractional_->load(std::memory_order_relaxed); }
  std::uint32_t last_refill_time_secs() const { return last_refill_->load(); }
  // For tests of the credit arithmetic.
  void set_fractional_tokens_for_test(float v) const { fractional_->store(v); }
  void add_tokens_for_test(std::size_t n) const { semaphore_->add_permits(n); }
  std::optional<TokenBucketPermit> try_take_for_test(std::size_t n) const;

 private:
  explicit TokenBucket(const TokenBucketSettings& s);

  std::shared_ptr<async::AsyncSemaphore> semaphore_;
  std::size_t max_permits_;
  std::uint32_t timeout_retry_cost_;
  std::uint32_t retry_cost_;
  std::uint32_t throttling_retry_cost_;
  float success_reward_;
  std::shared_ptr<std::atomic<float>> fractional_;
  float refill_rate_;
  std::shared_ptr<std::atomic<std::uint32_t>> last_refill_;
};

void debug_fmt(DebugFormatter& f, const TokenBucket& b);

// Builds a bucket; every value left unset takes the default bucket's.
class TokenBucketBuilder {
 public:
  TokenBucketBuilder& capacity(std::size_t v) {
    s_.capacity = v;
    return *this;
  }
  TokenBucketBuilder& retry_cost(std::uint32_t v) {
    s_.retry_cost = v;
    return *this;
  }
  TokenBucketBuilder& throttling_retry_cost(std::uint32_t v) {
    s_.throttling_retry_cost = v;
    return *this;
  }
  TokenBucketBuilder& timeout_retry_cost(std::uint32_t v) {
    s_.timeout_retry_cost = v;
    return *this;
  }
  TokenBucketBuilder& success_reward(float v) {
    s_.success_reward = v;
    return *this;
  }
  TokenBucketBuilder& refill_rate(float v) {
    s_.refill_rate = v;
    return *this;
  }
  TokenBucket build() const { return TokenBucket::with_settings(s_); }

 private:
  TokenBucketSettings s_;
};

}  // namespace forgel

// Retry partitions: the name under which operations share one token bucket and one client rate
// limiter, the process-wide maps that hold them, and the interceptor that puts the partition's
// bucket into every operation's configuration bag.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/forgel-runtime/retry/client_rate_limiter.h"
#include "sdk/forgel-runtime/retry/token_bucket.h"
#include "sdk/forgel-types/debug.h"

namespace forgel {

class RetryPartition {
 public:
  // A Default partition: buckets and limiters shared by name across the process.
  explicit RetryPartition(std::string name) : name_(std::move(name)) {}
  // A Custom partition with its own bucket and limiter.
  static RetryPartition custom(std::string name, TokenBucket bucket, ClientRateLimiter limiter);

  const std::string& name() const { return name_; }
  bool is_custom() const { return custom_ != nullptr; }
  const TokenBucket* token_bucket() const { return custom_ ? &custom_->first : nullptr; }
  const ClientRateLimiter* client_rate_limiter() const {
    return custom_ ? &custom_->second : nullptr;
  }

  // Same kind and same name (the bucket and limiter of a Custom partition are not compared).
  friend bool operator==(const RetryPartition& a, const RetryPartition& b) {
    return a.is_custom() == b.is_custom() && a.name_ == b.name_;
  }
  friend bool operator<(const RetryPartition& a, const RetryPartition& b) {
    if (a.is_custom() != b.is_custom()) return !a.is_custom();
    return a.name_ < b.name_;
  }

 private:
  std::string name_;
  std::shared_ptr<const std::pair<TokenBucket, ClientRateLimiter>> custom_;
};

void debug_fmt(DebugFormatter& f, const RetryPartition& p);

// A process-wide map from partition to a shared value, created on first use. The initializer
// runs under the map's mutex, at most once per partition.
template <class V>
class StaticPartitionMap {
 public:
  V get_or_init(const RetryPartition& partition, const std::function<V()>& init) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(partition);
    if (it == map_.end()) it = map_.emplace(partition, init()).first;
    return it->second;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  std::mutex mutex_;
  std::map<RetryPartition, V> map_;
};

StaticPartitionMap<TokenBucket>& token_bucket_partitions();
StaticPartitionMap<ClientRateLimiter>& client_rate_limiter_partitions();

// Before the retry loop, puts the token bucket of the operation's partition into the bag (in a
// layer named "token_bucket_partition").
class TokenBucketProvider final : public Interceptor {
 public:
  explicit TokenBucketProvider(RetryPartition default_partition)
      : default_partition_(std::move(default_partition)), state_(std::make_shared<State>()) {}

  std::string_view name() const override { return "TokenBucketProvider"; }
  std::uint32_t implemented_hooks() const override { return hook_bit(Hook::ModifyBeforeRetryLoop); }
  void fmt_debug(DebugFormatter& f) const override;
  HookResult modify_before_retry_loop(InterceptorContext& ctx, const RuntimeComponents& components,
                                      ConfigBag& config) override;

 private:
  // The bucket is filled once, on first need; `filled` lets the debug form read it without
  // racing the fill.
  struct State {
    std::once_flag once;
    std::optional<TokenBucket> bucket;
    std::atomic<bool> filled{false};
  };
  RetryPartition default_partition_;
  std::shared_ptr<State> state_;
};

}  // namespace forgel

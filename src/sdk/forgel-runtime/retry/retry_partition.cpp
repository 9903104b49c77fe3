/*
 * Builds custom retry partitions, prints partitions and the token bucket provider in debug form,
 * and holds the two process-wide partition maps. Before each operation's retry loop, the provider
 * picks the partition's token bucket and pushes it into the config bag. A custom partition brings
 * its own bucket. The provider's default partition is looked up in the shared map once per
 * provider, through a once flag, and then cached in shared state. Any other named partition goes
 * through the map on every call. The map initializer picks the v2.1 bucket when the loaded retry
 * spec asks for it.
 */
#include "sdk/forgel-runtime/retry/retry_partition.h"

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/retry_config.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

RetryPartition RetryPartition::custom(std::string name, TokenBucket bucket,
                                      ClientRateLimiter limiter) {
  RetryPartition p(std::move(name));
  // The pair sits behind a shared pointer to const, so copies of this partition point at one
  // bucket and one limiter; is_custom only tests whether this pointer is set.
  p.custom_ = std::make_shared<const std::pair<TokenBucket, ClientRateLimiter>>(std::move(bucket),
                                                                                std::move(limiter));
  return p;
}

void debug_fmt(DebugFormatter& f, const RetryPartition& p) {
  DebugStruct(f, "RetryPartition")
      .field_erased("inner", &p,
                    [](const void* v, DebugFormatter& f) {
                      const auto& p = *static_cast<const RetryPartition*>(v);
                      if (p.is_custom()) {
                        DebugStruct(f, "Custom")
                            .field("name", p.name())
                            .field("token_bucket", *p.token_bucket())
                            .field("client_rate_limiter", *p.client_rate_limiter())
                            .finish();
                      } else {
                        DebugTuple(f, "Default").field(p.name()).finish();
                      }
                    })
      .finish();
}

StaticPartitionMap<TokenBucket>& token_bucket_partitions() {
  // A function-local static is built on first call, and that initialization is thread-safe in C++,
  // so every caller in the process gets the same map.
  static StaticPartitionMap<TokenBucket> map;
  return map;
}

StaticPartitionMap<ClientRateLimiter>& client_rate_limiter_partitions() {
  static StaticPartitionMap<ClientRateLimiter> map;
  return map;
}

void TokenBucketProvider::fmt_debug(DebugFormatter& f) const {
  // The lazily filled bucket prints as the once cell it is: OnceCell { value: None } until the
  // first operation fills it.
  const std::optional<TokenBucket>* bucket =
      state_->filled.load(std::memory_order_acquire) ? &state_->bucket : nullptr;
  DebugStruct(f, "TokenBucketProvider")
      .field("default_partition", default_partition_)
      .field_erased("token_bucket", bucket,
                    [](const void* p, DebugFormatter& f) {
                      const auto* b = static_cast<const std::optional<TokenBucket>*>(p);
                      DebugStruct s(f, "OnceCell");
                      // A null pointer means the once cell has not been filled yet, and it prints
                      // as an empty value.
                      if (b != nullptr) {
                        s.field("value", *b);
                      } else {
                        s.field("value", std::optional<TokenBucket>());
                      }
                      s.finish();
                    })
      .finish();
}

HookResult TokenBucketProvider::modify_before_retry_loop(InterceptorContext&,
                                                         const RuntimeComponents&,
                                                         ConfigBag& config) {
  const RetryPartition* partition = config.load<RetryPartition>();
  // The partition must already be in the bag; there is no fallback.
  if (partition == nullptr) invariant_failed("set in default config");
  // Runs only when the map has no entry yet for the partition, under the map's mutex, and reads
  // the retry config current at that moment: v2.1 gives costs 14/5/14, otherwise default settings.
  auto init = [&config]() -> TokenBucket {
    const RetryConfig* rc = config.load<RetryConfig>();
    if (rc && rc->retry_spec && rc->retry_spec->version == RetrySpecVersion::V2_1) {
      return TokenBucket::v2_1();
    }
    return TokenBucket();
  };
  TokenBucket bucket;
  if (partition->is_custom()) {
    bucket = *partition->token_bucket();
  } else if (partition->name() == default_partition_.name()) {
    // The first operation fills the cache; later ones skip the map lock. filled is stored with
    // release after the bucket is written, so fmt_debug's acquire load only sees a complete
    // bucket.
    std::call_once(state_->once, [&] {
      state_->bucket = token_bucket_partitions().get_or_init(default_partition_, init);
      state_->filled.store(true, std::memory_order_release);
    });
    bucket = *state_->bucket;
  } else {
    bucket = token_bucket_partitions().get_or_init(*partition, init);
  }
  // Checking the level first avoids building the debug string when trace logging is off.
  if (log::enabled(log::Level::Trace)) {
    log::emit(log::Level::Trace, "nimbra_forgel_runtime::client::retries::token_bucket",
              "token bucket for " + debug_string(*partition) + " added to config bag");
  }
  // The new layer goes on top of the bag, so later loads of TokenBucket in this operation find
  // this bucket.
  Layer layer("token_bucket_partition");
  layer.store_put(std::move(bucket));
  config.push_layer(std::move(layer));
  return {};
}

}  // namespace forgel

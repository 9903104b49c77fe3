// The SDK's retry strategy: classifier verdict, attempt limit, adaptive rate limiter, exponential
// back-off with jitter (or the server's requested delay) and the partition's retry quota.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/retry/client_rate_limiter.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "sdk/forgel-runtime/retry/token_bucket.h"

namespace forgel {

class StandardRetryStrategy final : public RetryStrategy {
 public:
  // A source of uniform numbers in [0, 1) for the back-off jitter.
  using JitterSource = std::function<double()>;

  // Jitter from a per-thread pseudo-random generator.
  StandardRetryStrategy();
  explicit StandardRetryStrategy(JitterSource jitter);
  ~StandardRetryStrategy() override;

  void fmt_debug(DebugFormatter& f) const override;
  std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
      const RuntimeComponents& components, const ConfigBag& config) const override;
  std::expected<AttemptDecision, BoxError> should_attempt_retry(
      const InterceptorContext& ctx, const RuntimeComponents& components,
      const ConfigBag& config) const override;

  // Tokens held by the permit of the most recent granted retry (0 when none).
  std::size_t held_permit_tokens() const;

 private:
  JitterSource jitter_;
  mutable std::mutex mutex_;
  mutable std::optional<TokenBucketPermit> retry_permit_;
};

// The partition's client rate limiter in adaptive mode when the components have a time source.
std::optional<ClientRateLimiter> find_client_rate_limiter(const RuntimeComponents& components,
                                                          const ConfigBag& config);

// A uniform number in [0, 1) from a per-thread generator.
double thread_local_uniform();

// Marks responses with the statuses 500, 502, 503 and 504 as transient failures.
class HttpStatusCodeClassifier final : public RetryClassifier {
 public:
  HttpStatusCodeClassifier() : codes_{500, 502, 503, 504} {}
  explicit HttpStatusCodeClassifier(std::vector<std::uint16_t> codes) : codes_(std::move(codes)) {}
  void fmt_debug(DebugFormatter& f) const override;
  RetryAction classify_retry(const InterceptorContext& ctx) const override;
  std::string_view name() const override { return "HTTP Status Code"; }
  RetryClassifierPriority priority() const override {
    return RetryClassifierPriority::http_status_code_classifier();
  }

 private:
  std::vector<std::uint16_t> codes_;
};

}  // namespace forgel

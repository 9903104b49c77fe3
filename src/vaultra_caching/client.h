#pragma once

// The caching secret client: reads are answered from the in-memory store while the entry is
// fresh; an expired entry is checked against the service (DescribeSecret) before it is fetched
// again; every service call can move once to a failover region on a transient failure; with
// ignore_transient_errors a transient failure keeps serving the cached value. refresh_batch
// loads one BatchGetSecretValue page into the store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/rw_lock.h"
#include "sdk/sdk-vaultra/client.h"
#include "vaultra_caching/store.h"

namespace nimbra::caching {

using OperationName = std::string_view;

// The transient-failure rule shared by failover, the ignore-transient fallback and batch loads.
template <class E>
bool is_transient(const forgel::instances::OperationCallError<E>& error) {
  using Err = forgel::instances::OperationCallError<E>;
  if (error.template as<typename Err::ConstructionFailure>()) return false;
  if (error.template as<typename Err::TimeoutError>()) return true;
  if (const auto* d = error.template as<typename Err::DispatchFailure>()) {
    return d->source.is_timeout() || d->source.is_io();
  }
  if (error.template as<typename Err::ResponseError>()) return true;
  if (const auto* s = error.template as<typename Err::ServiceError>()) {
    const auto status = s->raw.status.as_u16();
    if (status >= 500 && status <= 599) return true;
    const auto& code = s->source.code();
    return code && *code == "ThrottlingException";
  }
  return false;
}

class VaultraCachingClient {
 public:
  VaultraCachingClient(vaultra::Client client, std::uint64_t max_size, std::chrono::nanoseconds ttl,
                       bool ignore_transient_errors, MonotonicNow now = steady_now());
  static std::expected<VaultraCachingClient, CacheError> create(vaultra::Client client,
                                                                std::uint64_t max_size,
                                                                std::chrono::nanoseconds ttl,
                                                                bool ignore_transient_errors);

  // Set once, before the client is shared.
  void set_failover_timeout(std::optional<std::chrono::nanoseconds> t) { failover_timeout_ = t; }
  const std::optional<std::chrono::nanoseconds>& failover_timeout() const {
    return failover_timeout_;
  }
  const vaultra::Client& client() const { return client_; }
  // The configured region of the service client, if any.
  std::optional<std::string> region() const;

  // The cached value or the failure: a CacheError, or the OperationCallError of DescribeSecret
  // or GetSecretValue (recognisable by type).
  base::Awaitable<std::expected<CachedHandle, base::BoxError>> get_secret_value(
      std::string secret_id, std::optional<std::string> version_id,
      std::optional<std::string> version_stage, bool refresh_now,
      std::optional<std::string> failover_region) const;

  // The fresh cached value of the key, looked up without waiting: nothing on a miss, on an
  // expired entry, or while a write holds the store (get_secret_value then decides).
  std::optional<CachedHandle> cached_fresh(std::string_view secret_id,
                                           std::optional<std::string_view> version_id,
                                           std::optional<std::string_view> version_stage) const;

  // One BatchGetSecretValue page into the store; the answer back unchanged. With
  // ignore_transient_errors a transient failure gives success without output.
  base::Awaitable<std::expected<std::optional<vaultra::BatchGetSecretValueOutput>, base::BoxError>>
  refresh_batch(std::optional<std::vector<std::string>> secret_ids,
                std::optional<std::vector<vaultra::Filter>> filters,
                std::optional<std::string> next_token,
                std::optional<std::int32_t> max_results) const;

  // Store access for tests and diagnostics (takes the lock when free).
  std::size_t cached_entries() const;

 private:
  struct Shared;
  vaultra::Client client_;
  std::shared_ptr<Shared> shared_;
  bool ignore_transient_errors_;
  std::optional<std::chrono::nanoseconds> failover_timeout_;
};

// The secret id a failover call sends: a secret-store QRN with its region replaced.
std::string failover_secret_id(std::string_view secret_id, std::string_view failover_region);

}  // namespace nimbra::caching

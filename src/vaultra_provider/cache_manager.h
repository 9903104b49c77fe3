#pragma once

// The cache manager: the default caching client, the per-role clients (created on first use,
// bounded by max_roles), and the fetch of one secret with its mapping of failures to answers.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/rw_lock.h"
#include "common/config/config.h"
#include "sdk/types/sdk_config.h"
#include "vaultra_caching/client.h"
#include "vaultra_provider/answers.h"
#include "vaultra_provider/parse.h"

namespace keystead::vaultra_agent {

using nimbra::caching::CachedHandle;
using nimbra::caching::VaultraCachingClient;
using SharedCachingClient = std::shared_ptr<const VaultraCachingClient>;

// Builds the caching client of one role (assume the role, prove the credentials, build the
// clients); the error's display text goes to the log only.
using RoleClientFactory =
    std::function<base::Awaitable<std::expected<SharedCachingClient, base::BoxError>>(
        std::string role)>;

class CacheManager {
 public:
  CacheManager(config::VaultraConfig config, nimbra::types::SdkConfig sdk_config,
               SharedCachingClient default_client, RoleClientFactory create_role);

  const config::VaultraConfig& config() const { return config_; }
  const nimbra::types::SdkConfig& sdk_config() const { return sdk_config_; }
  const SharedCachingClient& default_client() const { return default_client_; }

  base::Awaitable<std::expected<SharedCachingClient, ErrorAnswer>> get_caching_client(
      std::optional<std::string> role) const;

  // The secret (its record and ready JSON answer) or the error answer.
  base::Awaitable<std::expected<CachedHandle, ErrorAnswer>> fetch(SecretRequest request) const;

  // The answer of a request the cache holds fresh, found without waiting: the same record
  // `fetch` would return. Nothing when the request needs `fetch` (a refresh, a role without its
  // client yet, a miss, an expired entry, a lock held by a writer).
  std::optional<CachedHandle> fetch_cached(const SecretRequest& request) const;

  std::size_t role_count() const;

 private:
  std::optional<ErrorAnswer> check_role_limit(std::size_t count, const std::string& role) const;

  config::VaultraConfig config_;
  nimbra::types::SdkConfig sdk_config_;
  SharedCachingClient default_client_;
  RoleClientFactory create_role_;
  mutable async::AsyncRwLock role_lock_;
  mutable std::unordered_map<std::string, SharedCachingClient> role_clients_;
};

// The failover region of one fetch: the request's, else the per-secret map's, else the default.
std::optional<std::string> resolve_failover_region(const config::FailoverConfig& settings,
                                                   std::string_view secret_id,
                                                   const std::optional<std::string>& requested);

// The answer for a failed secret-store call (GetSecretValue or DescribeSecret); none when the
// error is not such a call's failure.
std::optional<ErrorAnswer> classify_call_error(const base::Error& error);

}  // namespace keystead::vaultra_agent

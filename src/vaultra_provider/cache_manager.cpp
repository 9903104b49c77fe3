/*
 * Serves secret requests through caching clients: the default one, or one per assumed role,
 * created on first use and kept in a map under a reader-writer lock up to a configured count. A
 * fast path reads a fresh cached value without waiting on the lock. The full path awaits the
 * client, picks a failover region, calls the client and turns a failed call into a status and a
 * JSON error body. Only failures of an SDK operation get a specific answer; any other error
 * becomes a logged 500.
 */
#include "vaultra_provider/cache_manager.h"

#include "async/coro.h"
#include "common/logging/log.h"
#include "sdk/forgel-runtime/instances/service_errors.h"
#include "sdk/forgel-runtime/orchestrator/operation_error.h"

namespace keystead::vaultra_agent {

namespace {

constexpr std::string_view kLogTarget = "nimbra_vaultra_provider::cache_manager";

using forgel::orchestrator::OperationFailure;

// True when an error on the chain from `e` down carries a service code naming a refused access
// (a role the host may not assume, say): the code decides, never the text around it.
bool access_denied_below(const forgel::Error& e) {
  // Follows each error's source in turn, so a code nested under connector wrappers still counts.
  for (const forgel::Error* link = &e; link != nullptr; link = link->source()) {
    auto code = forgel::instances::service_error_code(*link);
    if (code && code->find("AccessDenied") != std::string_view::npos) return true;
  }
  return false;
}

// Maps the failure's kind to an answer: construction failures become 500, timeouts 504, and I/O
// and response errors 502, while service errors pass the service's own code and message through.
ErrorAnswer classify(const OperationFailure& err) {
  auto answer = [](std::string_view type, std::string_view message, std::uint16_t status) {
    return ErrorAnswer{error_body(type, message), status};
  };
  switch (err.kind()) {
    case OperationFailure::Kind::ConstructionFailure:
      return internal_failure();
    case OperationFailure::Kind::TimeoutError:
      return answer("TimeoutError", "Timeout", 504);
    case OperationFailure::Kind::DispatchFailure: {
      const forgel::ConnectorError& source = *err.connector_error();
      if (source.is_timeout()) return answer("TimeoutError", "Timeout", 504);
      if (source.is_io()) return answer("ConnectionError", "Read Error", 502);
      // Only an other-kind connector error with a retry kind and an access-denied code below it
      // becomes 403, with the whole failure's debug text as its message.
      if (source.is_other() && source.retry_kind() && access_denied_below(source)) {
        std::string diag;
        base::DebugFormatter f(diag);
        err.fmt_debug(f);
        return answer("AccessDeniedException", diag, 403);
      }
      return internal_failure();
    }
    case OperationFailure::Kind::ResponseError:
      return answer("ConnectionError", "Response Error", 502);
    case OperationFailure::Kind::ServiceError:
      break;
  }
  const forgel::ErrorMetadata* meta = err.service_metadata();
  // The service's status is kept, or 500 when the failure holds none; a missing code or message
  // falls through to the log below.
  if (meta != nullptr && meta->code() && meta->message()) {
    return ErrorAnswer{error_body(*meta->code(), *meta->message()),
                       err.answer_status().value_or(500)};
  }
  // An answer the service's error form does not explain (an HTML page from a proxy, a
  // truncated body): the workload sees a plain internal failure, so the operator learns here
  // that the service, not this program, failed. The body may hold anything: never logged.
  logging::warn(kLogTarget, "Unreadable answer from the secret store to {}: HTTP status {}",
                err.operation_name(), err.answer_status().value_or(0));
  return internal_failure();
}

}  // namespace

std::optional<ErrorAnswer> classify_call_error(const base::Error& error) {
  // Any other error gives nothing; fetch then logs it and answers 500.
  if (const auto* call = dynamic_cast<const OperationFailure*>(&error)) return classify(*call);
  return std::nullopt;
}

std::optional<std::string> resolve_failover_region(const config::FailoverConfig& settings,
                                                   std::string_view secret_id,
                                                   const std::optional<std::string>& requested) {
  // Precedence: the request's own region, then the secret's entry in the map, then the default,
  // which may be absent. Example: with no requested region and secret "db" mapped to a region,
  // that region is returned.
  if (requested) return requested;
  if (auto it = settings.secret_to_region_map.find(std::string(secret_id));
      it != settings.secret_to_region_map.end()) {
    return it->second;
  }
  return settings.default_failover_region;
}

CacheManager::CacheManager(config::VaultraConfig config, nimbra::types::SdkConfig sdk_config,
                           SharedCachingClient default_client, RoleClientFactory create_role)
    : config_(std::move(config)),
      sdk_config_(std::move(sdk_config)),
      default_client_(std::move(default_client)),
      create_role_(std::move(create_role)) {}

std::size_t CacheManager::role_count() const {
  // Reports 0 rather than waiting when the read lock cannot be taken at once.
  auto g = role_lock_.try_read();
  return g ? role_clients_.size() : 0;
}

std::optional<ErrorAnswer> CacheManager::check_role_limit(std::size_t count,
                                                          const std::string& role) const {
  // There is room while the count is below the limit; a limit of 0 refuses every role.
  if (count < config_.max_roles) return std::nullopt;
  logging::error(kLogTarget,
                 "Max roles limit ({}) reached, rejecting role assumption request for {}",
                 config_.max_roles, role);
  return ErrorAnswer{
      error_body("MaxRolesExceeded",
                 fmt::format("The maximum number of assumed roles ({}) has been reached. Unable to "
                             "assume the following role to create a client: {}",
                             config_.max_roles, role)),
      400};
}

base::Awaitable<std::expected<SharedCachingClient, ErrorAnswer>> CacheManager::get_caching_client(
    std::optional<std::string> role) const {
  using Result = std::expected<SharedCachingClient, ErrorAnswer>;
  // With no role, the default client is returned without taking the lock.
  if (!role) co_return Result(default_client_);
  {
    // Tries the read lock at once and awaits it only when that fails.
    auto guard = role_lock_.try_read();
    if (!guard) guard = co_await role_lock_.read();
    if (auto it = role_clients_.find(*role); it != role_clients_.end()) {
      co_return Result(it->second);
    }
    // Checked under the read lock so that a full map refuses before a client is built for nothing.
    if (auto refused = check_role_limit(role_clients_.size(), *role)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  // Stays this error when no role factory was given.
  std::expected<SharedCachingClient, base::BoxError> created =
      std::unexpected(base::box_error("role clients are not available"));
  if (create_role_) {
    // A copy, since `role` is still needed for logging and for the map.
    std::string role_text = *role;
    created = co_await create_role_(std::move(role_text));
  }
  if (!created) {
    // The whole chain: the first display alone is often only "dispatch failure".
    logging::error(kLogTarget, "Failed to create role client for {}: {}", *role,
                   base::error_chain_text(*created.error()));
    co_return std::unexpected(ErrorAnswer{
        error_body("AccessDeniedException", "Failed to create caching client from role: " + *role),
        403});
  }
  // Another request may have created this role while this client was built without the lock: its
  // client is kept and this one is dropped, and the limit is checked again for the same reason.
  auto guard = co_await role_lock_.write();
  if (auto it = role_clients_.find(*role); it != role_clients_.end()) {
    co_return Result(it->second);
  }
  if (auto refused = check_role_limit(role_clients_.size(), *role)) {
    co_return std::unexpected(std::move(*refused));
  }
  role_clients_.emplace(*role, *created);
  const std::size_t n = role_clients_.size();
  // Released before logging, so the log call holds no lock.
  guard.unlock();
  logging::info(kLogTarget, "Created new role client ({}/{})", n, config_.max_roles);
  co_return Result(std::move(*created));
}

std::optional<CachedHandle> CacheManager::fetch_cached(const SecretRequest& request) const {
  // A forced refresh never reads the cache.
  if (request.refresh_now) return std::nullopt;
  const VaultraCachingClient* client = default_client_.get();
  // Holds the read lock through the lookup below, because `client` then points at a client owned
  // by the map; a lock that is not free at once means no cached answer.
  async::AsyncRwLock::Guard roles;
  if (request.role_qrn) {
    roles = role_lock_.try_read();
    if (!roles) return std::nullopt;
    auto it = role_clients_.find(*request.role_qrn);
    if (it == role_clients_.end()) return std::nullopt;
    client = it->second.get();
  }
  std::optional<std::string_view> version_id;
  std::optional<std::string_view> version_stage;
  if (request.version_id) version_id = *request.version_id;
  if (request.version_stage) version_stage = *request.version_stage;
  return client->cached_fresh(request.secret_id, version_id, version_stage);
}

base::Awaitable<std::expected<CachedHandle, ErrorAnswer>> CacheManager::fetch(
    SecretRequest request) const {
  using Result = std::expected<CachedHandle, ErrorAnswer>;
  std::optional<std::string> role = std::move(request.role_qrn);
  auto client = co_await get_caching_client(std::move(role));
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::optional<std::string> failover =
      resolve_failover_region(config_.failover, request.secret_id, request.failover_region);
  // A failover region naming the client's own region is dropped.
  if (failover) {
    auto region = (*client)->region();
    if (region && *region == *failover) failover.reset();
  }
  const SharedCachingClient serving = std::move(*client);
  // A copy, because `request.secret_id` is still needed for the log below.
  std::string secret_id = request.secret_id;
  auto value = co_await serving->get_secret_value(
      std::move(secret_id), std::move(request.version_id), std::move(request.version_stage),
      request.refresh_now, std::move(failover));
  if (value) co_return Result(std::move(*value));
  // A call failure gets its mapped answer; anything else is logged with the secret id and becomes
  // 500.
  if (auto answer = classify_call_error(*value.error()))
    co_return std::unexpected(std::move(*answer));
  logging::error(kLogTarget, "Internal error for {} - {}", request.secret_id,
                 value.error()->to_string());
  co_return std::unexpected(internal_failure());
}

}  // namespace keystead::vaultra_agent

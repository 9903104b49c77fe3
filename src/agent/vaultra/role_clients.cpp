/*
 * Builds the credential providers and the factory that turns a role name into a caching Vaultra
 * client. For each call, the factory resolves a primary and an optional failover region. It wraps
 * one assume-role provider per region, joined by FailoverCredentialsProvider when a failover
 * region exists. It proves the result with a caller-identity call, and only then builds the
 * Vaultra client and its caching wrapper. Any build or call failure ends the coroutine with that
 * error and no client.
 */
#include "agent/vaultra/role_clients.h"

#include "agent/vaultra/failover_credentials.h"
#include "sdk/config/default_chain.h"

#include "async/coro.h"
#include "base/env.h"
#include "sdk/sdk-ixu/client.h"

namespace keystead::vaultra_agent {

namespace {

// Reads the environment on every call, so changed variables take effect on the next load.
// SECRET_ACCESS_KEY is consulted only when NIMBRA_SECRET_ACCESS_KEY is unset. An empty id or
// secret counts as absent, and an empty session token is dropped rather than passed on.
class EnvironmentCredentials final : public nimbra::CredentialsProvider {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("EnvironmentCredentials"); }
  forgel::Awaitable<nimbra::CredentialsResult> provide_credentials() const override {
    auto id = base::env_var_opt("NIMBRA_ACCESS_KEY_ID");
    auto secret = base::env_var_opt("NIMBRA_SECRET_ACCESS_KEY");
    if (!secret) secret = base::env_var_opt("SECRET_ACCESS_KEY");
    if (!id || id->empty() || !secret || secret->empty()) {
      co_return std::unexpected(
          nimbra::CredentialsError::not_loaded(std::string("no credentials in the environment")));
    }
    auto token = base::env_var_opt("NIMBRA_SESSION_TOKEN");
    if (token && token->empty()) token.reset();
    co_return nimbra::Credentials(std::move(*id), std::move(*secret), std::move(token),
                                  std::nullopt, "Environment");
  }
};

// Assumes one role with the base configuration's credentials on every load; the identity cache
// in front of it keeps the credentials until shortly before they expire.
class AssumeRoleCredentials final : public nimbra::CredentialsProvider {
 public:
  AssumeRoleCredentials(nimbra::ixu::Client client, std::string role)
      : client_(std::move(client)), role_(std::move(role)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override {
    f.write("AssumeRoleCredentials { role_qrn: ");
    f.write_quoted(role_);
    f.write(" }");
  }
  forgel::Awaitable<nimbra::CredentialsResult> provide_credentials() const override {
    // Each load sends one AssumeRole request with the fixed session name. An SDK error is boxed
    // into a provider_error, and a reply without a credentials block is also a provider_error.
    auto b = client_.assume_role();
    b.set_role_qrn(role_);
    b.set_role_session_name(std::string(kRoleSessionName));
    auto out = co_await b.send();
    if (!out) {
      co_return std::unexpected(nimbra::CredentialsError::provider_error(
          std::make_unique<std::decay_t<decltype(out.error())>>(std::move(out.error()))));
    }
    if (!out->credentials) {
      co_return std::unexpected(nimbra::CredentialsError::provider_error(
          std::string("AssumeRole answered no credentials")));
    }
    const auto& c = *out->credentials;
    // The expiration is kept to whole seconds.
    const auto expiry = forgel::SystemTime(std::chrono::seconds(c.expiration.secs()));
    co_return nimbra::Credentials(c.access_key_id, std::string(c.secret_access_key.view()),
                                  std::string(c.session_token.view()), expiry,
                                  "AssumeRoleProvider");
  }

 private:
  nimbra::ixu::Client client_;
  std::string role_;
};

}  // namespace

nimbra::SharedCredentialsProvider environment_credentials_provider() {
  return nimbra::SharedCredentialsProvider(std::make_shared<EnvironmentCredentials>());
}

RoleClientFactory role_client_factory(const config::VaultraConfig& settings,
                                      const nimbra::types::SdkConfig& sdk_config) {
  // settings and sdk_config are captured by copy, so the returned factory does not depend on the
  // caller's objects staying alive.
  return [settings, sdk_config](std::string role)
             -> forgel::Awaitable<std::expected<SharedCachingClient, base::BoxError>> {
    using Result = std::expected<SharedCachingClient, base::BoxError>;
    // The regions: a failover region equal to the primary region name is no failover.
    std::optional<std::string> primary_name = settings.region;
    // The primary name comes from the configured region, else from the SDK config. Example: region
    // unset, SDK region us-east-1 and failover us-east-1, so the failover is dropped and a single
    // assume-role provider is built.
    if (!primary_name && sdk_config.region()) primary_name = sdk_config.region()->as_str();
    std::optional<std::string> failover = settings.failover.default_failover_region;
    if (failover && primary_name && *failover == *primary_name) failover.reset();

    // The failover side assumes the role with the file's credentials when there is a file,
    // else with a default chain resolved in the failover region.
    nimbra::types::SdkConfig failover_base = sdk_config;
    // The default chain is resolved anew on every factory call that has a failover region and no
    // credentials file.
    if (failover && !settings.credentials_file_path) {
      auto chain_builder = nimbra::config::DefaultCredentialsChain::builder();
      chain_builder.set_region(nimbra::types::Region(*failover));
      auto chain = co_await chain_builder.build();
      failover_base = sdk_config.to_builder()
                          .set_credentials_provider(nimbra::SharedCredentialsProvider(chain))
                          .build();
    }

    // The base client that assumes the role, in a given region (none: the base configuration's).
    auto assume_in = [&](std::optional<std::string> region)
        -> std::expected<nimbra::SharedCredentialsProvider, base::BoxError> {
      // Only a region equal to the failover region uses failover_base and gets its own retry
      // partition, named "ixu-" plus the region.
      const bool to_failover = failover && region && *region == *failover;
      auto base_builder = nimbra::ixu::config_from_sdk(to_failover ? failover_base : sdk_config);
      if (region) {
        base_builder.set_region(nimbra::types::Region(*region));
        if (failover && *region == *failover) base_builder.set_retry_partition("ixu-" + *region);
      }
      auto base_client = nimbra::ixu::Client::from_conf(std::move(base_builder).build());
      if (!base_client) return std::unexpected(std::move(base_client.error()));
      return nimbra::SharedCredentialsProvider(
          std::make_shared<AssumeRoleCredentials>(std::move(*base_client), role));
    };
    // Without failover, the primary side keeps the base configuration's region. With failover, it
    // uses settings.region, which may itself be unset and then also falls back to the base
    // configuration.
    auto primary = assume_in(failover ? settings.region : std::nullopt);
    if (!primary) co_return std::unexpected(std::move(primary.error()));
    nimbra::SharedCredentialsProvider provider = *primary;
    if (failover) {
      auto second = assume_in(*failover);
      if (!second) co_return std::unexpected(std::move(second.error()));
      // When neither the settings nor the SDK config name a primary region, the wrapper is told
      // "unknown".
      provider = nimbra::SharedCredentialsProvider(std::make_shared<FailoverCredentialsProvider>(
          *primary, *second, role, primary_name.value_or("unknown"), *failover,
          settings.failover.operation_timeout_ms, "AssumeRole"));
    }

    // Prove the assumed credentials.
    auto check_builder = nimbra::ixu::config_from_sdk(sdk_config);
    // The identity check goes through the final provider, so with failover it also exercises the
    // failover wrapper. A failed check rejects the role before any Vaultra client is built.
    check_builder.set_credentials_provider(provider);
    // Without a configured region, the checker and the Vaultra client both use the SDK config's
    // region.
    if (settings.region) check_builder.set_region(nimbra::types::Region(*settings.region));
    auto checker = nimbra::ixu::Client::from_conf(std::move(check_builder).build());
    if (!checker) co_return std::unexpected(std::move(checker.error()));
    auto call = checker->get_caller_identity();
    auto identity = co_await call.send();
    if (!identity) {
      co_return std::unexpected(
          std::make_unique<std::decay_t<decltype(identity.error())>>(std::move(identity.error())));
    }

    auto vb = nimbra::vaultra::config_from_sdk(sdk_config);
    vb.set_credentials_provider(provider);
    if (settings.region) vb.set_region(nimbra::types::Region(*settings.region));
    auto vclient = nimbra::vaultra::Client::from_conf(std::move(vb).build());
    if (!vclient) co_return std::unexpected(std::move(vclient.error()));
    // Cache size, entry lifetime in seconds and the transient-error setting all come from the
    // agent's settings.
    auto caching = std::make_shared<VaultraCachingClient>(
        std::move(*vclient), settings.cache.cache_size,
        std::chrono::seconds(settings.cache.ttl_seconds), settings.ignore_transient_errors);
    caching->set_failover_timeout(
        std::chrono::milliseconds(settings.failover.operation_timeout_ms));
    co_return Result(std::move(caching));
  };
}

}  // namespace keystead::vaultra_agent

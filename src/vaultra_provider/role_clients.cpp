/*
 * Builds one caching client per role. role_client_factory returns a closure that, for each role,
 * works out region settings and builds the role's credentials provider. That provider assumes the
 * role and, when a failover region is set, is wrapped in a FailoverCredentialsProvider. The
 * closure then builds the client configs, proves the credentials with a caller-identity check, and
 * only then builds the Vaultra caching client. Every step's failure returns as a BoxError, so no
 * caching client exists for credentials that failed the check.
 */
#include "vaultra_provider/role_clients.h"

#include "async/coro.h"
#include "sdk/credential-providers/default_chain.h"
#include "sdk/credential-providers/security_token.h"
#include "vaultra_provider/failover_credentials.h"

namespace keystead::vaultra_agent {

namespace {

// The assume-role provider of one role over a base configuration, in a region when given. The
// builder fails only for a configuration without a time source, which the loader always sets.
base::Awaitable<std::expected<nimbra::SharedCredentialsProvider, base::BoxError>> assume_role(
    std::string role, nimbra::types::SdkConfig base, std::optional<std::string> region) {
  // The session name is always kRoleSessionName. A region is set only when one is given; otherwise
  // the base configuration's own applies.
  auto builder = nimbra::config::AssumeRoleProvider::builder(role);
  builder.session_name(std::string(kRoleSessionName)).sdk_config(std::move(base));
  if (region) builder.region(nimbra::types::Region(*region));
  auto building = builder.build();
  auto built = co_await std::move(building);
  // Only the build error's text is kept, in a boxed error.
  if (!built) co_return std::unexpected(base::box_error(built.error().text()));
  co_return nimbra::SharedCredentialsProvider(*built);
}

}  // namespace

base::Awaitable<std::expected<nimbra::SharedCredentialsProvider, base::BoxError>>
build_role_credentials_provider(config::VaultraConfig settings, nimbra::types::SdkConfig sdk_config,
                                std::string role, RegionSettings regions) {
  // The primary side uses the primary override region, which may be unset.
  auto primary_building = assume_role(role, sdk_config, regions.primary_override);
  auto primary = co_await std::move(primary_building);
  // With no failover region, or with a primary that failed, the primary result is returned
  // unchanged, so a failover side is only built on top of a working primary.
  if (!regions.failover || !primary) co_return primary;
  const std::string failover = *regions.failover;
  // The failover side assumes the role with the file's credentials when there is a file, else
  // with a default chain resolved in the failover region.
  nimbra::types::SdkConfig failover_base = sdk_config;
  // With a credentials file, failover_base stays a plain copy of sdk_config, keeping its
  // credentials.
  if (!settings.credentials_file_path) {
    auto chain_builder = nimbra::config::DefaultCredentialsChain::builder();
    chain_builder.configure(provider_config(sdk_config));
    // The chain is configured from sdk_config but resolved in the failover region.
    chain_builder.set_region(nimbra::types::Region(failover));
    auto chain_building = chain_builder.build();
    auto chain = co_await std::move(chain_building);
    // Only the credentials provider is replaced, in a copy of sdk_config.
    failover_base = sdk_config.to_builder()
                        .set_credentials_provider(nimbra::SharedCredentialsProvider(chain))
                        .build();
  }
  auto second_building = assume_role(role, failover_base, failover);
  auto second = co_await std::move(second_building);
  // A failover side that fails to build fails the whole provider; the primary alone is not
  // returned.
  if (!second) co_return second;
  // The primary region is labelled "unknown" when it has no name. The same operation timeout is
  // also set on the caching client further down.
  co_return nimbra::SharedCredentialsProvider(std::make_shared<FailoverCredentialsProvider>(
      *primary, *second, role, regions.primary_name.value_or("unknown"), failover,
      settings.failover.operation_timeout_ms, "AssumeRole"));
}

RoleClientFactory role_client_factory(const config::VaultraConfig& settings,
                                      const nimbra::types::SdkConfig& sdk_config) {
  // settings and sdk_config are captured by value, so the closure outlives the caller's objects.
  // Each call rebuilds every client for its role.
  return
      [settings, sdk_config](
          std::string role) -> base::Awaitable<std::expected<SharedCachingClient, base::BoxError>> {
        using Result = std::expected<SharedCachingClient, base::BoxError>;
        // Region settings are worked out again on each call from the captured settings and
        // sdk_config.
        const RegionSettings regions = region_settings(settings, sdk_config);
        auto building = build_role_credentials_provider(settings, sdk_config, role, regions);
        auto provider = co_await std::move(building);
        if (!provider) co_return std::unexpected(std::move(provider.error()));
        ClientConfigs configs = build_client_configs(sdk_config, settings.region, *provider,
                                                     regions.failover.has_value());

        // Prove the assumed credentials; the Issuary client serves this check only.
        {
          // The Issuary client lives only inside this block and is dropped once the check is done.
          auto checker = nimbra::ixu::Client::from_conf(std::move(configs.ixu));
          if (!checker) co_return std::unexpected(std::move(checker.error()));
          std::optional<FailoverContext> context;
          // A failover context is passed only when a failover region is configured.
          if (regions.failover) context = FailoverContext{*regions.failover, role};
          auto checking = check_caller_identity(std::move(*checker), std::move(context));
          auto checked = co_await std::move(checking);
          // Check failures are wrapped as CallerIdentityError, unlike the other failures, which
          // pass through as they are.
          if (!checked) {
            co_return std::unexpected(
                std::make_unique<CallerIdentityError>(std::move(checked.error())));
          }
        }

        auto vclient = nimbra::vaultra::Client::from_conf(std::move(configs.vaultra));
        if (!vclient) co_return std::unexpected(std::move(vclient.error()));
        // The caching client takes the cache size, the TTL in seconds and the transient-error
        // setting from the configuration.
        auto caching = std::make_shared<VaultraCachingClient>(
            std::move(*vclient), settings.cache.cache_size,
            std::chrono::seconds(settings.cache.ttl_seconds), settings.ignore_transient_errors);
        caching->set_failover_timeout(
            std::chrono::milliseconds(settings.failover.operation_timeout_ms));
        co_return Result(std::move(caching));
      };
}

}  // namespace keystead::vaultra_agent

#include "async/coro.h"
#include "base/env.h"
#include "common/logging/log.h"
#include "sdk/config/config_loader.h"
#include "sdk/credential-providers/default_chain.h"
#include "sdk/credential-providers/environment_credentials.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/sdk-ixu/client.h"
#include "vaultra_caching/client.h"
#include "vaultra_provider/agent.h"
#include "vaultra_provider/client_settings.h"
#include "vaultra_provider/credentials_file.h"
#include "vaultra_provider/failover_credentials.h"

namespace keystead::vaultra_agent {

namespace {
constexpr std::string_view kUtilsTarget = "nimbra_vaultra_provider::utils";
}

base::Awaitable<std::expected<AgentClients, base::BoxError>> create_vaultra_client(
    const config::VaultraConfig& settings) {
  // The shared configuration: the SDK's loader with its default region and credential chains.
  auto loader = nimbra::config::ConfigLoader(forgel::BehaviorVersion::latest());
  auto loaded = co_await std::move(loader).load();
  nimbra::types::SdkConfigBuilder builder = nimbra::types::SdkConfig::builder();
  if (loaded) {
    builder = loaded->to_builder();
  } else {
    // A setting the loader refuses: the environment's keys, region and endpoint still serve.
    logging::warn(kUtilsTarget, "Could not load the shared configuration: {}",
                  loaded.error().to_string());
    builder.set_behavior_version(forgel::BehaviorVersion::latest());
    if (auto r = base::env_var_opt("NIMBRA_REGION"); r && !r->empty()) {
      builder.set_region(nimbra::types::Region(*r));
    }
    if (auto e = base::env_var_opt("NIMBRA_ENDPOINT_URL"); e && !e->empty()) {
      builder.set_endpoint_url(*e);
    }
    builder.set_credentials_provider(nimbra::SharedCredentialsProvider(
        std::make_shared<nimbra::config::EnvironmentVariableCredentialsProvider>(
            nimbra::types::Env::real())));
  }
  const std::optional<std::string> file = get_credentials_file_path(settings);
  if (file) {
    logging::info(kUtilsTarget, "Using file-based credentials from: {}", *file);
    auto executor = co_await boost::asio::this_coro::executor;
    auto creating = FileBasedCredentialsProvider::create(executor, *file);
    auto provider = co_await std::move(creating);
    builder.set_credentials_provider(nimbra::SharedCredentialsProvider(std::move(provider)));
  } else {
    logging::info(kUtilsTarget, "No credentials file found, using default SDK credential chain");
  }
  nimbra::types::SdkConfig sdk = std::move(builder).build();
  if (!sdk.http_client()) {
    // One HTTP client (one trust store, one connection pool) for every client the agent makes,
    // instead of one per client: with twenty role clients that is most of the agent's memory.
    sdk = sdk.to_builder()
              .http_client(
                  forgel::http::HttpClientBuilder().build_https(forgel::BehaviorVersion::latest()))
              .build();
  }

  auto vb = nimbra::vaultra::config_from_sdk(sdk);
  vb.push_interceptor(agent_modifier_interceptor());
  auto ib = nimbra::ixu::config_from_sdk(sdk);

  // The agent's own credentials move to the failover region when the primary looks down.
  std::optional<FailoverContext> failover_context;
  std::optional<std::string> detected_role;
  if (const auto& failover = settings.failover.default_failover_region) {
    if (!file) {
      detected_role =
          detect_default_chain_role(nimbra::types::Env::real(), nimbra::types::Fs::real());
    }
    const std::optional<std::string> primary_region =
        sdk.region() ? std::optional<std::string>(sdk.region()->as_str()) : std::nullopt;
    if (primary_region != failover && sdk.credentials_provider()) {
      // The failover side is the default chain resolved in the failover region, also when a
      // credentials file is the primary.
      auto chain_builder = nimbra::config::DefaultCredentialsChain::builder();
      chain_builder.configure(provider_config(sdk));
      chain_builder.set_region(nimbra::types::Region(*failover));
      auto chain_building = chain_builder.build();
      auto chain = co_await std::move(chain_building);
      nimbra::SharedCredentialsProvider own(std::make_shared<FailoverCredentialsProvider>(
          *sdk.credentials_provider(), nimbra::SharedCredentialsProvider(std::move(chain)),
          detected_role.value_or(""), primary_region.value_or("unknown"), *failover,
          settings.failover.operation_timeout_ms, "OwnCredentials"));
      ClientConfigs configs = build_client_configs(sdk, settings.region, own, true);
      ib = configs.ixu.to_builder();
      vb = configs.vaultra.to_builder();
      failover_context = FailoverContext{*failover, detected_role.value_or("unknown")};
    }
  }
  if (settings.region) vb.set_region(nimbra::types::Region(*settings.region));

  if (file) {
    logging::info(kUtilsTarget, "Skipping IXU credential validation for file-based credentials");
  } else if (settings.validate_credentials) {
    if (settings.region) ib.set_region(nimbra::types::Region(*settings.region));
    auto ixu = nimbra::ixu::Client::from_conf(std::move(ib).build());
    if (!ixu) co_return std::unexpected(std::move(ixu.error()));
    auto checking = check_caller_identity(std::move(*ixu), std::move(failover_context));
    auto checked = co_await std::move(checking);
    // A transient failure is forgiven without a line when the settings ask for it: the agent
    // starts, and the first secret call meets the outage (or not) on its own.
    if (!checked &&
        !(settings.ignore_transient_errors && nimbra::caching::is_transient(checked.error()))) {
      co_return std::unexpected(std::make_unique<CallerIdentityError>(std::move(checked.error())));
    }
  }
  auto client = nimbra::vaultra::Client::from_conf(std::move(vb).build());
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return AgentClients{std::move(*client), std::move(sdk)};
}

}  // namespace keystead::vaultra_agent

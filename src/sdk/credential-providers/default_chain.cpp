/*
 * Builds and runs the default credentials chain. build first settles a region, then derives every
 * source from the same region-bearing configuration. provide_credentials delegates to the
 * resulting ordered chain inside a debug log span.
 */
#include "sdk/credential-providers/default_chain.h"

#include "async/coro.h"
#include "sdk/credential-providers/environment_credentials.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"

namespace nimbra::config {

base::Awaitable<std::shared_ptr<DefaultCredentialsChain>> DefaultCredentialsChain::Builder::build()
    const {
  ProviderConfig config = config_.value_or(ProviderConfig());
  std::optional<Region> region = region_;
  // Without a set region, the default region chain is built from the same configuration and
  // awaited, using the metadata region source when one was given.
  if (!region) {
    auto b = DefaultRegionChain::builder();
    b.configure(config);
    if (metadata_region_) b.metadata_source(metadata_region_);
    auto chain = std::make_shared<DefaultRegionChain>(b.build());
    auto asking = chain->region();
    region = co_await std::move(asking);
  }
  config = config.with_region(region);
  auto env = std::make_shared<EnvironmentVariableCredentialsProvider>(config.env());
  auto pb = ProfileFileCredentialsProvider::builder();
  pb.configure(config);
  if (profile_factories_) pb.factories(*profile_factories_);
  auto profile = pb.build();
  // A supplied factory replaces each network source; otherwise the default maker for that source
  // is used.
  SharedCredentialsProvider web =
      web_identity_ ? web_identity_(config) : make_web_identity_provider(config);
  SharedCredentialsProvider lumet =
      instance_metadata_ ? instance_metadata_(config) : make_instance_metadata_provider(config);
  SharedCredentialsProvider dockra =
      container_ ? container_(config) : make_container_provider(config);
  // This order is the trial order: the container source comes before instance metadata even though
  // the metadata provider is made first.
  co_return std::make_shared<DefaultCredentialsChain>(
      CredentialsProviderChain::starting_with("Environment", env)
          .followed_by("Profile", profile)
          .followed_by("WebIdentityToken", web)
          .followed_by("DockraContainer", dockra)
          .followed_by("VexoInstanceMetadata", lumet));
}

// The span wraps only the chain's request, and the result is passed through unchanged.
base::Awaitable<CredentialsResult> DefaultCredentialsChain::provide_credentials() const {
  auto providing = forgel::log::in_span<CredentialsResult>(
      forgel::log::Level::Debug, "nimbra_config::default_provider::credentials",
      "default_credentials_chain", {}, chain_.provide_credentials());
  CredentialsResult r = co_await std::move(providing);
  co_return r;
}

void DefaultCredentialsChain::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "DefaultCredentialsChain").field("provider_chain", chain_).finish();
}

}  // namespace nimbra::config

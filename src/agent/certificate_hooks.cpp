#include "agent/certificate_hooks.h"

#include <boost/asio/awaitable.hpp>

#include "common/telemetry/identity.h"
#include "sigilon_provider/discovery/discovery.h"
#include "sigilon_provider/sgl_manager.h"

namespace keystead::agent {

sigilon::ProviderHooks certificate_provider_hooks() {
  sigilon::ProviderHooks hooks;
  // Assume-role providers reach the security-token service through these calls.
  sigilon::register_security_token_calls();
  hooks.build_services = [](std::vector<std::string> roles, config::TelemetrySettings telemetry) {
    return sigilon::build_sdk_services(std::move(roles), telemetry);
  };
  // Discovery batches go to the telemetry sender when there is one, else only to the log.
  hooks.discovery = [](sigilon::DiscoveryContext context) -> forgel::async::Future<void> {
    std::shared_ptr<const discovery::DiscoveryBatchSink> sink;
    if (context.sender) {
      sink = std::make_shared<discovery::SenderBatchSink>(*context.sender);
    } else {
      sink = std::make_shared<discovery::StubBatchSink>();
    }
    discovery::IdentityLookup lookup;
    if (context.identity) {
      lookup = [holder = context.identity] { return holder->get(); };
    } else {
      lookup = []() -> forgel::async::Future<std::optional<telemetry::HostIdentity>> {
        auto probe = telemetry::probe_identity(telemetry::IdentitySources::system());
        co_return co_await std::move(probe);
      };
    }
    discovery::DiscoverySettings settings{context.settings.targets, context.settings.timeout_secs};
    discovery::SchedulerDeps deps;
    deps.sleep = forgel::default_async_sleep().value();
    auto task = discovery::discovery_scheduler(
        std::move(settings), context.shutdown, std::move(sink),
        context.configured_certificate_count, std::move(lookup), std::move(deps));
    co_await std::move(task);
  };
  return hooks;
}

}  // namespace keystead::agent

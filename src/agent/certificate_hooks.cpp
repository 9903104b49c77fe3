#include "agent/certificate_hooks.h"

#include <boost/asio/awaitable.hpp>

#include "sigilon_discovery/discovery.h"
#include "sigilon_provider/sgl_manager.h"

namespace keystead::agent {

sigilon::ProviderHooks certificate_provider_hooks() {
  sigilon::ProviderHooks hooks;
  hooks.build_services = [](std::vector<std::string> roles, config::TelemetrySettings telemetry) {
    return sigilon::build_sdk_services(std::move(roles), telemetry);
  };
  // Discovery batches go to the telemetry sender when there is one, else only to the log.
  hooks.discovery = [](sigilon::DiscoveryContext context) {
    return discovery::run_discovery({context.settings.targets, context.settings.timeout_secs},
                                    context.shutdown, context.sender, context.identity,
                                    context.configured_certificate_count);
  };
  return hooks;
}

}  // namespace keystead::agent

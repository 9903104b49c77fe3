#include "agent/certificate_hooks.h"

#include "sigilon_provider/sgl_manager.h"

namespace keystead::agent {

sigilon::ProviderHooks certificate_provider_hooks() {
  sigilon::ProviderHooks hooks;
  // Assume-role providers reach the security-token service through these calls.
  sigilon::register_security_token_calls();
  hooks.build_services = [](std::vector<std::string> roles, config::TelemetrySettings telemetry) {
    return sigilon::build_sdk_services(std::move(roles), telemetry);
  };
  // discovery: the discovery scheduler, given the settings, the shutdown signal, the
  // configured certificate count, the telemetry sender and the host identity holder.
  return hooks;
}

}  // namespace keystead::agent

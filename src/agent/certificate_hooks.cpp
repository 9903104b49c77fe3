#include "agent/certificate_hooks.h"

namespace keystead::agent {

sigilon::ProviderHooks certificate_provider_hooks() {
  sigilon::ProviderHooks hooks;
  // exporter_factory: one certificate-service client per role, its credentials from an
  // assume-role provider (session name "sigilon-provider") over the SDK's default chain.
  // discovery: the discovery scheduler, given the settings, the shutdown signal, the
  // configured certificate count, the telemetry sender and the host identity holder.
  return hooks;
}

}  // namespace keystead::agent

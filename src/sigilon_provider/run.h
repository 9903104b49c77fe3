#pragma once

// `sgl start`: the certificate provider's run and its refresh scheduler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/shutdown_token.h"
#include "common/config/config.h"
#include "common/win_service/workload.h"
#include "sigilon_provider/refresh.h"

namespace keystead::telemetry {
struct TelemetrySender;
class IdentityHolder;
}  // namespace keystead::telemetry

namespace keystead::sigilon {

// What the discovery task gets when the run spawns it (discovery settings present and enabled).
struct DiscoveryContext {
  config::DiscoverySettings settings;
  ShutdownToken shutdown;
  std::uint32_t configured_certificate_count = 0;
  // The certificate capability's telemetry sender and the shared host identity; null while
  // telemetry is off (or not wired into the run yet).
  std::shared_ptr<telemetry::TelemetrySender> sender;
  std::shared_ptr<telemetry::IdentityHolder> identity;
};
// The discovery task: spawned by the run after start-up, joined after the certificate tasks.
using DiscoveryTask = std::function<Awaitable<void>(DiscoveryContext)>;

// The seams of the run: what the certificate provider takes from libraries that are assembled
// by the executable.
struct ProviderHooks {
  // Builds one certificate-service exporter per distinct role (assume-role credentials under a
  // certificate-service client; see sgl_manager.h). Without it every export fails with
  // "no client for role {}".
  RoleClientsBuilder build_role_clients;
  // The discovery task; without it discovery settings are ignored.
  DiscoveryTask discovery;
  // Told about every finished (not cancelled) refresh: the automation telemetry's intake.
  RefreshObserver refresh_observer;
  // The refresh command's time limit.
  std::chrono::milliseconds refresh_command_time_limit = RefreshExecutor::kTimeLimit;
};

// Errors of the run: "SGL is not configured"; "the watcher status scanner stopped before
// shutdown"; "certificates {} and {} map to the same reload task name {}".
win_service::RunFuture run_certificate_provider(config::ValidatedConfig config,
                                                ShutdownToken shutdown, ProviderHooks hooks = {});

// Refuses two certificate QRNs that map to the same reload task name.
std::optional<std::string> find_task_name_clash(const config::SglSettings& sgl);

}  // namespace keystead::sigilon

#pragma once

// `sgl start`: the certificate provider's run and its refresh scheduler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/blocking_pool.h"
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
using DiscoveryTask = std::function<base::Awaitable<void>(DiscoveryContext)>;

// What the run builds from the SDK's shared configuration (see sgl_manager.h).
struct ProviderServices {
  RoleClients role_clients;
  // Null when telemetry is off for this capability.
  std::shared_ptr<telemetry::TelemetrySender> sender;
  std::shared_ptr<telemetry::IdentityHolder> identity;
};
using ServicesBuilder = std::function<base::Awaitable<ProviderServices>(
    std::vector<std::string> role_qrns, config::TelemetrySettings telemetry)>;

// The seams of the run: what the certificate provider takes from libraries that are assembled
// by the executable.
struct ProviderHooks {
  // Builds the role clients, the telemetry sender and the identity holder (build_sdk_services
  // in production). Without it every export fails with "no client for role {}" and there is no
  // telemetry.
  ServicesBuilder build_services;
  // The discovery task; without it discovery settings are ignored.
  DiscoveryTask discovery;
  // Told about every finished (not cancelled) refresh, besides automation telemetry (tests).
  RefreshObserver refresh_observer;
  // The refresh command's time limit.
  std::chrono::milliseconds refresh_command_time_limit = RefreshExecutor::kTimeLimit;
  // The status scanner's and the watcher response wait's timer (tests); steady sleeps when
  // unset.
  std::function<base::Awaitable<void>(std::chrono::nanoseconds)> watcher_sleep;
  // The runtime's blocking pool, for the file, process and key-derivation work; inline when
  // empty (tests).
  async::BlockingPool blocking;
};

// Errors of the run: "SGL is not configured"; "the watcher status scanner stopped before
// shutdown"; "certificates {} and {} map to the same reload task name {}".
win_service::RunFuture run_certificate_provider(config::ValidatedConfig config,
                                                ShutdownToken shutdown, ProviderHooks hooks = {});

// Runs one certificate's task. A task that ends abnormally (it threw) is logged at ERROR and
// started again with the same state after one refresh interval (with its jitter) from the
// failure, so a certificate is never silently dropped and a failing refresh never loops.
base::Awaitable<void> supervise_certificate_task(std::shared_ptr<CertificateTask> task,
                                                 ShutdownToken shutdown, RefreshObserver observer);

// Refuses two certificate QRNs that map to the same reload task name.
std::optional<std::string> find_task_name_clash(const config::SglSettings& sgl);

}  // namespace keystead::sigilon

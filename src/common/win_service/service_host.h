#pragma once

// The service host: runs one capability under the service manager, or in the foreground of
// the console when the process was not started by one (always, on Linux).

#include <expected>
#include <functional>
#include <string>

#include "base/env.h"
#include "common/base/shutdown_token.h"
#include "common/logging/init.h"
#include "common/win_service/runtime.h"
#include "common/win_service/workload.h"
#include "platform/service_manager.h"

namespace keystead::win_service {

// $PROGRAMDATA/NIMBRA/Keystead (no separator doubled). An empty PROGRAMDATA counts as unset:
// it would make the directory relative to wherever the program runs.
[[nodiscard]] std::expected<std::string, base::EnvError> program_data_dir();

// Resolves the log directory and installs logging for the capability:
// "failed to resolve log dir: {}" / "failed to initialize logger: {}" on failure.
[[nodiscard]] std::expected<void, base::SharedError> init_service_logging(
    ServiceKind kind, const logging::LogSettings& settings);

// What the host takes from its surroundings; tests replace the parts they drive.
struct HostOptions {
  platform::SharedServiceManager service_manager;  // empty: platform::linux_service_manager()
  SupervisionOptions supervision;
  std::size_t runtime_threads = 0;  // 0: one per logical processor
  std::function<std::expected<std::string, base::EnvError>()> program_data_dir;  // empty: above
  std::function<std::expected<void, base::SharedError>(ServiceKind, const logging::LogSettings&)>
      init_logging;  // empty: init_service_logging
};

// True when the dispatcher failed because the process was not started by the service manager.
[[nodiscard]] bool is_scm_connect_failure(const platform::ServiceError& error) noexcept;

// Runs the capability until it ends; blocks the calling thread. Returns the run's result.
[[nodiscard]] WorkloadResult run_service(ServiceKind kind, const logging::LogSettings& settings,
                                         ShutdownToken token, Workload workload,
                                         HostOptions options = {});

// The control handler of a running service: stop and shutdown log, report Stop pending and
// cancel the token; interrogate is answered; everything else is not implemented.
// `status_handle` is read when the control arrives (nullptr or empty: nothing is reported).
std::uint32_t handle_service_control(
    platform::ServiceControl control, const std::string& service_name,
    const std::function<std::optional<platform::ServiceStatusHandle>()>& status_handle,
    const ShutdownToken& token, platform::ServiceManager& manager);

}  // namespace keystead::win_service

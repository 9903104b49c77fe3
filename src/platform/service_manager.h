#pragma once

// The service manager as the service host sees it: a dispatcher that runs the service entry
// point, a control handler per service and status reports. Linux has no such manager; its
// implementation always answers that the process was not started by one (code 1063), so the
// host runs the capability in the foreground. Tests drive the host through a recording fake.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Codes with the values the service host's status reports and answers use.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

// One status report, field for field as the service manager receives it.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  ServiceState current_state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The controls the platform layer knows; any other code is answered with
// kErrorCallNotImplemented without reaching the service's handler.
enum class ServiceControl : std::uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
  ParamChange = 6,
  NetBindAdd = 7,
  NetBindRemove = 8,
  NetBindEnable = 9,
  NetBindDisable = 10,
  Preshutdown = 0x0F,
};

[[nodiscard]] std::optional<ServiceControl> service_control_from_code(std::uint32_t code) noexcept;

// A failed service-manager call: "IO error in winapi call", with the operating-system code as
// its source.
struct ServiceError {
  std::uint32_t os_code = 0;
  [[nodiscard]] std::string to_string() const { return "IO error in winapi call"; }
  [[nodiscard]] std::string source_text() const;
};

using ServiceStatusHandle = std::uint64_t;
// Returns kNoError (handled) or kErrorCallNotImplemented.
using ControlHandler = std::function<std::uint32_t(ServiceControl)>;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Hands the process to the service manager under `service_name`; `service_main` runs on a
  // thread of the dispatcher. Blocks until the service has stopped.
  virtual std::expected<void, ServiceError> start_dispatcher(
      const std::string& service_name, std::function<void()> service_main) = 0;
  virtual std::expected<ServiceStatusHandle, ServiceError> register_control_handler(
      const std::string& service_name, ControlHandler handler) = 0;
  virtual std::expected<void, ServiceError> set_status(ServiceStatusHandle handle,
                                                       const ServiceStatus& status) = 0;
};

using SharedServiceManager = std::shared_ptr<ServiceManager>;

// The Linux service manager: start_dispatcher always fails with code 1063.
[[nodiscard]] SharedServiceManager linux_service_manager();

}  // namespace platform

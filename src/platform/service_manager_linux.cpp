/*
 * Implements the service-manager interface for Linux, where every call fails with code 1063, so
 * the host falls back to running in the foreground. It also maps raw control codes to the known
 * controls and words the source text of service errors.
 */
#include <fmt/core.h>

#include "platform/service_manager.h"

namespace platform {

// Codes outside the known set, such as 0 or 11, give nullopt; each known code maps to the enum
// value of the same number.
std::optional<ServiceControl> service_control_from_code(std::uint32_t code) noexcept {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 0x0F:
      return static_cast<ServiceControl>(code);
    default:
      return std::nullopt;
  }
}

std::string ServiceError::source_text() const {
  // Code 1063 gets its own wording, naming the foreground case; any other code gets the generic
  // one.
  if (os_code == kErrorFailedServiceControllerConnect) {
    return fmt::format("the process was not started by a service manager (os error {})", os_code);
  }
  return fmt::format("service manager error (os error {})", os_code);
}

namespace {

// Processes on Linux are started by systemd, a shell or anything else; none of them speaks
// the dispatcher protocol, so the host always takes the foreground path.
class LinuxServiceManager final : public ServiceManager {
 public:
  std::expected<void, ServiceError> start_dispatcher(const std::string&,
                                                     std::function<void()>) override {
    return std::unexpected(ServiceError{kErrorFailedServiceControllerConnect});
  }
  std::expected<ServiceStatusHandle, ServiceError> register_control_handler(
      const std::string&, ControlHandler) override {
    return std::unexpected(ServiceError{kErrorFailedServiceControllerConnect});
  }
  std::expected<void, ServiceError> set_status(ServiceStatusHandle, const ServiceStatus&) override {
    return std::unexpected(ServiceError{kErrorFailedServiceControllerConnect});
  }
};

}  // namespace

SharedServiceManager linux_service_manager() { return std::make_shared<LinuxServiceManager>(); }

}  // namespace platform

#pragma once

// A recording service manager: runs the service entry point on a thread of its own, records
// every status report, and lets the test send controls the way the dispatcher would.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/service_manager.h"

namespace keystead::win_service::testing {

class FakeServiceManager final : public platform::ServiceManager {
 public:
  enum class Mode { NotAService, Service, DispatcherFails };
  explicit FakeServiceManager(Mode mode) : mode_(mode) {}

  // Runs on the dispatcher's (the caller's) thread while the service thread runs.
  std::function<void(FakeServiceManager&)> script;
  bool fail_register = false;
  bool fail_set_status = false;

  std::expected<void, platform::ServiceError> start_dispatcher(
      const std::string& name, std::function<void()> service_main) override {
    if (mode_ == Mode::NotAService) {
      return std::unexpected(
          platform::ServiceError{platform::kErrorFailedServiceControllerConnect});
    }
    if (mode_ == Mode::DispatcherFails) return std::unexpected(platform::ServiceError{5});
    dispatched_name = name;
    std::thread service_thread(std::move(service_main));
    if (script) script(*this);
    service_thread.join();
    return {};
  }

  std::expected<platform::ServiceStatusHandle, platform::ServiceError> register_control_handler(
      const std::string& name, platform::ControlHandler handler) override {
    if (fail_register) return std::unexpected(platform::ServiceError{6});
    std::lock_guard lock(mu_);
    handler_name = name;
    handler_ = std::move(handler);
    cv_.notify_all();
    return 42;
  }

  std::expected<void, platform::ServiceError> set_status(
      platform::ServiceStatusHandle handle, const platform::ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    handles_.push_back(handle);
    statuses_.push_back(status);
    cv_.notify_all();
    if (fail_set_status) return std::unexpected(platform::ServiceError{31});
    return {};
  }

  // What the dispatcher answers for a control code: 120 for unknown codes (without calling
  // the handler), else the handler's answer.
  std::uint32_t send_control(std::uint32_t code) {
    auto control = platform::service_control_from_code(code);
    if (!control) return platform::kErrorCallNotImplemented;
    platform::ControlHandler handler;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return static_cast<bool>(handler_); });
      handler = handler_;
    }
    return handler(*control);
  }

  void wait_for_state(platform::ServiceState state) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const auto& s : statuses_) {
        if (s.current_state == state) return true;
      }
      return false;
    });
  }

  std::vector<platform::ServiceStatus> statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<platform::ServiceStatusHandle> handles() const {
    std::lock_guard lock(mu_);
    return handles_;
  }

  std::string dispatched_name;
  std::string handler_name;

 private:
  Mode mode_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  platform::ControlHandler handler_;
  std::vector<platform::ServiceStatus> statuses_;
  std::vector<platform::ServiceStatusHandle> handles_;
};

}  // namespace keystead::win_service::testing

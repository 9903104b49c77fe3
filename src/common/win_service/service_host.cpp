/*
 * Runs one capability's workload either under the service manager's dispatcher or, when the
 * process has no manager connection, in the foreground. run_service puts the workload, token and
 * options in a process-wide slot, starts the dispatcher, and then waits on a one-value
 * ResultChannel. The dispatcher calls service_main, which takes the slot, anchors the working
 * directory, starts logging, registers the control handler, reports StartPending and drives the
 * workload on a fresh runtime before sending the result back. When the dispatcher cannot reach the
 * manager, run_service takes the slot back itself and runs the workload in console mode.
 */
#include "common/win_service/service_host.h"

#include <fmt/core.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/logging/log.h"
#include "platform/os_error.h"

namespace keystead::win_service {
namespace {

// Result channel of capacity 1 between service_main and run_service. When the sender is
// dropped without sending, the receiver gets success.
class ResultChannel {
 public:
  // The first value sent wins, and a send after close is dropped; notify_all wakes a receive
  // blocked in the wait.
  void send(WorkloadResult r) {
    std::lock_guard lock(mu_);
    if (!value_ && !closed_) value_ = std::move(r);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The value is checked before the closed flag, so a value sent before the close is still
  // delivered.
  WorkloadResult receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || closed_; });
    if (value_) return std::move(*value_);
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<WorkloadResult> value_;
  bool closed_ = false;
};

// The sending end: sends at most once and closes the channel when dropped.
class ResultSender {
 public:
  // Move-only: a moved-from sender holds a null channel, so its destructor and send do nothing,
  // and only the owner that remains closes the channel.
  explicit ResultSender(std::shared_ptr<ResultChannel> ch) : ch_(std::move(ch)) {}
  ResultSender(ResultSender&&) = default;
  ResultSender& operator=(ResultSender&&) = default;
  ~ResultSender() {
    if (ch_) ch_->close();
  }
  void send(WorkloadResult r) {
    if (ch_) ch_->send(std::move(r));
  }

 private:
  std::shared_ptr<ResultChannel> ch_;
};

// Holds the sender, so destroying the registration anywhere (a failed step, a replacement in the
// slot, a take that is discarded) closes the channel and releases the receiver.
struct WorkloadRegistration {
  ResultSender sender;
  Workload workload;
  ShutdownToken token;
  ServiceKind kind;
  logging::LogSettings settings;
  HostOptions options;
};

// The service manager calls the service entry point with no context, so the work is handed
// over through this process-wide slot, taken exactly once.
std::mutex g_registration_mu;
std::optional<WorkloadRegistration> g_registration;

// A registration still in the slot is destroyed first, which closes its channel, so a receive
// waiting on it returns success.
void register_workload(WorkloadRegistration r) {
  std::lock_guard lock(g_registration_mu);
  g_registration.reset();
  g_registration.emplace(std::move(r));
}

// The swap leaves the slot empty, so a second take gets nothing.
std::optional<WorkloadRegistration> take_registered_workload() {
  std::lock_guard lock(g_registration_mu);
  std::optional<WorkloadRegistration> r;
  r.swap(g_registration);
  return r;
}

base::SharedError message(std::string text) {
  return base::share_error(base::MessageError(std::move(text)));
}

// A text error with an operating-system error as its source.
base::SharedError with_source(std::string text, std::string source) {
  return base::share_error(base::MessageError(std::move(text), message(std::move(source))));
}

// Thread-safe holder of the status handle, filled once the control handler is registered.
struct StatusHandleSlot {
  std::mutex mu;
  std::optional<platform::ServiceStatusHandle> handle;
};

// Runs on the dispatcher's thread. Each failing step sends its error through the registration's
// sender and returns, and run_service's receive hands that error to its caller.
void service_main(platform::SharedServiceManager manager) {
  auto registration = take_registered_workload();
  if (!registration) {
    std::fputs("SCM dispatcher invoked service_main but no workload was registered\n", stderr);
    return;
  }
  auto& reg = *registration;
  const std::string name(service_name(reg.kind));

  // Anchor the working directory to the program data directory, so that logs land there.
  std::optional<base::SharedError> anchor_error;
  // The injected function from HostOptions replaces the default lookup when it is set.
  auto dir = reg.options.program_data_dir ? reg.options.program_data_dir() : program_data_dir();
  if (!dir) {
    const std::string why = dir.error().to_string();
    anchor_error = with_source(fmt::format("failed to resolve provider base dir: {}", why), why);
  } else if (::chdir(dir->c_str()) != 0) {
    const std::string os = platform::OsError::last().to_string();
    anchor_error = with_source(fmt::format("failed to set CWD to {}: {}", *dir, os), os);
  }
  if (anchor_error) {
    // Logging is not installed yet, so this failure can only go to stderr.
    std::fputs(
        fmt::format("failed to anchor CWD to provider base dir: {}\n", (*anchor_error)->to_string())
            .c_str(),
        stderr);
    reg.sender.send(std::unexpected(*anchor_error));
    return;
  }

  auto logged = reg.options.init_logging ? reg.options.init_logging(reg.kind, reg.settings)
                                         : init_service_logging(reg.kind, reg.settings);
  if (!logged) {
    std::fputs(
        fmt::format("failed to initialize logger: {}\n", logged.error()->to_string()).c_str(),
        stderr);
    reg.sender.send(std::unexpected(logged.error()));
    return;
  }

  auto slot = std::make_shared<StatusHandleSlot>();
  // The handler is registered before the status handle exists, so it reads the handle through the
  // shared slot when a control arrives instead of capturing it.
  auto handle = manager->register_control_handler(
      name,
      [name, slot, token = reg.token, weak = std::weak_ptr<platform::ServiceManager>(manager)](
          platform::ServiceControl control) -> std::uint32_t {
        // The manager keeps the handler; a weak reference back avoids a cycle.
        auto manager = weak.lock();
        // When the manager has already been destroyed, the control is answered as not implemented.
        if (!manager) return platform::kErrorCallNotImplemented;
        return handle_service_control(
            control, name,
            [slot]() {
              std::lock_guard lock(slot->mu);
              return slot->handle;
            },
            token, *manager);
      });
  if (!handle) {
    auto err = with_source(handle.error().to_string(), handle.error().source_text());
    logging::error(kLogTarget, "Failed to register SCM control handler: {}", err->to_string());
    reg.sender.send(std::unexpected(err));
    return;
  }
  {
    std::lock_guard lock(slot->mu);
    // Filled only after registration returns: a stop that arrives earlier skips the StopPending
    // report but still cancels the token.
    slot->handle = *handle;
  }

  platform::ServiceStatus start_pending;
  start_pending.current_state = platform::ServiceState::StartPending;
  // Tells the manager to expect the next status within 10 000 ms; run_service_workload reports
  // Running once it starts.
  start_pending.wait_hint_ms = 10'000;
  if (auto r = manager->set_status(*handle, start_pending); !r) {
    logging::warn(kLogTarget, "Failed to set StartPending status: {}", r.error().to_string());
  }

  auto runtime = build_runtime(reg.options.runtime_threads);
  if (!runtime) {
    logging::error(kLogTarget, "Failed to build the runtime for the service: {}",
                   runtime.error().to_string());
    platform::ServiceStatus stopped;
    stopped.current_state = platform::ServiceState::Stopped;
    stopped.win32_exit_code = platform::kErrorServiceSpecificError;
    stopped.service_specific_exit_code = 1;
    // Its result is ignored because the service is already failing and the runtime error is what
    // gets sent.
    static_cast<void>(manager->set_status(*handle, stopped));
    reg.sender.send(std::unexpected(message(runtime.error().to_string())));
    return;
  }

  // Blocks this thread until the workload ends, or until it is abandoned after the grace period;
  // run_service_workload reports Running and Stopped itself.
  WorkloadResult result = block_on(
      **runtime, run_service_workload(std::move(reg.workload), (*runtime)->blocking_pool(), *handle,
                                      name, reg.token, manager, reg.options.supervision));
  // Destroying the runtime before sending drops any abandoned run, so it cannot outlive
  // run_service's return.
  runtime->reset();
  reg.sender.send(std::move(result));
}

}  // namespace

std::expected<std::string, base::EnvError> program_data_dir() {
  auto base = base::env_var("PROGRAMDATA");
  if (!base) return std::unexpected(base.error());
  // An empty value would make the directory relative to wherever the program runs.
  if (base->empty()) return std::unexpected(base::EnvError{});
  std::filesystem::path dir(*base);
  // For example, PROGRAMDATA "/data" gives "/data/NIMBRA/Keystead".
  return (dir / "NIMBRA" / "Keystead").string();
}

std::expected<void, base::SharedError> init_service_logging(ServiceKind kind,
                                                            const logging::LogSettings& settings) {
  // Each failure wraps the same text twice, once in the message and once as its source.
  auto dir = logging::resolve_log_dir();
  if (!dir) {
    const std::string why = dir.error().text();
    return std::unexpected(with_source(fmt::format("failed to resolve log dir: {}", why), why));
  }
  auto r = logging::init_logging(settings, log_name(kind), *dir);
  if (!r) {
    const std::string why = r.error().text();
    return std::unexpected(with_source(fmt::format("failed to initialize logger: {}", why), why));
  }
  return {};
}

std::uint32_t handle_service_control(
    platform::ServiceControl control, const std::string& service_name,
    const std::function<std::optional<platform::ServiceStatusHandle>()>& status_handle,
    const ShutdownToken& token, platform::ServiceManager& manager) {
  using platform::ServiceControl;
  switch (control) {
    case ServiceControl::Stop:
    case ServiceControl::Shutdown: {
      logging::info(kLogTarget, "SCM requested stop for '{}'", service_name);
      std::optional<platform::ServiceStatusHandle> handle;
      // An empty function gives no handle, and then no StopPending is reported.
      if (status_handle) handle = status_handle();
      if (handle) {
        platform::ServiceStatus stop_pending;
        stop_pending.current_state = platform::ServiceState::StopPending;
        // 15 000 ms matches kStopGracePeriod, the time the workload is given to stop after the
        // token is cancelled.
        stop_pending.wait_hint_ms = 15'000;
        if (auto r = manager.set_status(*handle, stop_pending); !r) {
          logging::warn(kLogTarget, "Failed to report StopPending: {}", r.error().to_string());
        }
      }
      // The token is cancelled after StopPending is set, so the Stopped status the workload later
      // reports is not followed by this StopPending.
      token.cancel();
      return platform::kNoError;
    }
    // Answered without changing the status.
    case ServiceControl::Interrogate:
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

bool is_scm_connect_failure(const platform::ServiceError& error) noexcept {
  return error.os_code == platform::kErrorFailedServiceControllerConnect;
}

WorkloadResult run_service(ServiceKind kind, const logging::LogSettings& settings,
                           ShutdownToken token, Workload workload, HostOptions options) {
  // An empty manager in the options falls back to the platform's manager.
  platform::SharedServiceManager manager =
      options.service_manager ? options.service_manager : platform::linux_service_manager();
  auto channel = std::make_shared<ResultChannel>();
  // The token is a copy that shares its cancellation with the caller's token; the options are
  // copied into the slot.
  register_workload(WorkloadRegistration{ResultSender(channel), std::move(workload), token, kind,
                                         settings, options});

  const std::string name(service_name(kind));
  auto dispatched = manager->start_dispatcher(name, [manager] { service_main(manager); });
  // Waits for service_main's result, or gets success if its registration is dropped without
  // sending.
  if (dispatched) return channel->receive();

  if (is_scm_connect_failure(dispatched.error())) {
    auto reg = take_registered_workload();
    // An empty slot means the registration was already taken, so the foreground run has nothing to
    // run.
    if (!reg) return std::unexpected(message("failed to initialize service"));
    // The foreground path starts logging but does not change the working directory.
    auto logged = options.init_logging ? options.init_logging(kind, settings)
                                       : init_service_logging(kind, settings);
    if (!logged) return std::unexpected(logged.error());
    logging::info(kLogTarget,
                  "Service '{}' not launched by SCM; running in foreground (Ctrl+C to stop)", name);
    auto runtime = build_runtime(options.runtime_threads);
    if (!runtime) return std::unexpected(message(runtime.error().to_string()));
    WorkloadResult result = block_on(
        **runtime, run_console_workload(std::move(reg->workload), (*runtime)->blocking_pool(),
                                        reg->token, options.supervision));
    // As on the service path, the runtime and any abandoned run are destroyed before the result is
    // returned.
    runtime->reset();
    return result;
  }

  // For any other dispatcher failure the registration is discarded, which destroys the workload
  // and closes the channel.
  take_registered_workload();
  return std::unexpected(
      with_source(dispatched.error().to_string(), dispatched.error().source_text()));
}

}  // namespace keystead::win_service

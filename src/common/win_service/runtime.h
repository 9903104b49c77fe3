#pragma once

// The runtime of a capability run and the supervision of its workload.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/blocking_pool.h"
#include "async/runtime.h"
#include "common/base/shutdown_token.h"
#include "common/win_service/workload.h"
#include "platform/os_error.h"
#include "platform/service_manager.h"

namespace keystead::win_service {

inline constexpr std::chrono::seconds kStopGracePeriod{15};

// Sleeps for the given time; injected so that tests step time by hand.
using GraceSleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
// Waits for the console's stop request (SIGINT or SIGTERM) and returns the signal number.
using StopSignalWait =
    std::function<boost::asio::awaitable<std::expected<int, platform::OsError>>()>;

struct SupervisionOptions {
  std::chrono::nanoseconds grace = kStopGracePeriod;
  GraceSleep sleep;                 // empty: a steady timer
  StopSignalWait wait_stop_signal;  // empty: platform::wait_for_stop_signal
};

// The program's runtime (async/runtime.h).
using Runtime = async::Runtime;

// The runtime of a capability run: one shared-loop thread per usable processor when `threads` is
// 0.
std::expected<std::unique_ptr<Runtime>, platform::OsError> build_runtime(std::size_t threads);

// Drives `run` to completion on the runtime and returns its result; an exception thrown out of
// the run becomes its failure. Never call it from a thread of the runtime.
WorkloadResult block_on(Runtime& runtime, RunFuture run);

// Runs the workload's future against the shutdown token: the outcome is the future's result
// when it completes first, or nothing ("timed out") when the grace period has passed since the
// cancellation. An abandoned future stays on the runtime until the runtime is dropped.
boost::asio::awaitable<std::optional<WorkloadResult>> select_workload_or_stop(
    RunFuture run, ShutdownToken token, SupervisionOptions options);

// Console mode: watches SIGINT/SIGTERM, calls the workload and supervises it.
boost::asio::awaitable<WorkloadResult> run_console_workload(Workload workload,
                                                            async::BlockingPool blocking,
                                                            ShutdownToken token,
                                                            SupervisionOptions options);

// Service mode: reports Running, calls and supervises the workload, reports Stopped.
boost::asio::awaitable<WorkloadResult> run_service_workload(
    Workload workload, async::BlockingPool blocking, platform::ServiceStatusHandle status_handle,
    std::string service_name, ShutdownToken token, platform::SharedServiceManager manager,
    SupervisionOptions options);

// Cancels `token` on the first stop signal, or at once when listening cannot be set up.
boost::asio::awaitable<void> watch_ctrl_c(ShutdownToken token, StopSignalWait wait);

}  // namespace keystead::win_service

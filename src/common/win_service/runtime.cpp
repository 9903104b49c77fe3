#include "common/win_service/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "async/blocking_pool.h"
#include "async/steady_sleep.h"
#include "async/timeout.h"
#include "base/debug.h"
#include "base/number_text.h"
#include "common/base/shutdown_wait.h"
#include "common/logging/log.h"
#include "platform/signals/stop_signals.h"
#include "platform/system.h"

namespace keystead::win_service {
namespace {

namespace asio = boost::asio;

base::SharedError error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return base::share_error(base::MessageError(std::string("workload failed: ") + ex.what()));
  } catch (...) {
    return base::share_error(base::MessageError("workload failed"));
  }
}

// Shared between the supervision and its two branches; the first branch to finish decides.
struct SelectState {
  std::mutex mu;
  bool decided = false;
  std::optional<WorkloadResult> outcome;  // nothing: timed out
  ShutdownToken done;

  void finish(std::optional<WorkloadResult> result) {
    {
      std::lock_guard lock(mu);
      if (decided) return;
      decided = true;
      outcome = std::move(result);
    }
    done.cancel();
  }
};

// The stop branch: waits for the cancellation, then for the grace period. Returns true when
// the grace period ran out; false when the supervision ended first. Both waits are the
// program's one race, which cancels the loser on a strand of its own. (Each operand is a named
// local: g++ 12 destroys copies of shared handles made inside a co_await expression twice.)
asio::awaitable<bool> stop_branch(ShutdownToken token, ShutdownToken done,
                                  std::chrono::nanoseconds grace, GraceSleep sleep) {
  {
    auto stop = wait_for_shutdown(token);
    auto finished = wait_for_shutdown(done);
    auto race = async::run_with_timeout(std::move(stop), std::move(finished));
    co_await std::move(race);
  }
  if (done.is_cancelled()) co_return false;
  auto grace_wait = sleep(grace);
  auto finished = wait_for_shutdown(done);
  auto race = async::run_with_timeout(std::move(grace_wait), std::move(finished));
  co_return co_await std::move(race);
}

// Starts `run` from a posted handler rather than inline: a run that blocks its thread at once
// (a system call that never returns) must not hold up the supervision that spawns it.
RunFuture posted_run(RunFuture run) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_return co_await std::move(run);
}

// The run's result, with an exception thrown out of it as its failure.
RunFuture failure_as_result(RunFuture run) {
  try {
    co_return co_await std::move(run);
  } catch (...) {
    co_return std::unexpected(error_from_exception(std::current_exception()));
  }
}

// Drives `run` while owning the workload it came from.
RunFuture owning_run(std::unique_ptr<Workload> workload, RunFuture run) {
  co_return co_await std::move(run);
}

// Calls the workload and keeps its callable alive, at the same address, for as long as the run:
// a coroutine lambda's run reads its captures through the closure, and an abandoned run outlives
// the caller's frame (it stays on the runtime until the runtime is dropped).
RunFuture start_run(Workload workload, const async::BlockingPool& blocking) {
  auto owned = std::make_unique<Workload>(std::move(workload));
  RunFuture run = (*owned)(blocking);
  return owning_run(std::move(owned), std::move(run));
}

// A workload abandoned after the grace period did not end as asked: its work may be half done,
// so the run fails rather than reporting a clean stop.
WorkloadResult timed_out(const SupervisionOptions& options) {
  logging::warn(kLogTarget, "Workload did not exit within {} after cancel; giving up",
                base::duration_text(options.grace));
  return std::unexpected(base::share_error(
      base::MessageError("the workload did not stop within " + base::duration_text(options.grace) +
                         " after the stop request and was abandoned")));
}

SupervisionOptions with_defaults(SupervisionOptions options) {
  if (!options.sleep) options.sleep = async::sleep_for;
  if (!options.wait_stop_signal) options.wait_stop_signal = platform::wait_for_stop_signal;
  return options;
}

}  // namespace

std::string_view service_name(ServiceKind kind) noexcept {
  return kind == ServiceKind::Sgl ? "NimbraKeystead-SGL" : "NimbraKeystead-Vaultra";
}

std::string_view log_name(ServiceKind kind) noexcept {
  return kind == ServiceKind::Sgl ? "sgl_provider" : "vaultra_provider";
}

std::expected<std::unique_ptr<Runtime>, platform::OsError> build_runtime(std::size_t threads) {
  if (threads == 0) threads = platform::usable_processors();
  auto runtime = Runtime::build(threads);
  if (!runtime) return std::unexpected(platform::OsError{runtime.error().value()});
  return std::move(*runtime);
}

WorkloadResult block_on(Runtime& runtime, RunFuture run) {
  return runtime.block_on(failure_as_result(std::move(run)));
}

asio::awaitable<std::optional<WorkloadResult>> select_workload_or_stop(RunFuture run,
                                                                       ShutdownToken token,
                                                                       SupervisionOptions options) {
  options = with_defaults(std::move(options));
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<SelectState>();
  asio::co_spawn(ex, posted_run(std::move(run)), [state](std::exception_ptr e, WorkloadResult r) {
    if (e) {
      state->finish(WorkloadResult(std::unexpected(error_from_exception(e))));
    } else {
      state->finish(std::move(r));
    }
  });
  auto stopping = stop_branch(token, state->done, options.grace, options.sleep);
  asio::co_spawn(ex, std::move(stopping), [state](std::exception_ptr e, bool timed_out) {
    if (!e && timed_out) state->finish(std::nullopt);
  });
  co_await wait_for_shutdown(state->done);
  std::lock_guard lock(state->mu);
  co_return std::move(state->outcome);
}

asio::awaitable<void> watch_ctrl_c(ShutdownToken token, StopSignalWait wait) {
  auto signal = co_await wait();
  if (!signal) {
    logging::error(kLogTarget, "Failed to listen for Ctrl+C: {}; forcing shutdown",
                   signal.error().to_string());
  } else {
    logging::info(kLogTarget, "Received Ctrl+C, shutting down");
  }
  token.cancel();
}

asio::awaitable<WorkloadResult> run_console_workload(Workload workload,
                                                     async::BlockingPool blocking,
                                                     ShutdownToken token,
                                                     SupervisionOptions options) {
  options = with_defaults(std::move(options));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_ctrl_c(token, options.wait_stop_signal), asio::detached);
  RunFuture run = start_run(std::move(workload), blocking);
  auto outcome = co_await select_workload_or_stop(std::move(run), token, options);
  if (!outcome) co_return timed_out(options);
  co_return std::move(*outcome);
}

asio::awaitable<WorkloadResult> run_service_workload(Workload workload,
                                                     async::BlockingPool blocking,
                                                     platform::ServiceStatusHandle status_handle,
                                                     std::string service_name, ShutdownToken token,
                                                     platform::SharedServiceManager manager,
                                                     SupervisionOptions options) {
  using platform::ServiceState;
  options = with_defaults(std::move(options));
  platform::ServiceStatus running;
  running.current_state = ServiceState::Running;
  running.controls_accepted = platform::kAcceptStop | platform::kAcceptShutdown;
  if (auto r = manager->set_status(status_handle, running); !r) {
    logging::warn(kLogTarget, "Failed to set Running status: {}", r.error().to_string());
  }

  RunFuture run = start_run(std::move(workload), blocking);
  auto outcome = co_await select_workload_or_stop(std::move(run), token, options);
  WorkloadResult result = outcome ? std::move(*outcome) : timed_out(options);
  if (!result) {
    logging::error(kLogTarget, "Workload for '{}' exited with an error", service_name);
  }

  platform::ServiceStatus stopped;
  stopped.current_state = ServiceState::Stopped;
  if (!result) {
    stopped.win32_exit_code = platform::kErrorServiceSpecificError;
    stopped.service_specific_exit_code = 1;
  }
  if (auto r = manager->set_status(status_handle, stopped); !r) {
    logging::warn(kLogTarget, "Failed to set Stopped status: {}", r.error().to_string());
  }
  co_return result;
}

}  // namespace keystead::win_service

/*
 * Tests run_service, the host that runs a workload either under a service manager or in the
 * foreground, plus its supervision step and the program data directory lookup. Service-mode tests
 * hand run_service a recording FakeServiceManager whose script runs on the dispatcher thread: it
 * waits until a status is recorded, sends controls, and the test then checks the recorded
 * statuses, handles and captured log lines. ManualSleep and ManualSignal replace the grace timer
 * and the stop signal with ShutdownTokens the test cancels, so every timing step happens only when
 * the test allows it. host_options wires these into HostOptions with a no-op logging setup.
 */
#include "common/win_service/service_host.h"
#include "support/scoped_env.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/base/shutdown_wait.h"
#include "common/logging/capture.h"
#include "common/win_service/fake_service_manager.h"

namespace keystead::win_service {
namespace {

namespace asio = boost::asio;
using platform::ServiceState;
using platform::ServiceStatus;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeServiceManager;
using ::testing::HasSubstr;
using ::testing::Not;

// Log target of the host's own lines; expected lines are built as level, target, " - ", message.
constexpr const char* kTarget = "nimbra_keystead_common::win_service";

// A grace timer that fires only when the test releases it, recording what was asked for.
struct ManualSleep {
  // Guards requested, since the sleeper appends from a runtime thread while other threads may read
  // it.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> requested;
  // Cancelled by the test to end the grace sleep; until then every sleeper call stays suspended.
  ShutdownToken release;
  // Cancelled by the sleeper, so another thread can block until the grace timer has been asked
  // for.
  ShutdownToken requested_once;

  // Records the requested duration under the lock before cancelling requested_once, so a thread
  // woken by requested_once already finds the duration in requested.
  GraceSleep sleeper() {
    return [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        requested.push_back(d);
      }
      requested_once.cancel();
      co_await wait_for_shutdown(release);
    };
  }
};

// A stop signal that arrives when the test says so (or fails to be set up).
struct ManualSignal {
  ShutdownToken arrive;
  bool fail = false;
  // When fail is set, the waiter reports an OsError with EINVAL instead of waiting; otherwise it
  // waits for arrive and then returns the value 2.
  StopSignalWait waiter() {
    return [this]() -> asio::awaitable<std::expected<int, platform::OsError>> {
      if (fail) co_return std::unexpected(platform::OsError{EINVAL});
      co_await wait_for_shutdown(arrive);
      co_return 2;
    };
  }
};

// Workload that waits for token, logs line under the provider's target and succeeds; the log line
// shows up only if the host cancels the token it was given.
Workload until_cancelled(ShutdownToken token, std::string line = "Vaultra workload shutting down") {
  return [token, line](const async::BlockingPool&) -> RunFuture {
    co_await wait_for_shutdown(token);
    logging::info("nimbra_vaultra_provider", "{}", line);
    co_return WorkloadResult{};
  };
}

// Options shared by the host tests: the fake as service manager, two runtime threads, "." as the
// data directory and logging setup that always succeeds; sleep and signal replace the supervision
// defaults only when passed.
HostOptions host_options(std::shared_ptr<FakeServiceManager> fake, ManualSleep* sleep = nullptr,
                         ManualSignal* signal = nullptr) {
  HostOptions o;
  o.service_manager = fake;
  o.runtime_threads = 2;
  o.program_data_dir = [] { return std::expected<std::string, base::EnvError>("."); };
  o.init_logging = [](ServiceKind, const logging::LogSettings&) {
    return std::expected<void, base::SharedError>();
  };
  if (sleep) o.supervision.sleep = sleep->sleeper();
  if (signal) o.supervision.wait_stop_signal = signal->waiter();
  return o;
}

// Builds an expected ServiceStatus; fields left out are zero, as in reports that carry no exit
// code or wait hint.
ServiceStatus status(ServiceState state, std::uint32_t accepted = 0, std::uint32_t win32 = 0,
                     std::uint32_t specific = 0, std::uint32_t hint = 0) {
  ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = accepted;
  s.win32_exit_code = win32;
  s.service_specific_exit_code = specific;
  s.wait_hint_ms = hint;
  return s;
}

// Stop control path: only interrogate and stop get 0; pause, continue, pre-shutdown and the
// unknown code get 120. Four statuses are reported, StartPending with a 10'000 ms hint, Running
// accepting 5, StopPending with a 15'000 ms hint, then Stopped.
TEST(ServiceHost, StopControlUnderTheServiceManager) {
  logging::testing::ScopedLogCapture capture;
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::Service);
  std::vector<std::uint32_t> answers;
  // Waiting for Running first means every control below reaches the registered handler after the
  // service reported it is up.
  fake->script = [&](FakeServiceManager& f) {
    f.wait_for_state(ServiceState::Running);
    answers.push_back(f.send_control(4));    // interrogate
    answers.push_back(f.send_control(2));    // pause
    answers.push_back(f.send_control(3));    // continue
    answers.push_back(f.send_control(0xF));  // pre-shutdown
    // 200 maps to no control, so the fake answers kErrorCallNotImplemented itself and the handler
    // is never called.
    answers.push_back(f.send_control(200));  // unknown to the platform layer
    answers.push_back(f.send_control(1));    // stop
  };
  ShutdownToken token;
  auto result =
      run_service(ServiceKind::Vaultra, {}, token, until_cancelled(token), host_options(fake));
  ASSERT_TRUE(result);
  // The stop control must cancel the token passed to run_service; that is what ends
  // until_cancelled.
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(fake->dispatched_name, "NimbraKeystead-Vaultra");
  EXPECT_EQ(fake->handler_name, "NimbraKeystead-Vaultra");
  EXPECT_THAT(answers, ElementsAre(0u, 120u, 120u, 120u, 120u, 0u));
  EXPECT_THAT(fake->statuses(), ElementsAre(status(ServiceState::StartPending, 0, 0, 0, 10'000),
                                            status(ServiceState::Running, 5),
                                            status(ServiceState::StopPending, 0, 0, 0, 15'000),
                                            status(ServiceState::Stopped)));
  // Each set_status call must carry the handle 42 that register_control_handler returned.
  for (auto h : fake->handles()) EXPECT_EQ(h, 42u);
  // The host's stop line comes before the workload's line, since the workload only logs after the
  // cancellation.
  EXPECT_THAT(capture.lines(),
              ElementsAre(std::string("INFO ") + kTarget +
                              " - SCM requested stop for 'NimbraKeystead-Vaultra'",
                          "INFO nimbra_vaultra_provider - Vaultra workload shutting down"));
}

// A workload that fails on its own: its error is returned unchanged, the token is left
// uncancelled, there is no StopPending report, and Stopped carries win32 code 1066 and
// service-specific code 1.
TEST(ServiceHost, WorkloadErrorUnderTheServiceManager) {
  logging::testing::ScopedLogCapture capture;
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::Service);
  ShutdownToken token;
  Workload failing = [](const async::BlockingPool&) -> RunFuture {
    co_return std::unexpected(base::share_error(base::MessageError("bind failed")));
  };
  auto result = run_service(ServiceKind::Sgl, {}, token, std::move(failing), host_options(fake));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->to_string(), "bind failed");
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_THAT(fake->statuses(), ElementsAre(status(ServiceState::StartPending, 0, 0, 0, 10'000),
                                            status(ServiceState::Running, 5),
                                            status(ServiceState::Stopped, 0, 1066, 1)));
  EXPECT_THAT(capture.lines(),
              ElementsAre(std::string("ERROR ") + kTarget +
                          " - Workload for 'NimbraKeystead-SGL' exited with an error"));
}

// Shutdown control against a workload that never ends: the host requests a 15 s grace sleep, and
// once it runs out the run fails with an abandonment error and a warning.
TEST(ServiceHost, WorkloadIgnoringTheStopIsAbandonedAfterTheGracePeriod) {
  logging::testing::ScopedLogCapture capture;
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::Service);
  ManualSleep sleep;
  ShutdownToken never;
  std::atomic<bool> abandoned_destroyed{false};
  // Sets its flag when the workload's coroutine frame is destroyed.
  struct OnDestroy {
    std::atomic<bool>* flag;
    ~OnDestroy() { *flag = true; }
  };
  fake->script = [&](FakeServiceManager& f) {
    f.wait_for_state(ServiceState::Running);
    f.send_control(5);  // shutdown
    // The grace timer is requested once the cancellation is seen; then let it run out.
    std::thread([&] {
      // Wait on the request without sleeping: the token is cancelled by the sleeper.
      asio::io_context io;
      // Blocks this helper thread on requested_once with its own io_context, so the grace timer is
      // released only after it was requested, with no fixed sleep.
      asio::co_spawn(io, wait_for_shutdown(sleep.requested_once), asio::detached);
      io.run();
      sleep.release.cancel();
    }).join();
  };
  ShutdownToken token;
  Workload stubborn = [never, &abandoned_destroyed](const async::BlockingPool&) -> RunFuture {
    OnDestroy guard{&abandoned_destroyed};
    co_await wait_for_shutdown(never);
    co_return WorkloadResult{};
  };
  auto result =
      run_service(ServiceKind::Vaultra, {}, token, std::move(stubborn), host_options(fake, &sleep));
  // An abandoned workload is a failed run, not a clean stop.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->to_string(),
            "the workload did not stop within 15s after the stop request and was abandoned");
  EXPECT_THAT(sleep.requested, ElementsAre(std::chrono::nanoseconds(std::chrono::seconds(15))));
  EXPECT_THAT(fake->statuses().back(), status(ServiceState::Stopped, 0, 1066, 1));
  EXPECT_THAT(capture.lines(),
              Contains(std::string("WARN ") + kTarget +
                       " - Workload did not exit within 15s after cancel; giving up"));
  never.cancel();  // the abandoned run is gone with the runtime; this wakes nothing
}

// A workload stuck in a system call on a runtime thread (a read that never returns) holds up
// neither the end of the grace period nor the end of the run.
TEST(ServiceHost, WorkloadStuckInASystemCallStillEndsTheRun) {
  // Console mode: the stop signal arrives while the workload blocks in read on a runtime thread,
  // and the released grace timer must still end the run with the abandonment error.
  logging::testing::ScopedLogCapture capture;
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::NotAService);
  ManualSignal signal;
  ManualSleep sleep;
  int fds[2];
  // Both ends stay open through the run, so the read on the read end blocks until the write end is
  // closed at the end of the test.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ShutdownToken token;
  Workload stuck = [&signal, fd = fds[0]](const async::BlockingPool&) -> RunFuture {
    // Cancelling here means the stop arrives only after the workload has started and just before
    // it blocks.
    signal.arrive.cancel();  // the stop comes while the read is stuck
    char c;
    (void)::read(fd, &c, 1);  // nobody writes until the test has its result
    co_return WorkloadResult{};
  };
  // Console mode has no script, so a separate thread releases the grace timer once it is
  // requested.
  std::thread release([&] {
    asio::io_context io;
    asio::co_spawn(io, wait_for_shutdown(sleep.requested_once), asio::detached);
    io.run();
    sleep.release.cancel();
  });
  auto result = run_service(ServiceKind::Vaultra, {}, token, std::move(stuck),
                            host_options(fake, &sleep, &signal));
  // Joined only after run_service returns; the release must happen during the run for it to end.
  release.join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error()->to_string(), HasSubstr("was abandoned"));
  ::close(fds[1]);  // lets the stuck thread go
  ::close(fds[0]);
}

// The workload ends while the grace timer still runs, so its own error is kept and no "did not
// exit" warning is logged.
TEST(ServiceHost, WorkloadFinishingWithinTheGracePeriodKeepsItsResult) {
  logging::testing::ScopedLogCapture capture;
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::Service);
  ManualSleep sleep;
  ShutdownToken finish;
  fake->script = [&](FakeServiceManager& f) {
    f.wait_for_state(ServiceState::Running);
    f.send_control(1);
    std::thread([&] {
      asio::io_context io;
      asio::co_spawn(io, wait_for_shutdown(sleep.requested_once), asio::detached);
      io.run();
      // Released only after the grace sleep was requested, so the workload is known to finish
      // inside the grace period.
      finish.cancel();  // the workload ends while the grace timer still runs
    }).join();
  };
  ShutdownToken token;
  Workload late = [finish](const async::BlockingPool&) -> RunFuture {
    co_await wait_for_shutdown(finish);
    co_return std::unexpected(base::share_error(base::MessageError("late failure")));
  };
  auto result =
      run_service(ServiceKind::Vaultra, {}, token, std::move(late), host_options(fake, &sleep));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->to_string(), "late failure");
  EXPECT_THAT(fake->statuses().back(), status(ServiceState::Stopped, 0, 1066, 1));
  EXPECT_THAT(capture.lines(), Not(Contains(HasSubstr("did not exit"))));
  // The grace timer is never released during the run, so it cannot end before the workload.
  sleep.release.cancel();
}

// Console mode: no status is reported, and the host logs its foreground notice, then the Ctrl+C
// line, then the workload's stop line.
TEST(ServiceHost, ConsoleModeStopsOnTheStopSignal) {
  logging::testing::ScopedLogCapture capture;
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::NotAService);
  ManualSignal signal;
  ShutdownToken token;
  Workload workload = [token, &signal](const async::BlockingPool&) -> RunFuture {
    signal.arrive.cancel();  // Ctrl+C as soon as the run has started
    co_await wait_for_shutdown(token);
    logging::info("sigilon_provider::run", "SGL provider stopped");
    co_return WorkloadResult{};
  };
  auto result = run_service(ServiceKind::Sgl, {}, token, std::move(workload),
                            host_options(fake, nullptr, &signal));
  EXPECT_TRUE(result);
  EXPECT_TRUE(fake->statuses().empty());
  EXPECT_THAT(capture.lines(),
              ElementsAre(std::string("INFO ") + kTarget +
                              " - Service 'NimbraKeystead-SGL' not launched by SCM; running in "
                              "foreground (Ctrl+C to stop)",
                          std::string("INFO ") + kTarget + " - Received Ctrl+C, shutting down",
                          "INFO sigilon_provider::run - SGL provider stopped"));
}

// When listening for the stop signal fails, the host logs the OS error and cancels the token at
// once, so until_cancelled ends and the run still succeeds.
TEST(ServiceHost, ConsoleModeWithoutASignalListenerStopsAtOnce) {
  logging::testing::ScopedLogCapture capture;
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::NotAService);
  ManualSignal signal;
  signal.fail = true;
  ShutdownToken token;
  auto result = run_service(ServiceKind::Vaultra, {}, token, until_cancelled(token),
                            host_options(fake, nullptr, &signal));
  EXPECT_TRUE(result);
  EXPECT_THAT(capture.lines(),
              Contains(std::string("ERROR ") + kTarget +
                       " - Failed to listen for Ctrl+C: Invalid argument (os error 22); forcing "
                       "shutdown"));
}

// A logging setup failure is returned as is, and the workload is never started.
TEST(ServiceHost, ConsoleModeLoggingFailureIsReturned) {
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::NotAService);
  auto options = host_options(fake);
  options.init_logging = [](ServiceKind, const logging::LogSettings&) {
    return std::expected<void, base::SharedError>(std::unexpected(
        base::share_error(base::MessageError("failed to initialize logger: disk full"))));
  };
  ShutdownToken token;
  bool called = false;
  Workload w = [&called](const async::BlockingPool&) -> RunFuture {
    called = true;
    co_return WorkloadResult{};
  };
  auto result = run_service(ServiceKind::Vaultra, {}, token, std::move(w), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->to_string(), "failed to initialize logger: disk full");
  EXPECT_FALSE(called);
}

// Even in service mode, a missing data directory fails before any status report; as logging is not
// set up yet, the host writes the error to stderr.
TEST(ServiceHost, ServiceWithoutProgramDataDirReportsNothing) {
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::Service);
  auto options = host_options(fake);
  options.program_data_dir = [] {
    return std::expected<std::string, base::EnvError>(
        std::unexpected(base::EnvError::not_present()));
  };
  ShutdownToken token;
  ::testing::internal::CaptureStderr();
  auto result = run_service(ServiceKind::Vaultra, {}, token, until_cancelled(token), options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->to_string(),
            "failed to resolve provider base dir: environment variable not found");
  EXPECT_EQ(err,
            "failed to anchor CWD to provider base dir: failed to resolve provider base dir: "
            "environment variable not found\n");
  EXPECT_TRUE(fake->statuses().empty());
}

// Each of the four status reports fails, and each failure is only logged as a warning; the run
// still ends successfully.
TEST(ServiceHost, FailedStatusReportsAreLoggedAndTheRunGoesOn) {
  logging::testing::ScopedLogCapture capture;
  auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::Service);
  fake->fail_set_status = true;
  fake->script = [](FakeServiceManager& f) {
    f.wait_for_state(ServiceState::Running);
    f.send_control(1);
  };
  ShutdownToken token;
  auto result =
      run_service(ServiceKind::Vaultra, {}, token, until_cancelled(token), host_options(fake));
  EXPECT_TRUE(result);
  const std::string prefix = std::string("WARN ") + kTarget + " - ";
  EXPECT_THAT(capture.lines(),
              ::testing::IsSupersetOf(
                  {prefix + "Failed to set StartPending status: IO error in winapi call",
                   prefix + "Failed to set Running status: IO error in winapi call",
                   prefix + "Failed to report StopPending: IO error in winapi call",
                   prefix + "Failed to set Stopped status: IO error in winapi call"}));
}

// A failing dispatcher returns an error with a non-null source; a failing handler registration
// reports no status and logs one error.
TEST(ServiceHost, DispatcherFailureAndHandlerRegistrationFailure) {
  {
    auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::DispatcherFails);
    ShutdownToken token;
    auto result =
        run_service(ServiceKind::Vaultra, {}, token, until_cancelled(token), host_options(fake));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->to_string(), "IO error in winapi call");
    ASSERT_NE(result.error()->source(), nullptr);
  }
  {
    logging::testing::ScopedLogCapture capture;
    auto fake = std::make_shared<FakeServiceManager>(FakeServiceManager::Mode::Service);
    fake->fail_register = true;
    ShutdownToken token;
    auto result =
        run_service(ServiceKind::Vaultra, {}, token, until_cancelled(token), host_options(fake));
    ASSERT_FALSE(result);
    EXPECT_TRUE(fake->statuses().empty());
    EXPECT_THAT(capture.lines(),
                ElementsAre(std::string("ERROR ") + kTarget +
                            " - Failed to register SCM control handler: IO error in winapi call"));
  }
}

// When the workload ends first, supervision neither cancels the token nor asks for a grace sleep.
TEST(Supervision, WorkloadFinishingFirstLeavesTheTokenAlone) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime);
  ShutdownToken token;
  ManualSleep sleep;
  SupervisionOptions options;
  options.sleep = sleep.sleeper();
  auto result = (*runtime)->block_on([&]() -> RunFuture {
    Workload w = [](const async::BlockingPool&) -> RunFuture { co_return WorkloadResult{}; };
    // A default BlockingPool is enough here, as the workload never uses it.
    const async::BlockingPool inline_work;
    auto outcome = co_await select_workload_or_stop(w(inline_work), token, options);
    // An outcome without a value is turned into a "timed out" error, so the assertion below fails
    // if supervision gave up on the workload.
    co_return outcome.value_or(
        WorkloadResult{std::unexpected(base::share_error(base::MessageError("timed out")))});
  }());
  EXPECT_TRUE(result);
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(sleep.requested.empty());
  // The runtime is dropped before the token and sleep helpers leave scope.
  runtime->reset();
}

// Succeeds once token is cancelled, so it wins against the stop branch or ends within the grace
// period.
RunFuture succeed_when_stopped(ShutdownToken token) {
  co_await wait_for_shutdown(token);
  co_return WorkloadResult{};
}

// The stop request comes from a thread outside the runtime at about the moment the supervision
// starts, and the runtime is dropped as soon as the run ends. Each round races the two branches
// of the supervision on a many-threaded runtime (the winner cancels the loser while it may be
// starting or finishing on another thread), and the stop request's wake-ups against the end of
// the runtime they are posted to.
TEST(Supervision, StopFromAnotherThreadRacesTheRunAndTheRuntimesEnd) {
  // Many rounds give the race a chance to hit different interleavings; one failing round stops the
  // test.
  for (int round = 0; round < 200; ++round) {
    auto runtime = Runtime::build(4);
    ASSERT_TRUE(runtime);
    ShutdownToken token;
    // The copy shares its state with token, so cancelling it here stops the run driven below.
    std::thread stopper([token] { token.cancel(); });
    auto result = (*runtime)->block_on([&]() -> RunFuture {
      SupervisionOptions options;
      auto outcome = co_await select_workload_or_stop(succeed_when_stopped(token), token, options);
      co_return outcome.value_or(
          WorkloadResult{std::unexpected(base::share_error(base::MessageError("timed out")))});
    }());
    // Dropped before joining the stopper, so the runtime may end while the cancellation is still
    // posting wake-ups to it.
    runtime->reset();
    stopper.join();
    ASSERT_TRUE(result) << "round " << round;
  }
}

// PROGRAMDATA gets NIMBRA/Keystead appended, with a trailing slash on the value giving the same
// path; an empty or unset variable is an error.
TEST(ProgramDataDir, JoinsUnderProgramData) {
  struct Case {
    const char* value;
    const char* dir;
  };
  // Starts from an unset variable; each set below replaces the value for the next lookup.
  keystead::test_support::ScopedEnv program_data("PROGRAMDATA", std::nullopt);
  for (auto c : {Case{"/var/lib", "/var/lib/NIMBRA/Keystead"},
                 Case{"/var/lib/", "/var/lib/NIMBRA/Keystead"}}) {
    program_data.set(c.value);
    EXPECT_EQ(program_data_dir().value(), c.dir);
  }
  // Empty is unset: never a directory relative to wherever the program runs.
  program_data.set("");
  EXPECT_EQ(program_data_dir().error().to_string(), "environment variable not found");
  // Unset must give the same error as empty.
  program_data.set(std::nullopt);
  EXPECT_EQ(program_data_dir().error().to_string(), "environment variable not found");
}

}  // namespace
}  // namespace keystead::win_service

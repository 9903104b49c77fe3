/*
 * Starts and runs the certificate provider. It checks the configuration first: reload task names
 * must not clash, the watcher requests directory must resolve when any watcher is named, and
 * watcher configs are written. It then builds the shared services and spawns, on the current
 * executor, an optional discovery task, an optional telemetry drain, the watcher status scanner
 * and one supervised task per certificate. Each TaskGroup counter cancels its all_done token when
 * its last member ends, which lets the main coroutine join each group. It waits for shutdown or
 * the scanner's end, then joins tasks, scanner and discovery, and only then stops and joins the
 * drain, so reports from ending tasks still get flushed.
 */
#include "sigilon_provider/run.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "async/coro.h"
#include "async/steady_sleep.h"
#include "async/timeout.h"
#include "base/error.h"
#include "base/error_format.h"
#include "common/base/shutdown_wait.h"
#include "common/logging/log.h"
#include "common/telemetry/drain.h"
#include "common/watcher/watcher_configs.h"
#include "common/watcher/watcher_status.h"
#include "sigilon_provider/automation.h"
#include "sigilon_provider/certificate_file_store.h"

namespace keystead::sigilon {

namespace {

constexpr std::string_view kRunTarget = "sigilon_provider::run";
constexpr std::string_view kSchedulerTarget = "sigilon_provider::scheduler";
namespace asio = boost::asio;

// Wraps a plain message in the shared error type that the workload result carries.
base::SharedError text_error(std::string text) {
  return std::make_shared<base::MessageError>(std::move(text));
}

// The message of an exception that ended a task.
std::string exception_text(const std::exception_ptr& e, std::string_view fallback) {
  // Rethrows only to inspect the type: std::exception subclasses give their what() text, and any
  // other thrown type falls through to the fallback.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return std::string(fallback);
}

// Counts running tasks; `all_done` is cancelled when the last one ends.
struct TaskGroup {
  std::atomic<std::size_t> running{0};
  ShutdownToken all_done;
  void start() { running.fetch_add(1); }
  void finish() {
    // fetch_sub returns the old value, so exactly the call that takes the count from one to zero
    // cancels all_done.
    if (running.fetch_sub(1) == 1) all_done.cancel();
  }
};

}  // namespace

base::Awaitable<void> supervise_certificate_task(std::shared_ptr<CertificateTask> task,
                                                 ShutdownToken shutdown, RefreshObserver observer) {
  // Each pass runs the task once: a normal return or a cancellation ends supervision, and any
  // other exception leads to a delayed restart.
  for (;;) {
    std::exception_ptr failure;
    try {
      // certificate_task takes the task by reference; the shared_ptr held in this frame keeps it
      // alive for the whole run.
      auto run = certificate_task(*task, shutdown, observer);
      co_await std::move(run);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancellation exception, or any failure once shutdown has begun, ends supervision without
    // an error log or a restart.
    if (async::is_cancellation(failure) || shutdown.is_cancelled()) co_return;
    logging::error(kSchedulerTarget,
                   "The certificate task for {} ended abnormally: {}; restarting it",
                   task->entry.certificate_qrn, exception_text(failure, "unknown error"));
    // The task may have died before its refresh moved the due time, so the restart counts a
    // whole refresh interval (with its jitter) from the failure: a refresh that always throws
    // then fails once per interval, not in a tight loop.
    const auto jitter =
        task->jitter_bound ? random_below(*task->jitter_bound) : std::chrono::seconds{0};
    task->next_due = std::chrono::steady_clock::now() + task->refresh_interval + jitter;
    // The wait below already covers the delay, so the restarted task must not add its start-up
    // delay on top.
    task->initial_delay = std::chrono::seconds{0};
    auto wait = wait_until_due(*task, task->next_due, shutdown);
    // wait_until_due yields true when shutdown came first, which ends supervision instead of
    // restarting.
    if (co_await std::move(wait)) co_return;
  }
}

std::optional<std::string> find_task_name_clash(const config::SglSettings& sgl) {
  // Keeps the first QRN that claimed each name; the pointers into sgl.certificates stay valid
  // because the vector is not changed during the loop.
  std::map<std::string, const std::string*> names;
  for (const auto& c : sgl.certificates) {
    auto name = reload_task_name(c.certificate_qrn);
    // For example, QRNs "a:b" and "a/b" both map to "NimbraKeystead-Reload-a-b", so the second
    // emplace fails and the clash is reported.
    auto [it, inserted] = names.emplace(name, &c.certificate_qrn);
    if (!inserted)
      return fmt::format("certificates {} and {} map to the same reload task name {}", *it->second,
                         c.certificate_qrn, name);
  }
  return std::nullopt;
}

win_service::RunFuture run_certificate_provider(config::ValidatedConfig config,
                                                ShutdownToken shutdown, ProviderHooks hooks) {
  using R = win_service::WorkloadResult;
  if (!config.sgl) co_return R(std::unexpected(text_error("SGL is not configured")));
  config::SglSettings sgl = std::move(*config.sgl);
  logging::info(kRunTarget, "Initializing SGL provider");
  if (auto clash = find_task_name_clash(sgl)) co_return R(std::unexpected(text_error(*clash)));
  // The requests directory is canonicalized, and its failure aborts start-up, only when at least
  // one certificate names a watcher.
  const bool any_watcher = std::any_of(sgl.certificates.begin(), sgl.certificates.end(),
                                       [](const auto& c) { return c.watcher_id.has_value(); });
  std::optional<std::string> canonical_requests_dir;
  if (any_watcher) {
    auto canonical = canonicalize_requests_dir(sgl.watcher_requests_dir);
    if (!canonical)
      co_return R(std::unexpected(
          text_error(fmt::format("opening the watcher requests directory {}: {}",
                                 sgl.watcher_requests_dir, canonical.error().text))));
    canonical_requests_dir = std::move(*canonical);
  }
  // The result holds the count of watcher configs written; zero means nothing is logged.
  auto written = write_watcher_config(sgl.watcher_config_dir, sgl.certificates);
  if (!written) co_return R(std::unexpected(text_error(written.error().text)));
  if (*written > 0)
    logging::info(kRunTarget, "Wrote {} watcher config(s) to {}", *written, sgl.watcher_config_dir);

  // One exporter per distinct role (certificates of the same role share it), the telemetry
  // sender and the host identity.
  auto role_clients = std::make_shared<RoleClients>();
  ProviderServices services;
  // Without this hook role_clients stays empty, and the services keep their default values.
  if (hooks.build_services) {
    std::vector<std::string> roles;
    // One role per certificate, duplicates included; the builder is responsible for sharing one
    // exporter per distinct role.
    for (const auto& c : sgl.certificates) roles.push_back(c.role_qrn);
    auto building = hooks.build_services(std::move(roles), config.telemetry);
    services = co_await std::move(building);
    *role_clients = std::move(services.role_clients);
  }
  std::shared_ptr<const RoleClients> shared_roles = role_clients;
  auto fs_ops = fs::NativeFileSystem::create();
  {
    std::vector<std::string> targets;
    for (const auto& c : sgl.certificates) {
      targets.push_back(c.certificate_path);
      targets.push_back(c.private_key_path);
      if (c.chain_path) targets.push_back(*c.chain_path);
    }
    // Runs over every certificate, key and chain path before any task is spawned, so no task is
    // writing these paths yet.
    CertificateStore::remove_leftovers(fs_ops, targets);
  }
  // A single executor is shared by all certificate tasks and carries the hook's time limit.
  auto executor =
      std::make_shared<RefreshExecutor>(hooks.refresh_command_time_limit, hooks.blocking);
  // Every spawned task below runs on this coroutine's executor.
  auto ex = co_await asio::this_coro::executor;

  // Discovery: the lead's task, spawned when its settings are present and enabled.
  auto discovery_group = std::make_shared<TaskGroup>();
  if (sgl.discovery && sgl.discovery->enabled && hooks.discovery) {
    DiscoveryContext ctx{*sgl.discovery, shutdown,
                         static_cast<std::uint32_t>(sgl.certificates.size()), services.sender,
                         services.identity};
    // The count is raised before spawning, so the later join sees the task even if it has not run
    // yet.
    discovery_group->start();
    auto task = hooks.discovery(std::move(ctx));
    // The handler's copy of discovery_group keeps the counter alive until the task ends, even
    // after this frame moves on.
    asio::co_spawn(ex, std::move(task), [discovery_group](std::exception_ptr e) {
      if (e && !async::is_cancellation(e)) {
        logging::warn(kRunTarget, "Discovery: task terminated abnormally: {}",
                      exception_text(e, "panicked"));
      }
      discovery_group->finish();
    });
  }

  // Automation telemetry: a drain of its own, stopped only after every task has ended.
  ShutdownToken drain_stop;
  auto drain_group = std::make_shared<TaskGroup>();
  std::shared_ptr<AutomationTelemetry> automation;
  if (services.sender && config.telemetry.sgl && services.identity) {
    // drain_stop is separate from shutdown, so the drain keeps sending while the tasks wind down
    // after shutdown.
    auto started = telemetry::start_drain(*services.sender, drain_stop);
    auto drain = std::move(started.drain);
    drain_group->start();
    asio::co_spawn(ex, std::move(started.task), [drain_group](std::exception_ptr e) {
      if (e && !async::is_cancellation(e))
        logging::warn(kRunTarget, "Telemetry: drain terminated abnormally: {}",
                      exception_text(e, "panicked"));
      drain_group->finish();
    });
    std::vector<std::string> qrns;
    for (const auto& c : sgl.certificates) qrns.push_back(c.certificate_qrn);
    automation = std::make_shared<AutomationTelemetry>(drain, services.identity, std::move(qrns),
                                                       hooks.blocking);
  }
  // Stays empty when there is neither automation telemetry nor a hook, and no report is produced
  // then.
  RefreshObserver observer;
  if (automation || hooks.refresh_observer) {
    // Each certificate task keeps a copy of the closure (its RefreshObserver parameter) in its
    // frame and awaits every report at once: the closure outlives the report's frame.
    observer = [automation,
                extra = hooks.refresh_observer](RefreshReport report) -> base::Awaitable<void> {
      // The hook's observer is told before automation telemetry records the same report.
      if (extra) {
        auto told = extra(report);
        co_await std::move(told);
      }
      if (automation) {
        auto recorded = automation->record(report);
        co_await std::move(recorded);
      }
    };
  }

  // The scheduler: the watcher status tracker shared by the tasks and the scanner.
  std::vector<std::string> watcher_ids;
  for (const auto& c : sgl.certificates)
    if (c.watcher_id) watcher_ids.push_back(*c.watcher_id);
  // The tracker receives the configured, uncanonicalized requests directory and the ids of every
  // certificate that names a watcher.
  auto tracker = std::make_shared<WatcherStatusTracker>(sgl.watcher_requests_dir, watcher_ids);
  if (hooks.watcher_sleep) tracker->sleep = hooks.watcher_sleep;
  tracker->blocking = hooks.blocking;
  logging::info(kSchedulerTarget, "SGL Scheduler starting with {} certificate(s)",
                sgl.certificates.size());
  // The scanner; `scanner_done` is cancelled when it ends, with the reason when it failed.
  ShutdownToken scanner_done;
  // Shared so the completion handler can store the reason; it is read only after scanner_done is
  // cancelled.
  auto scanner_failure = std::make_shared<std::optional<std::string>>();
  {
    auto scan = run_watcher_status_scanner(tracker, shutdown);
    asio::co_spawn(ex, std::move(scan), [scanner_done, scanner_failure](std::exception_ptr e) {
      // A null exception pointer means the scanner returned normally, so no reason is stored.
      if (e) *scanner_failure = exception_text(e, "panicked");
      scanner_done.cancel();
    });
  }
  auto tasks = std::make_shared<TaskGroup>();
  // This extra count stops all_done from firing while later tasks are still being spawned if
  // earlier ones end early; it is released after the loop.
  tasks->start();  // held until every task is spawned
  for (auto& entry : sgl.certificates) {
    auto task = std::make_shared<CertificateTask>();
    // Moves each entry out of sgl.certificates, which is not read again after this loop.
    task->entry = std::move(entry);
    // A start-up delay of 0 to 4 seconds spreads out the first refreshes; next_due makes the first
    // one due right after it.
    task->initial_delay = random_below(std::chrono::seconds{5});
    task->next_due = std::chrono::steady_clock::now();
    task->role_clients = shared_roles;
    task->fs = fs_ops;
    task->refresh_executor = executor;
    // Only certificates that name a watcher get the canonical requests directory.
    if (task->entry.watcher_id) task->watcher_requests_dir = canonical_requests_dir;
    task->watcher_tracker = tracker;
    task->blocking = hooks.blocking;
    tasks->start();
    auto run = supervise_certificate_task(task, shutdown, observer);
    // The exception is ignored because the supervisor already handles task failures; the handler
    // only counts the task as finished.
    asio::co_spawn(ex, std::move(run), [tasks](std::exception_ptr) { tasks->finish(); });
  }
  tasks->finish();

  // Until shutdown or the scanner's end, whichever comes first (shutdown wins a tie).
  {
    // Either source cancels this token; the on_cancel registrations are scoped to this block.
    ShutdownToken either;
    auto on_stop = shutdown.on_cancel([either] { either.cancel(); });
    auto on_scanner = scanner_done.on_cancel([either] { either.cancel(); });
    auto stop = wait_for_shutdown(either);
    co_await std::move(stop);
  }
  bool scanner_stopped = false;
  // Checking shutdown first is what makes shutdown win when both happened.
  if (shutdown.is_cancelled()) {
    logging::info(kSchedulerTarget, "SGL Scheduler shutting down");
  } else {
    scanner_stopped = true;
    if (*scanner_failure)
      logging::error(kSchedulerTarget,
                     "The watcher status scanner failed: {}; stopping the SGL provider",
                     **scanner_failure);
    else
      logging::error(kSchedulerTarget,
                     "The watcher status scanner ended before shutdown; stopping the SGL provider");
    // Cancelling the shared token stops the certificate tasks, the discovery task and the
    // scanner's waits.
    shutdown.cancel();
  }
  // The count check skips the wait once every task has ended and all_done is already cancelled.
  if (tasks->running.load() > 0) {
    auto joined = wait_for_shutdown(tasks->all_done);
    co_await std::move(joined);
  }
  // If the scanner has not ended yet, it stops through the cancelled shutdown token and is waited
  // for here.
  if (!scanner_stopped) {
    auto joined = wait_for_shutdown(scanner_done);
    co_await std::move(joined);
  }
  // When discovery was never spawned the count is zero and all_done is never cancelled, so this
  // check avoids waiting forever.
  if (discovery_group->running.load() > 0) {
    auto joined = wait_for_shutdown(discovery_group->all_done);
    co_await std::move(joined);
  }
  // The drain keeps flushing while the tasks wind down; its last flush comes now.
  drain_stop.cancel();
  // Joined last so the final flush includes the reports from every ended certificate task.
  if (drain_group->running.load() > 0) {
    auto joined = wait_for_shutdown(drain_group->all_done);
    co_await std::move(joined);
  }
  logging::info(kRunTarget, "SGL provider stopped");
  // An early scanner end is reported as a failure even after a full wind-down.
  if (scanner_stopped)
    co_return R(std::unexpected(text_error("the watcher status scanner stopped before shutdown")));
  co_return R{};
}

}  // namespace keystead::sigilon

/*
 * Runs the periodic refresh of one certificate until shutdown. Each cycle exports the certificate
 * with a fresh random passphrase, decrypts the private key on the blocking pool, and writes the
 * files through CertificateStore. It then asks the certificate's watcher to reload, or runs the
 * refresh command, when the files changed, on the first cycle, or after a failed cycle.
 * certificate_task alternates refresh_certificate and wait_until_due. refresh_certificate updates
 * the task's counters and due time, logs the result and hands a report to the observer. A shutdown
 * seen at any await ends the cycle as cancelled rather than failed.
 */
#include "sigilon_provider/refresh.h"

#include <fmt/core.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "async/blocking.h"
#include "async/coro.h"
#include "async/steady_sleep.h"
#include "async/timeout.h"
#include "base/debug.h"
#include "base/utf8.h"
#include "common/base/shutdown_wait.h"
#include "common/config/field_validators.h"
#include "common/config/watcher_config.h"
#include "common/logging/log.h"
#include "common/watcher/watcher_status.h"
#include "crypto/api/api.h"

namespace keystead::sigilon {

namespace {

// Log target shared by every message of the certificate task and its helpers.
constexpr std::string_view kTaskTarget = "sigilon_provider::certificate_task";
using telemetry::FailureCode;
using telemetry::SuccessStatus;

// How long after a command died of a stop signal the program's own stop may still arrive.
constexpr std::chrono::seconds kStopArrival{1};

// Killed by a signal that stops programs, or exited with the status a shell gives for one.
bool ended_by_stop_signal(const platform::ExitStatus& status) {
  // Hang-up, interrupt, quit, terminate and kill are the signals taken to mean "the program is
  // being stopped"; any other signal counts as an ordinary failure.
  constexpr std::array kStopSignals{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGKILL};
  const bool signaled = status.kind == platform::ExitStatus::Kind::Signaled;
  // A shell reports a child killed by signal n as exit status 128 + n, so an exit of 128 + SIGTERM
  // matches here like a direct SIGTERM; an exit of 128 or less is never a stop.
  const bool shell = status.kind == platform::ExitStatus::Kind::Exited && status.value > 128;
  if (!signaled && !shell) return false;
  const int sig = signaled ? status.value : status.value - 128;
  return std::find(kStopSignals.begin(), kStopSignals.end(), sig) != kStopSignals.end();
}

}  // namespace

// Walks the enum by integer value from zero and compares each name with the text, so codes
// declared after DispatchFailure can never be produced, and an unknown or empty text gives Other.
FailureCode error_code_from_text(std::string_view code) {
  // Only the service's own codes, up to DispatchFailure, come from an error text.
  for (int i = 0; i <= static_cast<int>(FailureCode::DispatchFailure); ++i) {
    const auto c = static_cast<FailureCode>(i);
    if (telemetry::name(c) == code) return c;
  }
  return FailureCode::Other;
}

// Builds the export error from a service reply. A missing code prints as "Unknown" and maps to
// Other, a missing message prints "no message". Only 5xx, 429 or RequestInProgressException is
// Transient; every other reply is Permanent. Example: no code, 503, no message gives "Unknown
// (HTTP 503): no message", code Other, Transient.
ExportError classify_service_error(std::optional<std::string_view> code, int http_status,
                                   std::optional<std::string_view> message) {
  ExportError e;
  e.message = fmt::format("{} (HTTP {}): {}", code ? *code : "Unknown", http_status,
                          message ? *message : "no message");
  e.code = code ? error_code_from_text(*code) : FailureCode::Other;
  const bool transient = (http_status >= 500 && http_status <= 599) || http_status == 429 ||
                         (code && *code == "RequestInProgressException");
  e.cls = transient ? ExportError::Class::Transient : ExportError::Class::Permanent;
  return e;
}

// Returns a suffix, starting with "; ", for a failure message: standard error first, then standard
// output. A stream with nothing kept and nothing dropped is left out, so a silent command adds an
// empty string.
std::string command_output_text(const platform::ProcessOutcome& outcome) {
  std::string text;
  // The kept bytes are decoded leniently, so invalid UTF-8 from the child cannot make formatting
  // fail; dropped bytes are only counted, e.g. " and 4096 bytes more".
  auto add = [&text](std::string_view label, const std::string& kept, std::size_t dropped) {
    if (kept.empty() && dropped == 0) return;
    text += fmt::format("; {}: {}", label, base::debug_string(base::from_utf8_lossy(kept)));
    if (dropped > 0) text += fmt::format(" and {} bytes more", dropped);
  };
  add("standard error", outcome.err, outcome.err_dropped);
  add("standard output", outcome.out, outcome.out_dropped);
  return text;
}

// Same name as the configuration uses, so the executor and the config agree on the scheduled task
// for a certificate.
std::string reload_task_name(std::string_view certificate_qrn) {
  return config::reload_task_name(certificate_qrn);
}

// Uniform-ish jitter in [0, bound): a bound of 60 s yields 0 to 59 s. A zero or negative bound, or
// a failing random source, gives no jitter instead of an error.
std::chrono::seconds random_below(std::chrono::seconds bound) {
  if (bound.count() <= 0) return std::chrono::seconds{0};
  std::uint8_t bytes[8] = {};
  if (!crypto::api::rand_fill(bytes)) return std::chrono::seconds{0};
  std::uint64_t v = 0;
  // Assembles the eight bytes little-endian into one 64-bit value before the modulo.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return std::chrono::seconds{
      static_cast<std::int64_t>(v % static_cast<std::uint64_t>(bound.count()))};
}

// Registers the command as a named scheduled task, runs it on the blocking pool under the time
// limit, and maps the exit status to Finished, Stopped or an IoError.
base::Awaitable<std::expected<RefreshRun, fs::IoError>> RefreshExecutor::run(
    std::string certificate_qrn, std::string refresh_command, ShutdownToken shutdown) {
  const std::string name = reload_task_name(certificate_qrn);
  auto argv = config::split_refresh_command(refresh_command);
  // The task is created or updated on every run with the split command line; a registration
  // failure is reported as InvalidInput with the error's code and text.
  if (auto created = tasks_.create_or_update(name, argv); !created)
    co_return std::unexpected(fs::IoError{fs::IoError::Kind::InvalidInput, created.error().code,
                                          created.error().to_string()});
  // A stop request kills the child: no refresh command outlives the shutdown.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The cancel callback only sets the flag; the running child is killed by tasks->run, which
  // watches that flag.
  auto subscription = shutdown.on_cancel([stop] { stop->store(true); });
  auto limit = time_limit_;
  auto* tasks = &tasks_;
  // The job copies the name, limit and flag pointer owner; the shared_ptr keeps the flag alive for
  // as long as the job holds it.
  auto job = [tasks, name, limit, stop] {
    return tasks->run(name, limit, stop.get(), kRefreshOutputKept);
  };
  auto ran = co_await run_blocking(blocking_, std::move(job));
  // Dropped once the child has ended, so a later shutdown no longer touches the flag.
  subscription.reset();
  // Failure to run at all (not a failed command) is turned into an errno-based IoError.
  if (!ran) {
    auto err = fs::IoError::from_errno(ran.error().code);
    co_return std::unexpected(err);
  }
  // A child killed because the capability stops has reached no limit: that is a stop, not a
  // time-out, and not a failed run.
  if (ran->status.kind == platform::ExitStatus::Kind::Stopped) co_return RefreshRun::Stopped;
  // So is a command that ended because the program is stopping, whatever ended it: a stop sent
  // to a whole process group or control group (a service manager's stop, `kill` of the group)
  // can reach the command before the program takes its own. A command that died of a stop
  // signal waits a moment for the program's stop to arrive before it counts as a failure.
  if (!ran->status.success() && ran->status.kind != platform::ExitStatus::Kind::TimedOut) {
    // Waits at most kStopArrival for the program's own stop; a command killed by SIGTERM while no
    // shutdown follows within that second is then reported as a failure below.
    if (ended_by_stop_signal(ran->status) && !shutdown.is_cancelled()) {
      auto stop = wait_for_shutdown(shutdown);
      auto pause = async::sleep_for(kStopArrival);
      co_await async::run_with_timeout(std::move(stop), std::move(pause));
    }
    if (shutdown.is_cancelled()) co_return RefreshRun::Stopped;
  }
  // The limit is rounded up to whole seconds for the message: a 1500 ms limit reads "timed out
  // after 2s".
  if (ran->status.kind == platform::ExitStatus::Kind::TimedOut)
    co_return std::unexpected(
        fs::IoError{fs::IoError::Kind::TimedOut, 0,
                    fmt::format("scheduled task timed out after {}s",
                                std::chrono::ceil<std::chrono::seconds>(limit).count())});
  // Message carries the task name, the exit status text and any captured output, e.g. "... failed
  // with <status>; standard error: ...".
  if (!ran->status.success())
    co_return std::unexpected(
        fs::IoError{fs::IoError::Kind::Other, 0,
                    fmt::format("scheduled task {} failed with {}{}", name, ran->status.to_string(),
                                command_output_text(*ran))});
  co_return RefreshRun::Finished;
}

// Each kind prints only the fields that kind fills in; the rest of the struct is ignored.
std::string RefreshError::to_string() const {
  switch (kind) {
    case Kind::ExportFailed:
      return fmt::format("Certificate export failed for {}: {}", certificate_qrn,
                         export_error.message);
    case Kind::WriteFailed:
      return fmt::format("Certificate file write failed for {}: {}", certificate_qrn,
                         store_error.to_string());
    case Kind::RefreshCommandFailed:
      return fmt::format("Refresh command failed for {}: {}", certificate_qrn, io.text);
    case Kind::WatcherCommandFailed:
      return fmt::format("Watcher refresh command failed for {}: {}", certificate_qrn,
                         watcher_outcome);
    case Kind::WatcherCommandTimedOut:
      return fmt::format("Watcher refresh command timed out for {}", certificate_qrn);
    case Kind::NoWatcherStatus:
      return fmt::format("No watcher status for {} before the response deadline", certificate_qrn);
    case Kind::WatcherRequestFailed:
      return fmt::format("Refresh request to watcher {} failed for {}: {}", watcher_id,
                         certificate_qrn, io.text);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

namespace {

// Wraps an export-side failure with the certificate QRN for reporting.
RefreshError export_failed(const std::string& qrn, ExportError e) {
  RefreshError r;
  r.kind = RefreshError::Kind::ExportFailed;
  r.certificate_qrn = qrn;
  r.export_error = std::move(e);
  return r;
}

// Class Other is neither Transient nor Permanent, so refresh_certificate logs these failures at
// error level.
ExportError other_error(std::string message) {
  return ExportError{ExportError::Class::Other, std::move(message), FailureCode::Other};
}

// Strips trailing ASCII whitespace so the combined file has exactly one newline between
// certificate and chain: "A\n\n" becomes "A", then "A\n" + chain.
std::string trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

namespace {

// Reloaded: the watcher reported success. NoOutbox: the request was queued but no answer can be
// waited for. Cancelled: shutdown, or the status channel closed without a record.
enum class WatcherAnswer { Reloaded, NoOutbox, Cancelled };

// Only the kind is set; the caller fills QRN, watcher id and files flag.
RefreshError watcher_error(RefreshError::Kind kind) {
  RefreshError r;
  r.kind = kind;
  return r;
}

// Any failure to reach or set up the watcher request becomes WatcherRequestFailed carrying the
// IoError.
RefreshError request_failed(fs::IoError io) {
  RefreshError r = watcher_error(RefreshError::Kind::WatcherRequestFailed);
  r.io = std::move(io);
  return r;
}

// Queues a refresh request to the certificate's watcher and waits for its status record. The
// error's QRN, watcher id and files flag are the caller's to fill in.
base::Awaitable<std::expected<WatcherAnswer, RefreshError>> notify_watcher(
    CertificateTask& task, ShutdownToken shutdown, std::string watcher_id,
    std::string_view reason) {
  using Result = std::expected<WatcherAnswer, RefreshError>;
  // Copied so the submit job owns its own QRN while it runs on the blocking pool.
  const std::string qrn = task.entry.certificate_qrn;
  auto tracker = task.watcher_tracker;
  // Both a tracker and a requests directory are needed before anything is queued; without either
  // the request fails with NotFound.
  if (!tracker)
    co_return Result(std::unexpected(request_failed(
        fs::IoError{fs::IoError::Kind::NotFound, 0, "no watcher status tracker configured"})));
  if (!task.watcher_requests_dir)
    co_return Result(std::unexpected(request_failed(
        fs::IoError{fs::IoError::Kind::NotFound, 0, "no watcher requests directory configured"})));
  const std::string requests_dir = *task.watcher_requests_dir;
  // Submits on the blocking pool and wraps the result in a shared_ptr so the coroutine can keep
  // the request after the job returns.
  auto submit_job = [tracker, requests_dir, watcher_id, qrn] {
    auto submitted = submit_watcher_request(*tracker, requests_dir, watcher_id, qrn);
    if (!submitted)
      return std::expected<std::shared_ptr<SubmittedRequest>, fs::IoError>(
          std::unexpected(submitted.error()));
    return std::expected<std::shared_ptr<SubmittedRequest>, fs::IoError>(
        std::make_shared<SubmittedRequest>(std::move(*submitted)));
  };
  auto submitted = co_await run_blocking(task.blocking, std::move(submit_job));
  if (!submitted) co_return Result(std::unexpected(request_failed(submitted.error())));
  std::shared_ptr<SubmittedRequest> request = std::move(*submitted);
  logging::info(kTaskTarget, "Queued refresh request {} for {} to watcher {}: {}",
                request->file_name(), qrn, watcher_id, reason);
  // With no outbox the watcher cannot answer, so the pending entry is released and the caller
  // reports the files as written but not reloaded.
  if (!request->has_outbox()) {
    warn_missing_outbox(*tracker, watcher_id);
    request->release_pending();
    co_return Result(WatcherAnswer::NoOutbox);
  }

  // Wait for the first of: shutdown, the status record (or its channel closing), the deadline.
  ShutdownToken woken;
  // Both callbacks cancel the local token, so one wait covers shutdown and the status record
  // arriving or its channel closing; the tracker's sleep supplies the deadline.
  auto on_stop = shutdown.on_cancel([woken] { woken.cancel(); });
  auto on_status = request->completion().ready().on_cancel([woken] { woken.cancel(); });
  auto wait = wait_for_shutdown(woken);
  auto deadline = tracker->sleep(kWatcherResponseTimeout);
  co_await async::run_with_timeout(std::move(wait), std::move(deadline));
  // Callbacks are removed before the results are read so neither fires into a finished wait.
  on_stop.reset();
  on_status.reset();
  std::optional<StatusRecord> record;
  // A record is taken only when not shutting down; after a shutdown it is ignored.
  if (!shutdown.is_cancelled()) record = request->completion().take();
  // Read before the pending entry is released, to tell a closed channel from an expired deadline.
  const bool closed = request->completion().ready().is_cancelled();
  request->release_pending();
  request.reset();
  // Order matters: shutdown wins, then a closed channel with no record is a cancel, and only an
  // open channel with no record is a missed deadline (NoWatcherStatus).
  if (shutdown.is_cancelled()) co_return Result(WatcherAnswer::Cancelled);
  if (!record) {
    if (closed) co_return Result(WatcherAnswer::Cancelled);
    co_return Result(std::unexpected(watcher_error(RefreshError::Kind::NoWatcherStatus)));
  }
  // Success reloads; timeout has its own error kind; failure, not_found and superseded all become
  // WatcherCommandFailed carrying the outcome's text.
  switch (record->outcome) {
    case StatusOutcome::success:
      co_return Result(WatcherAnswer::Reloaded);
    case StatusOutcome::timeout:
      co_return Result(std::unexpected(watcher_error(RefreshError::Kind::WatcherCommandTimedOut)));
    case StatusOutcome::failure:
    case StatusOutcome::not_found:
    case StatusOutcome::superseded:
      break;
  }
  RefreshError failed = watcher_error(RefreshError::Kind::WatcherCommandFailed);
  failed.watcher_outcome = std::string(to_string(record->outcome));
  co_return Result(std::unexpected(std::move(failed)));
}

}  // namespace

// Result is three-way: an error, a present but empty optional for a cycle cancelled by shutdown,
// or a CycleCompleted with the new certificate, chain and success status.
base::Awaitable<CycleResult> run_refresh_cycle(CertificateTask& task, ShutdownToken shutdown) {
  // The cycle works from a copy of the entry taken at its start.
  const config::CertificateSettings entry = task.entry;
  const std::string& qrn = entry.certificate_qrn;

  // The exporter is looked up by the entry's role QRN; a missing client map or role ends the cycle
  // with an Other export error.
  SharedCertificateExporter exporter;
  if (task.role_clients) {
    auto it = task.role_clients->find(entry.role_qrn);
    if (it != task.role_clients->end()) exporter = it->second;
  }
  if (!exporter)
    co_return std::unexpected(
        export_failed(qrn, other_error(fmt::format("no client for role {}", entry.role_qrn))));

  std::optional<CertificateMaterial> material;
  {
    // A new passphrase for every cycle; its failure text is reported as an export failure.
    auto passphrase = generate_export_passphrase();
    if (!passphrase)
      co_return std::unexpected(export_failed(qrn, other_error(passphrase.error().text())));
    std::string qrn_arg = qrn;
    std::string pass_arg(passphrase->view());
    auto call = exporter->export_certificate(std::move(qrn_arg), std::move(pass_arg));
    // A stop cancels the call in flight: the service host waits for this task, not for the
    // certificate service.
    auto stop = wait_for_shutdown(shutdown);
    // An empty result means the shutdown finished first; the cycle ends cancelled.
    auto raced = co_await async::run_with_timeout(std::move(call), std::move(stop));
    if (!raced) co_return CycleResult(std::nullopt);
    auto exported = std::move(*raced);
    if (!exported) co_return std::unexpected(export_failed(qrn, std::move(exported.error())));
    // The key derivation (scrypt in particular) runs on the blocking pool.
    auto job = [out = std::make_shared<ExportedCertificate>(std::move(*exported)),
                pass = std::make_shared<SecretString>(std::move(*passphrase))] {
      return certificate_material_from_export(std::move(*out), pass->view());
    };
    auto decrypted = co_await run_blocking(task.blocking, std::move(job));
    if (!decrypted)
      co_return std::unexpected(export_failed(qrn, other_error(decrypted.error().text())));
    material.emplace(std::move(*decrypted));
  }

  // With a chain path, the certificate file holds only the certificate and the chain gets its own
  // file; without one, the certificate file holds certificate, newline, chain. Entries are always
  // ordered certificate, key, then chain.
  std::string combined;
  std::vector<CertificateFileEntry> entries;
  if (entry.chain_path) {
    entries.push_back(
        {entry.certificate_path, material->certificate, entry.certificate_and_chain_permission});
  } else {
    combined = trim_end(material->certificate) + "\n" + material->certificate_chain;
    entries.push_back({entry.certificate_path, combined, entry.certificate_and_chain_permission});
  }
  entries.push_back({entry.private_key_path, material->private_key.view(), entry.key_permission});
  if (entry.chain_path)
    entries.push_back(
        {*entry.chain_path, material->certificate_chain, entry.certificate_and_chain_permission});
  auto fs_handle = task.fs;
  // Capturing entries by reference holds because the job is awaited before entries leaves scope.
  auto store_job = [fs_handle, &entries] { return CertificateStore::update(fs_handle, entries); };
  auto stored = co_await run_blocking(task.blocking, std::move(store_job));
  if (!stored) {
    RefreshError r;
    r.kind = RefreshError::Kind::WriteFailed;
    r.certificate_qrn = qrn;
    r.store_error = std::move(stored.error());
    co_return std::unexpected(std::move(r));
  }
  // True when the store changed at least one file.
  const bool files_updated = *stored;
  if (files_updated) logging::info(kTaskTarget, "Certificate files written for {}", qrn);

  auto completed = [&](SuccessStatus status) -> CycleResult {
    return std::optional<CycleCompleted>(
        CycleCompleted{material->certificate, material->certificate_chain, status});
  };

  // Neither watcher nor command: success status records only whether files were written.
  if (!entry.watcher_id && !entry.refresh_command) {
    logging::info(kTaskTarget, "Certificate files {} for {}, no refresh command configured",
                  files_updated ? "updated" : "unchanged", qrn);
    co_return completed(files_updated ? SuccessStatus::written_not_reloaded
                                      : SuccessStatus::unchanged);
  }
  // A reload happens when files changed, on the first cycle, or after a failed cycle; otherwise it
  // is skipped as unchanged.
  std::string_view reason;
  if (files_updated)
    reason = "certificate files updated";
  else if (task.first_cycle)
    reason = "first cycle after provider startup";
  else if (task.consecutive_failures > 0)
    reason = "certificate files unchanged but previous cycle failed";
  else {
    logging::info(kTaskTarget, "Skipping refresh command for {}: certificate files unchanged", qrn);
    co_return completed(SuccessStatus::unchanged);
  }

  // A configured watcher takes precedence: the refresh command is not run when a watcher id is
  // set.
  if (entry.watcher_id) {
    std::string watcher_id = *entry.watcher_id;
    auto notify = notify_watcher(task, shutdown, std::move(watcher_id), reason);
    auto waited = co_await std::move(notify);
    // The watcher helper leaves these fields to the caller, so they are filled here with whether
    // files were written.
    if (!waited) {
      RefreshError r = std::move(waited.error());
      r.certificate_qrn = qrn;
      r.watcher_id = *entry.watcher_id;
      r.files_updated = files_updated;
      co_return std::unexpected(std::move(r));
    }
    switch (*waited) {
      case WatcherAnswer::Cancelled:
        co_return CycleResult(std::optional<CycleCompleted>{});
      case WatcherAnswer::NoOutbox:
        co_return completed(files_updated ? SuccessStatus::written_not_reloaded
                                          : SuccessStatus::unchanged);
      case WatcherAnswer::Reloaded:
        co_return completed(files_updated ? SuccessStatus::deployed : SuccessStatus::reloaded);
    }
  }

  // Reaching here means no watcher is configured, so refresh_command is set.
  logging::info(kTaskTarget, "Running refresh command for {}: {}", qrn, reason);
  auto executor = task.refresh_executor;
  std::string qrn_arg = qrn;
  std::string command = *entry.refresh_command;
  auto run = executor->run(std::move(qrn_arg), std::move(command), shutdown);
  auto ran = co_await std::move(run);
  if (!ran) {
    RefreshError r;
    r.kind = RefreshError::Kind::RefreshCommandFailed;
    r.certificate_qrn = qrn;
    r.io = std::move(ran.error());
    r.files_updated = files_updated;
    co_return std::unexpected(std::move(r));
  }
  // Stopped by the shutdown: the cycle ends cancelled, with neither a failure nor a record.
  if (*ran == RefreshRun::Stopped) co_return CycleResult(std::optional<CycleCompleted>{});
  // Deployed when new files were reloaded, reloaded when unchanged files were reloaded on the
  // first cycle or after a failure.
  co_return completed(files_updated ? SuccessStatus::deployed : SuccessStatus::reloaded);
}

// Resolves true when the shutdown finished first and false once the deadline passes;
// certificate_task stops on true.
base::Awaitable<bool> wait_until_due(const CertificateTask& task,
                                     std::chrono::steady_clock::time_point deadline,
                                     ShutdownToken shutdown) {
  auto stop = wait_for_shutdown(shutdown);
  // Without a sleep hook the steady clock deadline is slept on directly; with one, the remaining
  // time is clamped at zero so a past deadline wakes at once.
  if (!task.sleep) {
    auto sleep = async::sleep_until(deadline);
    co_return co_await async::run_with_timeout(std::move(stop), std::move(sleep));
  }
  const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  auto sleep = task.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  co_return co_await async::run_with_timeout(std::move(stop), std::move(sleep));
}

// Returns false only for a cancelled cycle, which leaves counters, due time and observer
// untouched. next_due counts from the cycle's start: interval 3600 s plus 42 s jitter gives start
// + 3642 s however long the cycle takes.
base::Awaitable<bool> refresh_certificate(CertificateTask& task, ShutdownToken shutdown,
                                          const RefreshObserver& observer) {
  using clock = std::chrono::steady_clock;
  const std::string qrn = task.entry.certificate_qrn;
  logging::info(kTaskTarget, "Starting certificate refresh for {}", qrn);
  auto jitter = task.jitter_bound ? random_below(*task.jitter_bound) : std::chrono::seconds{0};
  const auto failures_before = task.consecutive_failures;
  const auto cycles_before = task.completed_cycles;
  const auto start = clock::now();
  const auto next_due = start + task.refresh_interval + jitter;
  auto cycle = run_refresh_cycle(task, shutdown);
  CycleResult result = co_await std::move(cycle);
  // Cancelled cycle: an expected holding an empty optional.
  if (result && !result->has_value()) co_return false;
  const auto elapsed = clock::now() - start;
  task.next_due = next_due;
  task.completed_cycles += 1;
  task.first_cycle = false;
  if (result) {
    task.last_success = clock::now();
    task.consecutive_failures = 0;
    logging::info(kTaskTarget, "Certificate refresh successful for {}", qrn);
  } else {
    // Saturates at UINT32_MAX instead of wrapping back to zero.
    if (task.consecutive_failures != UINT32_MAX) task.consecutive_failures += 1;
    const auto& err = result.error();
    const auto text = err.to_string();
    // Transient export failures and queueing failures log as warnings; all other failures, Other
    // export errors included, log as errors.
    if (err.kind == RefreshError::Kind::ExportFailed &&
        err.export_error.cls == ExportError::Class::Transient)
      logging::warn(kTaskTarget,
                    "Transient error refreshing certificate {} (failure #{}): {}. Will retry "
                    "next cycle.",
                    qrn, task.consecutive_failures, text);
    else if (err.kind == RefreshError::Kind::WatcherRequestFailed)
      logging::warn(kTaskTarget,
                    "Could not queue the refresh request for {} (failure #{}): {}. Will retry "
                    "next cycle.",
                    qrn, task.consecutive_failures, text);
    else
      logging::error(kTaskTarget,
                     "Error refreshing certificate {} (failure #{}): {}. This may require "
                     "configuration changes to resolve. Will retry next cycle.",
                     qrn, task.consecutive_failures, text);
  }
  // The report points at the task and result, which stay alive until the observer's awaitable
  // completes.
  if (observer) {
    auto observed =
        observer(RefreshReport{&task, &result, elapsed, failures_before, cycles_before});
    co_await std::move(observed);
  }
  co_return true;
}

// Runs until shutdown: an optional start delay, then refresh cycles separated by waits until each
// cycle's next_due.
base::Awaitable<void> certificate_task(CertificateTask& task, ShutdownToken shutdown,
                                       RefreshObserver observer) {
  const std::string qrn = task.entry.certificate_qrn;
  logging::info(kTaskTarget, "Certificate task started for {}", qrn);
  // A zero or negative delay skips the wait; a shutdown during it ends the task before any cycle.
  if (task.initial_delay.count() > 0) {
    logging::info(kTaskTarget, "Waiting {}s before initial refresh for {}",
                  task.initial_delay.count(), qrn);
    auto deadline = std::chrono::steady_clock::now() + task.initial_delay;
    auto wait = wait_until_due(task, deadline, shutdown);
    bool stopped = co_await std::move(wait);
    if (stopped) {
      logging::info(kTaskTarget, "Certificate task for {} cancelled during startup delay", qrn);
      co_return;
    }
  }
  for (;;) {
    auto refresh = refresh_certificate(task, shutdown, observer);
    bool completed = co_await std::move(refresh);
    if (!completed) {
      logging::info(kTaskTarget, "Certificate task for {} cancelled during refresh", qrn);
      co_return;
    }
    auto wait = wait_until_due(task, task.next_due, shutdown);
    bool stopped = co_await std::move(wait);
    if (stopped) {
      logging::info(kTaskTarget, "Certificate task for {} shutting down", qrn);
      co_return;
    }
  }
}

}  // namespace keystead::sigilon

#pragma once

// One certificate's refresh: the seam to the certificate service (one exporter per role), the
// refresh executor, the task state, the refresh cycle and the long-running certificate task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/blocking_pool.h"
#include "base/asio_fwd.h"
#include "common/base/shutdown_token.h"
#include "common/config/config.h"
#include "common/fs/file_system.h"
#include "common/telemetry/payload.h"
#include "platform/scheduled_task.h"
#include "sigilon_provider/certificate_file_store.h"
#include "sigilon_provider/key_material.h"

namespace keystead::sigilon {

class WatcherStatusTracker;

// How long a refresh waits for the watcher's status record.
inline constexpr std::chrono::seconds kWatcherResponseTimeout{2130};

// A failed export: transient (may pass by itself), permanent (needs a configuration change), or
// other (no client, passphrase, decryption, missing output fields).
struct ExportError {
  enum class Class { Transient, Permanent, Other };
  Class cls = Class::Other;
  std::string message;
  telemetry::FailureCode code = telemetry::FailureCode::Other;
};

// The certificate service as one refresh sees it: ExportCertificate with the caller's
// passphrase, through a client that holds the role's credentials. Implementations map the
// operation's errors with classify_service_error and friends.
class CertificateExporter {
 public:
  virtual ~CertificateExporter() = default;
  virtual base::Awaitable<std::expected<ExportedCertificate, ExportError>> export_certificate(
      std::string certificate_qrn, std::string passphrase) = 0;
};
using SharedCertificateExporter = std::shared_ptr<CertificateExporter>;
// Role QRN -> the role's exporter; read-only after start.
using RoleClients = std::map<std::string, SharedCertificateExporter, std::less<>>;
// Builds the exporters of the distinct roles (an assume-role provider under a certificate-service
// client each). Called once at start; performs no network call.
using RoleClientsBuilder =
    std::function<base::Awaitable<RoleClients>(std::vector<std::string> roles)>;

// The code of a service error code text (exact, case-sensitive), Other when unknown.
telemetry::FailureCode error_code_from_text(std::string_view code);
// A service error answer: "{code} (HTTP {status}): {message}", transient for 5xx, 429 and
// RequestInProgressException.
ExportError classify_service_error(std::optional<std::string_view> code, int http_status,
                                   std::optional<std::string_view> message);

// "NimbraKeystead-Reload-" + the QRN with every character other than an ASCII letter or digit
// turned into "-".
std::string reload_task_name(std::string_view certificate_qrn);

// Bytes of each output stream of a refresh command kept for its failure message.
inline constexpr std::size_t kRefreshOutputKept = 1024;
// "; standard error: \"...\" and N bytes more; standard output: ..." for the streams that said
// anything, escaped; empty when both were silent.
std::string command_output_text(const platform::ProcessOutcome& outcome);

// How a reload task run ended when it did not fail: the task ran to its end, or the capability's
// shutdown stopped it first (the child was killed; no time limit was reached).
enum class RefreshRun { Finished, Stopped };

// Runs a certificate's reload task: the refresh command's argument list by absolute path as a
// child process under a time limit, stopped at shutdown.
class RefreshExecutor {
 public:
  static constexpr std::chrono::seconds kTimeLimit{900};
  explicit RefreshExecutor(std::chrono::milliseconds time_limit = kTimeLimit,
                           async::BlockingPool blocking = {})
      : time_limit_(time_limit), blocking_(std::move(blocking)) {}
  // Errors: the start failure's OS text, "scheduled task {} failed with exit code: 3" and what
  // the command wrote (bounded), "scheduled task timed out after 900s" (kind TimedOut). The
  // command's output is captured, never passed to this program's own streams.
  base::Awaitable<std::expected<RefreshRun, fs::IoError>> run(std::string certificate_qrn,
                                                              std::string refresh_command,
                                                              ShutdownToken shutdown);

 private:
  std::chrono::milliseconds time_limit_;
  async::BlockingPool blocking_;
  platform::ScheduledTasks tasks_;
};
using SharedRefreshExecutor = std::shared_ptr<RefreshExecutor>;

// One certificate's task state; only its task touches it.
struct CertificateTask {
  config::CertificateSettings entry;
  std::chrono::seconds initial_delay{0};
  std::chrono::steady_clock::time_point next_due;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  std::uint64_t completed_cycles = 0;
  std::uint32_t consecutive_failures = 0;
  bool first_cycle = true;
  std::chrono::seconds refresh_interval{86400};
  std::optional<std::chrono::seconds> jitter_bound{300};
  std::shared_ptr<const RoleClients> role_clients;
  fs::SharedFileSystem fs;
  SharedRefreshExecutor refresh_executor;
  // The canonical watcher requests directory (certificates that name a watcher).
  std::optional<std::string> watcher_requests_dir;
  std::shared_ptr<WatcherStatusTracker> watcher_tracker;
  // Where the file, key-derivation and watcher work runs; inline when empty (tests).
  async::BlockingPool blocking;
  // The timer of the task's waits (tests); the runtime's steady timer when unset.
  std::function<base::Awaitable<void>(std::chrono::nanoseconds)> sleep;
};

// Waits until `deadline` on the task's timer; true when the shutdown came first.
base::Awaitable<bool> wait_until_due(const CertificateTask& task,
                                     std::chrono::steady_clock::time_point deadline,
                                     ShutdownToken shutdown);

struct RefreshError {
  enum class Kind {
    ExportFailed,
    WriteFailed,
    RefreshCommandFailed,
    WatcherCommandFailed,
    WatcherCommandTimedOut,
    NoWatcherStatus,
    WatcherRequestFailed,
  };
  Kind kind = Kind::ExportFailed;
  std::string certificate_qrn;
  ExportError export_error;           // ExportFailed
  CertificateStoreError store_error;  // WriteFailed
  fs::IoError io;                     // RefreshCommandFailed, WatcherRequestFailed
  std::string watcher_outcome;        // WatcherCommandFailed
  std::string watcher_id;             // WatcherRequestFailed
  bool files_updated = false;

  [[nodiscard]] std::string to_string() const;
};

struct CycleCompleted {
  std::string certificate_pem;
  std::string chain_pem;
  telemetry::SuccessStatus status = telemetry::SuccessStatus::unchanged;
};
// Success: the completed cycle, or none when it was cancelled while waiting for a watcher.
using CycleResult = std::expected<std::optional<CycleCompleted>, RefreshError>;

// Takes references: await at once; do not spawn.
base::Awaitable<CycleResult> run_refresh_cycle(CertificateTask& task, ShutdownToken shutdown);

// What a finished refresh hands to automation telemetry (attached through RefreshObserver).
struct RefreshReport {
  const CertificateTask* task = nullptr;
  const CycleResult* result = nullptr;
  std::chrono::nanoseconds duration{0};
  // As they were before this refresh.
  std::uint32_t consecutive_failures_before = 0;
  std::uint64_t completed_cycles_before = 0;
};
using RefreshObserver = std::function<base::Awaitable<void>(RefreshReport)>;

// One refresh: moves next_due, runs the cycle, logs its outcome, updates the counters, and
// tells the observer. False when the cycle was cancelled.
base::Awaitable<bool> refresh_certificate(CertificateTask& task, ShutdownToken shutdown,
                                          const RefreshObserver& observer);

// The task loop: start-up delay, then refresh and sleep until next_due, until shutdown.
base::Awaitable<void> certificate_task(CertificateTask& task, ShutdownToken shutdown,
                                       RefreshObserver observer);

// A random whole-second duration below `bound` (0 for a bound under one second).
std::chrono::seconds random_below(std::chrono::seconds bound);

}  // namespace keystead::sigilon

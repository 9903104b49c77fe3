/*
 * Builds one telemetry record per finished certificate refresh and pushes it to the telemetry
 * sink. The certificate tasks call the lambda from observer, which runs record. record waits for
 * the host identity, then derives the outcome either from the service's returned PEM or, after a
 * failure, from the certificate files read back on the blocking pool. It adds the duration, the
 * certificate's index in the sorted QRN list and a cycle ID. classify_refresh_failure and io_code
 * map a refresh error to a stage, a code and the state of the files on disk.
 */
#include "sigilon_provider/automation.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "async/blocking.h"
#include "async/coro.h"
#include "common/fs/file_system.h"
#include "common/logging/log.h"
#include "common/telemetry/drain.h"
#include "common/telemetry/identity.h"
#include "crypto/api/api.h"

namespace keystead::sigilon {

namespace {

constexpr std::string_view kAutomationTarget = kAutomationTelemetryTarget;
using telemetry::FailureCode;
using telemetry::FailureStage;
using telemetry::FilesOnDisk;
using Bytes = telemetry::Bytes;
using Blocks = std::vector<std::optional<std::vector<std::uint8_t>>>;

// The error kind wins over the OS code: NotFound gives ENOENT_ whatever os_code holds. Only the
// remaining kinds are told apart by errno, and anything unlisted becomes Other.
FailureCode io_code(fs::IoError::Kind kind, int os_code) {
  switch (kind) {
    case fs::IoError::Kind::NotFound:
      return FailureCode::ENOENT_;
    case fs::IoError::Kind::PermissionDenied:
      return FailureCode::EACCES_;
    case fs::IoError::Kind::InvalidInput:
      return FailureCode::EINVAL_;
    default:
      break;
  }
  switch (os_code) {
    case EROFS:
      return FailureCode::EROFS_;
    case ENOSPC:
      return FailureCode::ENOSPC_;
    case EDQUOT:
      return FailureCode::EDQUOT_;
    default:
      return FailureCode::Other;
  }
}

// The certificate DER and the leading run of valid chain blocks.
void split_certificate_and_chain(const Blocks& cert_blocks, Blocks chain_blocks,
                                 std::optional<Bytes>& cert,
                                 std::optional<std::vector<Bytes>>& chain) {
  // Without a valid first certificate, neither the certificate nor the chain is recorded, even
  // when chain blocks decoded.
  if (cert_blocks.empty() || !cert_blocks.front()) return;
  cert = Bytes(cert_blocks.front()->begin(), cert_blocks.front()->end());
  std::vector<Bytes> run;
  // The loop stops at the first block that failed to decode: blocks [A, invalid, B] record the
  // chain [A]. An empty run leaves the chain unset rather than empty.
  for (auto& b : chain_blocks) {
    if (!b) break;
    run.emplace_back(b->begin(), b->end());
  }
  if (!run.empty()) chain = std::move(run);
}

// The most of a certificate or chain file read back for a failed refresh's record: the same
// bound as the file store's comparison, so a huge file planted at the path costs no memory.
constexpr std::uint64_t kMaxRecordedFileBytes = 256 * 1024;

Blocks read_certificate_ders(const std::string& path) {
  auto text = fs::NativeFileSystem::create()->read_regular_file(path, kMaxRecordedFileBytes);
  if (!text) return {};
  return certificate_ders_from_pem(*text);
}

}  // namespace

std::uint64_t epoch_millis(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A clock reading before the epoch gives 0 instead of a wrapped huge value. For positive
  // readings, duration_cast truncates, which rounds down.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t epoch_millis_now() { return epoch_millis(std::chrono::system_clock::now()); }

telemetry::RefreshFailed classify_refresh_failure(const RefreshError& e) {
  using K = RefreshError::Kind;
  // Only reload failures use files_updated. Export failures always report not_replaced, and write
  // failures take partial replacement from the store error.
  const FilesOnDisk reload_files =
      e.files_updated ? FilesOnDisk::replaced : FilesOnDisk::not_replaced;
  switch (e.kind) {
    case K::ExportFailed:
      return {FailureStage::export_,
              e.export_error.cls == ExportError::Class::Other ? FailureCode::AgentInternal
                                                              : e.export_error.code,
              FilesOnDisk::not_replaced};
    case K::WriteFailed:
      return {FailureStage::write, io_code(e.store_error.io.kind, e.store_error.io.os_code),
              e.store_error.partial ? FilesOnDisk::partly_replaced : FilesOnDisk::not_replaced};
    case K::RefreshCommandFailed:
      return {FailureStage::reload,
              e.io.kind == fs::IoError::Kind::TimedOut ? FailureCode::TimeoutError
                                                       : FailureCode::CommandFailed,
              reload_files};
    case K::WatcherCommandTimedOut:
    case K::NoWatcherStatus:
      return {FailureStage::reload, FailureCode::TimeoutError, reload_files};
    case K::WatcherCommandFailed:
    case K::WatcherRequestFailed:
      return {FailureStage::reload, FailureCode::CommandFailed, reload_files};
  }
  // Reached only for a kind value outside the listed enumerators.
  return {FailureStage::reload, FailureCode::Other, reload_files};
}

AutomationTelemetry::AutomationTelemetry(std::shared_ptr<telemetry::TelemetrySink> sink,
                                         std::shared_ptr<telemetry::IdentityHolder> identity,
                                         std::vector<std::string> certificate_qrns,
                                         async::BlockingPool blocking)
    : sink_(std::move(sink)),
      identity_(std::move(identity)),
      qrns_(std::move(certificate_qrns)),
      blocking_(std::move(blocking)) {
  // Sorted so that record can find a certificate's index with a binary search.
  std::sort(qrns_.begin(), qrns_.end());
  std::uint8_t base[16] = {};
  if (!crypto::api::rand_fill(base)) {
    logging::warn(kAutomationTarget,
                  "Automation telemetry: the system RNG failed, so records carry no refresh cycle "
                  "ID");
    return;
  }
  // The 16 random bytes become 32 lowercase hex characters, and each record appends its cycle
  // count to this base.
  std::string hex;
  for (auto b : base) hex += fmt::format("{:02x}", b);
  cycle_id_base_ = std::move(hex);
}

RefreshObserver AutomationTelemetry::observer() {
  // The lambda holds a raw this, so this object must outlive every use of the returned observer.
  return [this](RefreshReport report) { return record(report); };
}

base::Awaitable<void> AutomationTelemetry::record(RefreshReport report) {
  const CertificateTask& task = *report.task;
  const CycleResult& result = *report.result;
  const std::string qrn = task.entry.certificate_qrn;
  // Read before the identity wait, so a slow lookup does not shift the recorded event time.
  const auto event_time = epoch_millis_now();
  auto lookup = identity_->get();
  auto identity = co_await std::move(lookup);
  // Without a host identity, no record is made and nothing is logged.
  if (!identity) co_return;

  // A placeholder; both branches below overwrite it.
  telemetry::RefreshOutcome outcome =
      telemetry::RefreshSucceeded{telemetry::SuccessStatus::unchanged};
  std::optional<Bytes> cert_der;
  std::optional<std::vector<Bytes>> chain_der;
  if (result) {
    const auto& done = **result;
    outcome = telemetry::RefreshSucceeded{done.status};
    split_certificate_and_chain(certificate_ders_from_pem(done.certificate_pem),
                                certificate_ders_from_pem(done.chain_pem), cert_der, chain_der);
  } else {
    outcome = classify_refresh_failure(result.error());
    // The files now on disk, not the service's answer.
    const std::string cert_path = task.entry.certificate_path;
    const std::optional<std::string> chain_path = task.entry.chain_path;
    // The paths are captured by value for the blocking job. Without a separate chain file, the
    // certificate file is taken to hold the chain after its first block: a file with blocks [leaf,
    // I1, I2] yields the chain [I1, I2].
    auto job = [cert_path, chain_path] {
      Blocks cert = read_certificate_ders(cert_path);
      Blocks chain;
      if (chain_path)
        chain = read_certificate_ders(*chain_path);
      else if (!cert.empty())
        chain.assign(cert.begin() + 1, cert.end());
      return std::make_pair(std::move(cert), std::move(chain));
    };
    auto blocks = co_await run_blocking(blocking_, std::move(job));
    split_certificate_and_chain(blocks.first, std::move(blocks.second), cert_der, chain_der);
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(report.duration).count();
  // A negative duration gives 0; otherwise nanoseconds are floored to milliseconds, so 1,999,999
  // ns gives 1.
  const std::uint64_t duration_ms = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos) / 1'000'000;
  std::optional<std::uint32_t> count;
  // The count is left out, rather than truncated, when the list holds 2^32 or more QRNs.
  if (qrns_.size() < (std::uint64_t{1} << 32)) count = static_cast<std::uint32_t>(qrns_.size());
  std::optional<std::uint32_t> index;
  // A QRN missing from the configured list gets no index.
  auto it = std::lower_bound(qrns_.begin(), qrns_.end(), qrn);
  if (it != qrns_.end() && *it == qrn) index = static_cast<std::uint32_t>(it - qrns_.begin());
  std::optional<std::string> cycle_id;
  // For example "<base>-3" when three cycles had completed before this one. There is no cycle ID
  // when the constructor's RNG call failed.
  if (cycle_id_base_)
    cycle_id = fmt::format("{}-{}", *cycle_id_base_, report.completed_cycles_before);
  auto made = telemetry::AutomationTelemetryRecord::make(
      counter_, *identity, qrn, std::move(cert_der), std::move(chain_der), outcome, event_time,
      duration_ms, report.consecutive_failures_before, count, std::move(cycle_id), index);
  // A record that make refuses is logged and dropped, and the refresh is not affected.
  if (!made) {
    logging::warn(kAutomationTarget, "Dropped automation telemetry for {}: {}", qrn,
                  telemetry::to_string(made.error()));
    co_return;
  }
  sink_->push(*made);
  logging::info(kAutomationTarget,
                "Automation: produced 1 telemetry record for certificate refresh of {} and offered "
                "it for local queueing",
                qrn);
}

}  // namespace keystead::sigilon

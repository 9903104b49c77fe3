#pragma once

// Automation telemetry: one record per finished refresh, offered to the telemetry queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/blocking_pool.h"
#include "common/telemetry/records.h"
#include "sigilon_provider/refresh.h"

namespace keystead::telemetry {
class TelemetrySink;
class IdentityHolder;
}  // namespace keystead::telemetry

namespace keystead::sigilon {

// The log target of automation telemetry, the host identity's failure warning included.
inline constexpr std::string_view kAutomationTelemetryTarget =
    "sigilon_provider::telemetry::automation";

// Milliseconds since the Unix epoch of a wall-clock reading (whole milliseconds, rounded down);
// 0 for a reading before the epoch.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point t);
std::uint64_t epoch_millis_now();

// Stage, code and files-on-disk of a failed refresh.
telemetry::RefreshFailed classify_refresh_failure(const RefreshError& error);

class AutomationTelemetry {
 public:
  // `certificate_qrns`: every configured QRN (sorted here) for the count and each record's index.
  // The certificate files are read back on `blocking` (inline when empty).
  AutomationTelemetry(std::shared_ptr<telemetry::TelemetrySink> sink,
                      std::shared_ptr<telemetry::IdentityHolder> identity,
                      std::vector<std::string> certificate_qrns, async::BlockingPool blocking = {});

  // Builds the record of one refresh and offers it to the queue; never fails the refresh.
  base::Awaitable<void> record(RefreshReport report);

  // The observer the certificate tasks call.
  RefreshObserver observer();

 private:
  std::shared_ptr<telemetry::TelemetrySink> sink_;
  std::shared_ptr<telemetry::IdentityHolder> identity_;
  std::vector<std::string> qrns_;
  async::BlockingPool blocking_;
  std::optional<std::string> cycle_id_base_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace keystead::sigilon

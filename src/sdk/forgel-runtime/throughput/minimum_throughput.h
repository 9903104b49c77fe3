// The minimum-throughput wrappers of stalled-stream protection: the request body that records
// its progress in the attempt's upload log, the check that watches that log while the request
// is sent, and the response body that fails when the download stays below the minimum for
// longer than the grace period.
#pragma once

#include <optional>

#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/stalled_stream.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/throughput/stalled_stream.h"
#include "sdk/forgel-runtime/throughput/throughput.h"

namespace forgel {

struct MinimumThroughputBodyOptions {
  Throughput minimum_throughput{1, std::chrono::seconds(1)};
  Duration grace_period = std::chrono::seconds(5);
  Duration check_window = std::chrono::seconds(1);

  static MinimumThroughputBodyOptions from(const StalledStreamProtectionConfig& c) {
    MinimumThroughputBodyOptions o;
    o.grace_period = c.grace_period;
    return o;
  }
};
void debug_fmt(DebugFormatter& f, const MinimumThroughputBodyOptions& o);

// "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed"
class ThroughputBelowMinimum final : public Error {
 public:
  ThroughputBelowMinimum(Throughput expected, Throughput actual)
      : expected_(expected), actual_(actual) {}
  const Throughput& expected() const { return expected_; }
  const Throughput& actual() const { return actual_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  Throughput expected_;
  Throughput actual_;
};

// The wrappers that StalledStreamProtectionInterceptor installs.
MinimumThroughputBodies minimum_throughput_bodies();

// The transmit step under the upload check: when stalled-stream protection is on and the
// attempt's request body is recorded, the upload log is checked every tenth of its window while
// the response is awaited; a stall longer than the grace period ends the attempt with a timeout
// whose source is ThroughputBelowMinimum.
// Takes references: await at once; do not spawn.
base::Awaitable<ConnectorResult> maybe_upload_throughput_check(
    const ConfigBag& config, const RuntimeComponents& components,
    base::Awaitable<ConnectorResult> transmit);

}  // namespace forgel

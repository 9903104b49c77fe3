// Certificate discovery: the engine that probes the configured ports of one host, the batches
// and telemetry records it reports, the sinks they go to, and the scheduler task that runs a
// cycle about once a day.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/future.h"
#include "base/error.h"
#include "common/base/shutdown_token.h"
#include "common/telemetry/payload.h"
#include "common/telemetry/sender.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sigilon_discovery/probe.h"
#include "sigilon_discovery/targets.h"

namespace keystead::telemetry {
class IdentityHolder;
}  // namespace keystead::telemetry

namespace keystead::discovery {

using telemetry::HostIdentity;

// One observation as discovery holds it: certificates as standard base64 texts.
struct Observation {
  std::uint16_t port = 0;
  std::optional<std::string> sni;
  telemetry::ProbeOutcome outcome = telemetry::ProbeOutcome::success;
  std::optional<std::string> certificate_der;
  std::optional<std::vector<std::string>> chain_der;
  std::optional<bool> mtls_detected;
  std::optional<std::string> tls_version;
  std::optional<std::string> cipher_suite;
  std::optional<std::string> handshake_signature_scheme;
  std::optional<std::string> key_algorithm;
};

struct Batches {
  std::vector<std::vector<Observation>> batches;
  std::uint32_t dropped = 0;
};
// At most 100 observations and 240,000 estimated bytes a batch; oversized or undecodable
// certificates are dropped and counted, non-success outcomes removed uncounted.
Batches make_batches(std::vector<Observation> observations);

// The wire form of an observation: certificates decoded, a chain cut at its first bad entry.
telemetry::DiscoveryObservation to_wire_observation(const Observation& o);

class DiscoveryBatchRecord final : public telemetry::TelemetryRecord {
 public:
  telemetry::TelemetryHeader header;
  std::string cycle_id;
  std::string cycle_timestamp;
  std::uint64_t cycle_duration_ms = 0;
  std::uint64_t total_batches = 0;
  std::optional<bool> scan_complete;
  std::optional<std::uint32_t> total_targets_probed;
  std::optional<std::uint32_t> successful_probes;
  std::optional<std::uint32_t> failed_probes;
  std::optional<std::uint32_t> dropped_observations;
  std::optional<std::uint32_t> configured_cert_count;
  std::vector<Observation> observations;
  std::uint64_t scan_time = 0;

  telemetry::PayloadType payload_type() const override { return header.payload_type; }
  telemetry::Capability capability() const override { return header.capability; }
  std::expected<std::string, telemetry::TelemetryError> write_json() const override;
  std::optional<telemetry::TelemetryEnvelope> to_envelope() const override;
  std::string_view record_key() const override { return header.idempotency_key; }
};

struct SubmitError {
  enum class Kind : std::uint8_t { Transient, Rejected };
  Kind kind;
  std::string message;
  // "transient: ..." or "rejected: ...".
  std::string to_string() const;
};

class DiscoveryBatchSink {
 public:
  virtual ~DiscoveryBatchSink() = default;
  virtual async::Future<std::expected<void, SubmitError>> submit(
      const telemetry::TelemetryRecord& record) const = 0;
};

// Logs each record's size and succeeds: discovery without a telemetry sender.
class StubBatchSink final : public DiscoveryBatchSink {
 public:
  async::Future<std::expected<void, SubmitError>> submit(
      const telemetry::TelemetryRecord& record) const override;
};

// Hands each record to the telemetry sender at once.
class SenderBatchSink final : public DiscoveryBatchSink {
 public:
  explicit SenderBatchSink(telemetry::TelemetrySender sender) : sender_(std::move(sender)) {}
  async::Future<std::expected<void, SubmitError>> submit(
      const telemetry::TelemetryRecord& record) const override;

 private:
  telemetry::TelemetrySender sender_;
};

// How discovery reaches the host's applications.
struct DiscoveryMode {
  enum class Kind : std::uint8_t { Host, SharedNamespace } kind = Kind::Host;
  ProbeAddresses addresses{IpAddress::v4_loopback(), IpAddress::v6_loopback()};
};
// Why a host has no discovery mode; its text is what "Discovery disabled: {}" prints.
struct DiscoveryModeErrorTraits {
  enum class Kind : std::uint8_t {
    UnsupportedNetworkMode,     // a container task whose network mode the probes cannot reach
    UnsupportedDeploymentType,  // a deployment type discovery does not run on
  };
  static constexpr std::string_view kName = "DiscoveryModeError";
  static constexpr std::string_view kind_name(Kind k) {
    return k == Kind::UnsupportedNetworkMode ? "UnsupportedNetworkMode"
                                             : "UnsupportedDeploymentType";
  }
};
using DiscoveryModeError = base::KindError<DiscoveryModeErrorTraits>;

std::expected<DiscoveryMode, DiscoveryModeError> select_discovery_mode(
    const HostIdentity& identity);

struct CycleStats {
  std::uint32_t targets_probed = 0;
  std::uint32_t successful_probes = 0;
  std::uint32_t failed_probes = 0;
};

// One probe: the real TLS probe, or a stand-in in tests.
using ProbeFn =
    std::function<async::Future<discovery::ProbeOutcome>(ProbeTarget, std::chrono::nanoseconds)>;

// The observations a cycle has produced so far; the scheduler keeps them even when the cycle's
// time-out cuts the engine off.
struct ObservationChannel {
  std::vector<Observation> items;
  bool closed = false;
};

async::Future<CycleStats> discovery_engine(PortMap ports, DiscoveryMode mode,
                                           std::shared_ptr<ObservationChannel> channel,
                                           ShutdownToken shutdown, ProbeFn probe);

// Nothing for a failed probe; a success becomes an observation with base64 certificates.
std::optional<Observation> to_observation(const ProbeTarget& target,
                                          const discovery::ProbeOutcome& outcome);

struct DiscoverySettings {
  PortMap targets;
  std::uint64_t timeout_secs = 300;
};

struct SchedulerDeps {
  forgel::SharedAsyncSleep sleep;
  std::function<std::chrono::system_clock::time_point()> wall_clock =
      &std::chrono::system_clock::now;
  std::function<std::chrono::steady_clock::time_point()> monotonic =
      &std::chrono::steady_clock::now;
  ProbeFn probe;  // the real probe when empty
  // Fraction in [0, 1) for the start-up delay and interval jitter.
  std::function<double()> jitter;
};

using IdentityLookup = std::function<async::Future<std::optional<HostIdentity>>()>;

// The discovery task: identity, mode, start-up check, random delay, then one cycle a day until
// `shutdown`.
async::Future<void> discovery_scheduler(DiscoverySettings settings, ShutdownToken shutdown,
                                        std::shared_ptr<const DiscoveryBatchSink> sink,
                                        std::optional<std::uint32_t> configured_cert_count,
                                        IdentityLookup identity, SchedulerDeps deps);

// The discovery task as `sgl start` runs it: batches go to `sender` at once when there is one,
// else only to the log; the host identity comes from the run's shared `identity` holder, else
// from one detection of its own. Empty members of `deps` take the runtime's sleep, clocks, probe
// and jitter; tests inject a zero jitter to start the first cycle without the random delay.
async::Future<void> run_discovery(DiscoverySettings settings, ShutdownToken shutdown,
                                  std::shared_ptr<telemetry::TelemetrySender> sender,
                                  std::shared_ptr<telemetry::IdentityHolder> identity,
                                  std::uint32_t configured_cert_count, SchedulerDeps deps = {});

// "2026-12-16T08:00:00Z".
std::string format_cycle_timestamp(std::uint64_t seconds);
// A duration of k/1000 of `max`, k from the wall clock and the thread's number.
std::chrono::nanoseconds jitter_up_to(std::chrono::nanoseconds max);
// That k: SipHash-1-3 (keys 0 and 0) of the wall clock's nanoseconds since 1970 (16 bytes,
// little-endian, low half first) and the thread's number (8 bytes, little-endian), modulo 1000.
unsigned jitter_thousandths(std::uint64_t nanos_low, std::uint64_t nanos_high,
                            std::uint64_t thread);

}  // namespace keystead::discovery

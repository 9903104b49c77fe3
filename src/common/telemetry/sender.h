// The telemetry sender: the one object through which telemetry leaves the host. It encodes a
// request and either logs it (dry run, summary only) or posts it with a bounded retry loop around
// one time-limited attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/future.h"
#include "common/telemetry/payload.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/bytes.h"

namespace keystead::telemetry {

enum class SenderMode : std::uint8_t { Send, DryRun, SummaryOnly };

// The four switches the validated configuration derives from its telemetry section.
struct TelemetrySettings {
  bool vaultra_consent = false;
  bool sgl_automation_consent = false;
  bool sgl_discovery_consent = false;
  bool dry_run = false;
};

struct SendError {
  enum class Kind : std::uint8_t { Transient, Rejected };
  Kind kind = Kind::Transient;
  std::string reason;

  static SendError transient(std::string reason) { return {Kind::Transient, std::move(reason)}; }
  static SendError rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  bool operator==(const SendError&) const = default;
};
// `Transient("no response within 10s")`: the variant name and the reason as an escaped string.
std::string debug_string(const SendError& e);

// One attempt's result: sent (no error), or a failure with the delay the service asked for (0 to
// 30 s; always 0 with Rejected).
struct AttemptOutcome {
  std::optional<SendError> error;
  std::uint64_t retry_after_seconds = 0;
};

// The encoded request, shared by every attempt without copying.
using SharedBytes = forgel::Bytes;

// One telemetry call: credentials, request, signature, POST and classification of the answer.
// The sender runs it under its own time limit and may abandon it at any wait.
class TelemetryCall {
 public:
  virtual ~TelemetryCall() = default;
  virtual async::Future<AttemptOutcome> attempt(SharedBytes body) const = 0;
};
using SharedTelemetryCall = std::shared_ptr<const TelemetryCall>;

inline constexpr std::size_t kMaxRequestBytes = 256000;
inline constexpr int kAttemptsPerSend = 3;
inline constexpr std::chrono::seconds kAttemptTimeLimit{10};
inline constexpr std::string_view kOperationPath =
    "/service/NimbraWorkloadTelemetryService/operation/PutCertificateTelemetry";
inline constexpr std::string_view kEndpointOverrideVariable = "NKSD_TELEMETRY_ENDPOINT_OVERRIDE";
inline constexpr std::string_view kSenderTarget = "nimbra_keystead_common::telemetry::sender";
inline constexpr std::string_view kDryRunTarget = "telemetry_dryrun";

// Clones share the call (its connector and credentials cache).
struct TelemetrySender {
  std::string region;
  std::string endpoint;  // the full request URL
  SharedTelemetryCall call;
  TelemetrySettings settings;
  Capability capability = Capability::sgl;
  SenderMode mode = SenderMode::Send;
  // Back-off sleeps and the attempt time limit.
  forgel::SharedAsyncSleep sleep;
};

// Whether records of this payload type may be sent by a sender of this capability.
bool consented(const TelemetrySender& sender, PayloadType type) noexcept;

// The sender's mode and endpoint from the settings, the capability, the SDK region and FIPS
// switch and the override variable's value. Logs as the build step does; nothing when telemetry
// is off. `has_credentials` tells whether the shared SDK config carries a credentials provider.
struct SenderPlan {
  SenderMode mode;
  std::string endpoint;
};
std::optional<SenderPlan> plan_sender(const TelemetrySettings& settings, Capability capability,
                                      bool has_credentials,
                                      const std::optional<std::string>& region, bool use_fips,
                                      const std::optional<std::string>& override_value);

// The default endpoint's domain (one value for every region and partition).
inline constexpr std::string_view kDualStackServiceDomain = "api.nimbra.dev";

// CBOR, or the JSON request form in dry-run mode.
std::expected<std::vector<std::uint8_t>, TelemetryError> encode_request(
    const TelemetrySender& sender, const TelemetryRequest& request);

// Encodes, checks the size, then logs (dry run, summary only) or runs up to three attempts.
async::Future<std::expected<void, SendError>> send(TelemetrySender sender, TelemetryRequest request,
                                                   std::string key);

// One line on the dry-run logger; invalid UTF-8 replaced.
void log_dry_run_line(std::string_view bytes);

// Uniform in [0, 1) from 52 bits of the thread's generator.
double random_fraction();

}  // namespace keystead::telemetry

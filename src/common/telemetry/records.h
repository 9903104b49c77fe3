// The automation telemetry record that certificate automation makes for each refresh, and the
// token helpers that host identity detection reads service-account tokens with.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/telemetry/payload.h"

namespace keystead::telemetry {

struct RefreshSucceeded {
  SuccessStatus status;
};
struct RefreshFailed {
  FailureStage stage;
  FailureCode code;
  FilesOnDisk files_on_disk;
};
using RefreshOutcome = std::variant<RefreshSucceeded, RefreshFailed>;

class AutomationTelemetryRecord final : public TelemetryRecord {
 public:
  // Takes the next number from `counter` first (a failing call still uses it up), then builds
  // the header from the identity.
  static std::expected<AutomationTelemetryRecord, HeaderError> make(
      std::atomic<std::uint64_t>& counter, const HostIdentity& identity,
      std::string_view certificate_qrn, std::optional<Bytes> certificate_der,
      std::optional<std::vector<Bytes>> chain_der, RefreshOutcome outcome, std::uint64_t event_time,
      std::optional<std::uint64_t> refresh_duration_ms = std::nullopt,
      std::optional<std::uint32_t> consecutive_failures = std::nullopt,
      std::optional<std::uint32_t> total_configured_certs = std::nullopt,
      std::optional<std::string> refresh_cycle_id = std::nullopt,
      std::optional<std::uint32_t> cert_index = std::nullopt);

  PayloadType payload_type() const override { return PayloadType::cert_automation; }
  Capability capability() const override { return Capability::sgl; }
  std::expected<std::string, TelemetryError> write_json() const override;
  std::optional<TelemetryEnvelope> to_envelope() const override;
  std::string_view record_key() const override { return header_.idempotency_key; }

  const TelemetryHeader& header() const { return header_; }
  const RefreshOutcome& outcome() const { return outcome_; }

 private:
  AutomationTelemetryRecord() = default;
  TelemetryHeader header_;
  std::string certificate_qrn_;
  std::optional<Bytes> certificate_der_;
  std::optional<std::vector<Bytes>> chain_der_;
  RefreshOutcome outcome_ = RefreshSucceeded{SuccessStatus::deployed};
  std::uint64_t event_time_ = 0;
  std::optional<std::uint64_t> refresh_duration_ms_;
  std::optional<std::uint32_t> consecutive_failures_;
  std::optional<std::uint32_t> total_configured_certs_;
  std::optional<std::string> refresh_cycle_id_;
  std::optional<std::uint32_t> cert_index_;
};

// A service-account token file: its bytes, at most 65,536 of them; the error text otherwise.
std::expected<std::string, TelemetryError> read_token_file(const std::string& path);
// The second '.'-separated segment of a token, strictly unpadded base64url, as UTF-8 text.
std::optional<std::string> decode_token_payload(std::string_view token);

}  // namespace keystead::telemetry

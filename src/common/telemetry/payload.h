// Telemetry record model: the header every record carries, the wire envelope of one record and
// the request one telemetry call carries. Everything here is plain owned data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/program.h"
#include "common/telemetry/error.h"

namespace keystead::telemetry {

using Bytes = std::vector<std::uint8_t>;

enum class Capability : std::uint8_t { vaultra, sgl };
enum class PayloadType : std::uint8_t { metrics_batch, cert_discovery, cert_automation };
enum class DeploymentType : std::uint8_t { Vexo, Dockra, Podana, Zephra, OnPrem, Other };
enum class OsFamily : std::uint8_t { Linux, Windows, Macos, Other };
enum class CpuArch : std::uint8_t { X86_64, Arm64, Other };
enum class FailureStage : std::uint8_t { export_, write, reload, verify };
enum class FilesOnDisk : std::uint8_t { not_replaced, partly_replaced, replaced };
enum class SuccessStatus : std::uint8_t { deployed, reloaded, unchanged, written_not_reloaded };
enum class ProbeOutcome : std::uint8_t {
  success,
  connection_refused,
  timeout,
  not_tls,
  handshake_error
};

enum class FailureCode : std::uint8_t {
  InvalidQrnException,
  RequestInProgressException,
  ResourceNotFoundException,
  ThrottlingException,
  ValidationException,
  AccessDeniedException,
  ExpiredTokenException,
  IncompleteSignature,
  InternalFailure,
  MalformedHttpRequestException,
  NotAuthorized,
  OptInRequired,
  RequestAbortedException,
  RequestEntityTooLargeException,
  RequestTimeoutException,
  ServiceUnavailable,
  UnknownOperationException,
  UnrecognizedClientException,
  ValidationError,
  TimeoutError,
  ConnectionError,
  DispatchFailure,
  AgentInternal,
  EACCES_,
  ENOSPC_,
  EDQUOT_,
  EROFS_,
  ENOENT_,
  EINVAL_,
  CommandFailed,
  Other,
};

// Texts the CBOR and request-form JSON write.
std::string_view wire_text(DeploymentType v) noexcept;
std::string_view wire_text(OsFamily v) noexcept;
std::string_view wire_text(CpuArch v) noexcept;
std::string_view wire_text(FailureStage v) noexcept;
std::string_view wire_text(FilesOnDisk v) noexcept;
std::string_view wire_text(SuccessStatus v) noexcept;
std::string_view wire_text(ProbeOutcome v) noexcept;
// The variant's name; the same text on the wire and in the log line.
std::string_view name(FailureCode v) noexcept;
// Texts of the dry-run record lines.
std::string_view log_text(Capability v) noexcept;
std::string_view log_text(PayloadType v) noexcept;
std::string_view log_text(DeploymentType v) noexcept;
std::string_view log_text(FailureStage v) noexcept;
std::string_view log_text(FilesOnDisk v) noexcept;
std::string_view log_text(SuccessStatus v) noexcept;
std::string_view log_text(ProbeOutcome v) noexcept;
// Debug rendering: `Vexo`, `Dockra`, ...
std::string_view debug_name(DeploymentType v) noexcept;

// Who and where this host is.
struct HostIdentity {
  std::string host_id;     // never empty
  std::string region;      // never empty
  std::string boot_nonce;  // random v4 UUID text
  std::optional<std::string> network_mode;
  DeploymentType deployment_type = DeploymentType::Other;
};

// True when `text` is non-empty, ends in an ASCII digit and holds only a-z, 0-9 and '-'.
bool is_valid_region(std::string_view text) noexcept;

enum class HeaderError : std::uint8_t { EmptyHostId, EmptyBootNonce, BootNonceHasSeparator };
std::string to_string(HeaderError e);

inline constexpr std::string_view kAgentVersion = kProgramVersion;
// The platform this program is built for, as the header names it.
inline constexpr std::string_view kHeaderOs = "linux";
// The processor architecture of the build target: "x86_64", "aarch64" (the texts the envelope
// understands), or the compiler's name for any other.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kHeaderArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kHeaderArch = "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kHeaderArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kHeaderArch = "powerpc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kHeaderArch = "s390x";
#else
inline constexpr std::string_view kHeaderArch = "unknown";
#endif

struct TelemetryHeader {
  std::uint32_t schema_version = 1;
  Capability capability = Capability::sgl;
  PayloadType payload_type = PayloadType::cert_automation;
  std::uint64_t batch_sequence = 0;
  std::uint32_t batch_index = 0;
  std::string agent_version;
  std::string os;
  std::string arch;
  std::string region;
  DeploymentType deployment_type = DeploymentType::Other;
  std::string host_id;
  std::string boot_nonce;
  std::string idempotency_key;

  static std::expected<TelemetryHeader, HeaderError> make(
      Capability capability, PayloadType payload_type, std::uint64_t batch_sequence,
      std::uint32_t batch_index, const HostIdentity& identity, std::string_view agent_version);
};

std::string format_idempotency_key(std::string_view host_id, std::string_view boot_nonce,
                                   Capability capability, PayloadType payload_type,
                                   std::uint64_t batch_sequence, std::uint32_t batch_index);

struct RefreshFailure {
  FailureStage stage = FailureStage::export_;
  std::string code;  // a FailureCode name
  std::optional<FilesOnDisk> files_on_disk;
};
using RefreshResult = std::variant<RefreshFailure, SuccessStatus>;

struct AutomationRecord {
  std::string certificate_qrn;
  std::uint64_t event_time = 0;
  RefreshResult result = SuccessStatus::deployed;
  std::optional<Bytes> certificate_der;
  std::optional<std::vector<Bytes>> chain_der;
  std::optional<std::uint64_t> refresh_duration_milliseconds;
  std::optional<std::uint32_t> consecutive_failures;
  std::optional<std::uint32_t> configured_certificate_count;
  std::optional<std::string> refresh_cycle_id;
  std::optional<std::uint32_t> cert_index;
};

struct DiscoveryObservation {
  std::uint16_t port = 0;
  std::optional<std::string> sni;
  ProbeOutcome outcome = ProbeOutcome::success;
  std::optional<Bytes> certificate_der;
  std::optional<std::vector<Bytes>> chain_der;
  std::optional<bool> mtls_detected;
  std::optional<std::string> tls_version;
  std::optional<std::string> cipher_suite;
  std::optional<std::string> handshake_signature_scheme;
  std::optional<std::string> key_algorithm;
};

struct DiscoveryPayload {
  std::uint64_t scan_time = 0;
  std::string scan_id;
  std::vector<DiscoveryObservation> observations;
  std::uint32_t batch_index = 0;
  std::uint32_t total_batches = 0;
  std::optional<bool> scan_complete;
  std::optional<std::uint32_t> total_targets_probed;
  std::optional<std::uint32_t> successful_probes;
  std::optional<std::uint32_t> failed_probes;
  std::optional<std::uint32_t> dropped_observations;
  std::optional<std::uint32_t> configured_certificate_count;
};

using TelemetryPayload = std::variant<AutomationRecord, DiscoveryPayload>;

struct TelemetryEnvelope {
  TelemetryPayload payload;
  std::string idempotency_key;
  std::string compute_id;
  std::uint32_t schema_version = 1;
  CpuArch arch = CpuArch::Other;
  OsFamily os = OsFamily::Other;
  DeploymentType compute_type = DeploymentType::Other;
};

struct AutomationBody {
  std::vector<AutomationRecord> records;
};
using TelemetryBody = std::variant<AutomationBody, DiscoveryPayload>;

struct TelemetryRequest {
  TelemetryBody telemetry;
  std::string compute_id;
  std::string idempotency_key;
  DeploymentType compute_type = DeploymentType::Other;
  OsFamily os = OsFamily::Other;
  CpuArch arch = CpuArch::Other;
  std::uint32_t schema_version = 1;
};

// The chains keep at most five entries on the wire.
inline constexpr std::size_t kMaxChainEntries = 5;

TelemetryEnvelope build_telemetry_envelope(const TelemetryHeader& header, TelemetryPayload payload);
// Success, or the message of the first model rule the envelope breaks.
std::expected<void, TelemetryError> validate_telemetry_record(const TelemetryEnvelope& envelope);
TelemetryRequest telemetry_request_from_envelope(const TelemetryEnvelope& envelope);

// One telemetry record as its maker holds it; consumers borrow it.
class TelemetryRecord {
 public:
  virtual ~TelemetryRecord() = default;
  virtual PayloadType payload_type() const = 0;
  virtual Capability capability() const = 0;
  // The record's line for the dry-run log.
  virtual std::expected<std::string, TelemetryError> write_json() const = 0;
  virtual std::optional<TelemetryEnvelope> to_envelope() const = 0;
  virtual std::string_view record_key() const = 0;
};

// Number of Unicode scalar values in UTF-8 text (bytes that start a sequence).
std::size_t char_count(std::string_view text) noexcept;

}  // namespace keystead::telemetry

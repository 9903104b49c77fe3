/*
 * Implements the telemetry record model: lookup tables that turn enums into wire, log and debug
 * texts, the record header with its idempotency key, the step from a header and payload to a wire
 * envelope, the checks of an envelope against the model's limits, and the reshaping of an envelope
 * into a request. build_telemetry_envelope cuts chains to five and renumbers discovery batches but
 * checks nothing, so the limits are enforced only by validate_telemetry_record. Validation stops
 * at the first broken rule and returns that rule's message as an InvalidRecord error.
 */
#include "common/telemetry/payload.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace keystead::telemetry {
namespace {

// Indexes a table by the enum's underlying value, so each table must list its texts in the enum's
// declaration order. A value past the table's end yields an empty view instead of reading out of
// bounds.
template <typename E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& texts, E v) noexcept {
  auto i = static_cast<std::size_t>(v);
  return i < N ? texts[i] : std::string_view{};
}

// Each table below is indexed by its enum's value, so reordering either the table or the enum
// shifts every text after the change.
constexpr std::array<std::string_view, 6> kDeploymentWire = {"VEXO",   "DOCKRA",      "PODANA",
                                                             "ZEPHRA", "ON_PREMISES", "OTHER"};
constexpr std::array<std::string_view, 6> kDeploymentLog = {"vexo",   "dockra",  "podana",
                                                            "zephra", "on_prem", "other"};
constexpr std::array<std::string_view, 6> kDeploymentDebug = {"Vexo",   "Dockra", "Podana",
                                                              "Zephra", "OnPrem", "Other"};
constexpr std::array<std::string_view, 4> kOsWire = {"LINUX", "WINDOWS", "MACOS", "OTHER"};
constexpr std::array<std::string_view, 3> kArchWire = {"X86_64", "ARM64", "OTHER"};
constexpr std::array<std::string_view, 4> kStageWire = {"EXPORT", "WRITE", "RELOAD", "VERIFY"};
constexpr std::array<std::string_view, 4> kStageLog = {"export", "write", "reload", "verify"};
constexpr std::array<std::string_view, 3> kFilesWire = {"NOT_REPLACED", "PARTLY_REPLACED",
                                                        "REPLACED"};
constexpr std::array<std::string_view, 3> kFilesLog = {"not_replaced", "partly_replaced",
                                                       "replaced"};
constexpr std::array<std::string_view, 4> kStatusWire = {"DEPLOYED", "RELOADED", "UNCHANGED",
                                                         "WRITTEN_NOT_RELOADED"};
constexpr std::array<std::string_view, 4> kStatusLog = {"deployed", "reloaded", "unchanged",
                                                        "written_not_reloaded"};
constexpr std::array<std::string_view, 5> kOutcomeWire = {"SUCCESS", "CONNECTION_REFUSED",
                                                          "TIMEOUT", "NOT_TLS", "HANDSHAKE_ERROR"};
constexpr std::array<std::string_view, 5> kOutcomeLog = {"success", "connection_refused", "timeout",
                                                         "not_tls", "handshake_error"};
constexpr std::array<std::string_view, 2> kCapabilityLog = {"vaultra", "sgl"};
constexpr std::array<std::string_view, 3> kPayloadLog = {"metrics_batch", "cert_discovery",
                                                         "cert_automation"};
// Listed in FailureCode order. The enumerators with a trailing underscore, such as EACCES_, map to
// the plain text without the underscore.
constexpr std::array<std::string_view, 31> kFailureCodes = {
    "InvalidQrnException",
    "RequestInProgressException",
    "ResourceNotFoundException",
    "ThrottlingException",
    "ValidationException",
    "AccessDeniedException",
    "ExpiredTokenException",
    "IncompleteSignature",
    "InternalFailure",
    "MalformedHttpRequestException",
    "NotAuthorized",
    "OptInRequired",
    "RequestAbortedException",
    "RequestEntityTooLargeException",
    "RequestTimeoutException",
    "ServiceUnavailable",
    "UnknownOperationException",
    "UnrecognizedClientException",
    "ValidationError",
    "TimeoutError",
    "ConnectionError",
    "DispatchFailure",
    "AgentInternal",
    "EACCES",
    "ENOSPC",
    "EDQUOT",
    "EROFS",
    "ENOENT",
    "EINVAL",
    "CommandFailed",
    "Other",
};

// Upper bounds of the model's signed 64-bit and 32-bit integers. Unsigned inputs above them are
// rejected.
constexpr std::uint64_t kMaxI64 =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint32_t kMaxI32 = 2147483647u;
// Largest DER encoding accepted for a certificate or for any one chain entry.
constexpr std::size_t kMaxDerBytes = 16384;

std::unexpected<TelemetryError> invalid(std::string message) {
  return std::unexpected(TelemetryError(TelemetryErrorKind::InvalidRecord, std::move(message)));
}

std::string length_message(std::string_view member, std::size_t length, std::size_t limit) {
  return fmt::format("{} is {} characters, outside the model's 1 to {}", member, length, limit);
}

// Counts Unicode scalar values, not bytes, so a two-byte 'é' counts as one. Both empty text and
// text over the limit fail.
std::expected<void, TelemetryError> check_length(std::string_view member, std::string_view text,
                                                 std::size_t limit) {
  auto n = char_count(text);
  if (n < 1 || n > limit) return invalid(length_message(member, n, limit));
  return {};
}

// Accepts 1 through the signed 64-bit maximum. Zero is rejected, so a time left at its default of
// 0 fails.
std::expected<void, TelemetryError> check_range(std::string_view member, std::uint64_t value) {
  if (value < 1 || value > kMaxI64)
    return invalid(fmt::format("{} is {}, outside the model's 1 to {}", member, value, kMaxI64));
  return {};
}

// An absent counter passes. A present one may be zero but not above the signed 32-bit maximum.
std::expected<void, TelemetryError> check_counter(std::string_view member,
                                                  const std::optional<std::uint32_t>& value) {
  if (value && *value > kMaxI32)
    return invalid(fmt::format("{} is {}, over the model's {}", member, *value, kMaxI32));
  return {};
}

std::string size_message(std::size_t size) {
  return fmt::format("is {} bytes, outside the model's 1 to {}", size, kMaxDerBytes);
}

// A present certificate must be 1 to 16384 bytes. A present chain may hold at most
// kMaxChainEntries entries, each also 1 to 16384 bytes, and the error names the zero-based
// position, e.g. "chainDer 2 is 0 bytes, ...".
std::expected<void, TelemetryError> check_der(const std::optional<Bytes>& certificate,
                                              const std::optional<std::vector<Bytes>>& chain) {
  if (certificate && (certificate->empty() || certificate->size() > kMaxDerBytes))
    return invalid(fmt::format("certificateDer {}", size_message(certificate->size())));
  if (chain) {
    // Envelopes made by build_telemetry_envelope already have their chains cut to five, so this
    // rule fires only for envelopes filled in by other means.
    if (chain->size() > kMaxChainEntries)
      return invalid(fmt::format("chainDer has {} certificates, over the model's {}", chain->size(),
                                 kMaxChainEntries));
    for (std::size_t i = 0; i < chain->size(); ++i) {
      const auto& entry = (*chain)[i];
      if (entry.empty() || entry.size() > kMaxDerBytes)
        return invalid(fmt::format("chainDer {} {}", i, size_message(entry.size())));
    }
  }
  return {};
}

// Splits off the text before the first colon and advances rest past that colon. With no colon it
// returns nothing and leaves rest untouched.
std::optional<std::string_view> take_field(std::string_view& rest) {
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto field = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  return field;
}

// Accepts 'qrn:nimbra', an optional run of lowercase letters and hyphens, ':sgl:', a region and an
// account that each hold some non-whitespace and no colon, then 'certificate/' and a non-empty id.
// For example 'qrn:nimbra:sgl:r-1:42:certificate/abc' passes, while '...:certificate/a/b' and a
// QRN with an empty account both fail.
bool is_certificate_qrn(std::string_view qrn) {
  constexpr std::string_view kPrefix = "qrn:nimbra";
  if (!qrn.starts_with(kPrefix)) return false;
  std::string_view rest = qrn.substr(kPrefix.size());
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == '-' || (rest[i] >= 'a' && rest[i] <= 'z'))) ++i;
  rest.remove_prefix(i);
  if (!rest.starts_with(":sgl:")) return false;
  rest.remove_prefix(5);
  auto region = take_field(rest);
  // The region is not checked with is_valid_region here: any colon-free field that holds some
  // non-whitespace passes.
  if (!region || !base::has_non_white_space(*region)) return false;
  auto account = take_field(rest);
  if (!account || !base::has_non_white_space(*account)) return false;
  constexpr std::string_view kResource = "certificate/";
  if (!rest.starts_with(kResource)) return false;
  auto id = rest.substr(kResource.size());
  // The id is not split with take_field, so it may contain colons, but it may not contain a slash.
  return !id.empty() && id.find('/') == std::string_view::npos;
}

// Keeps the first kMaxChainEntries entries and drops the rest. An absent chain stays absent.
void truncate_chain(std::optional<std::vector<Bytes>>& chain) {
  if (chain && chain->size() > kMaxChainEntries) chain->resize(kMaxChainEntries);
}

// The rules are checked in this order and the first failure is returned, so an observation with
// port 0 and a bad SNI reports only the port.
std::expected<void, TelemetryError> validate_observation(const DiscoveryObservation& o) {
  if (o.port == 0) return invalid(std::string("port is 0, outside the model's 1 to 65535"));
  if (o.sni) {
    if (auto r = check_length("sni", *o.sni, 253); !r) return r;
  }
  // Other outcomes may omit the certificate, but a successful probe must carry one.
  if (o.outcome == ProbeOutcome::success && !o.certificate_der)
    return invalid(std::string("a SUCCESS observation needs certificateDer"));
  // Each optional text, when present, must be 1 to 64 characters; absent texts pass.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"tlsVersion", &o.tls_version},
      {"cipherSuite", &o.cipher_suite},
      {"handshakeSignatureScheme", &o.handshake_signature_scheme},
      {"keyAlgorithm", &o.key_algorithm},
  };
  for (const auto& [member, value] : texts) {
    if (*value) {
      if (auto r = check_length(member, **value, 64); !r) return r;
    }
  }
  return check_der(o.certificate_der, o.chain_der);
}

std::expected<void, TelemetryError> validate_discovery(const DiscoveryPayload& p) {
  if (auto r = check_range("scanTime", p.scan_time); !r) return r;
  if (auto r = check_length("scanId", p.scan_id, 768); !r) return r;
  // Requires 1 ≤ batchIndex ≤ totalBatches ≤ 9999, so batch 3 of 2 and batch 0 of 1 both fail.
  // build_telemetry_envelope sets batchIndex to the header's index plus one.
  if (p.batch_index < 1 || p.batch_index > p.total_batches || p.total_batches > 9999)
    return invalid(
        fmt::format("batch {} of {}: the model's are 1 to {}, the index no more than the total",
                    p.batch_index, p.total_batches, 9999));
  const std::pair<std::string_view, const std::optional<std::uint32_t>*> counters[] = {
      {"totalTargetsProbed", &p.total_targets_probed},
      {"successfulProbes", &p.successful_probes},
      {"failedProbes", &p.failed_probes},
      {"droppedObservations", &p.dropped_observations},
      {"configuredCertificateCount", &p.configured_certificate_count},
  };
  for (const auto& [member, value] : counters) {
    if (auto r = check_counter(member, *value); !r) return r;
  }
  // At most 100 observations per batch. This is checked before any single observation is looked
  // at.
  if (p.observations.size() > 100)
    return invalid(fmt::format("{} observations, over the model's {}", p.observations.size(), 100));
  // The outer error names the zero-based observation position and carries the inner error with it,
  // e.g. "observation 4" around "port is 0, ...".
  for (std::size_t i = 0; i < p.observations.size(); ++i) {
    if (auto r = validate_observation(p.observations[i]); !r)
      return std::unexpected(TelemetryError(TelemetryErrorKind::InvalidRecord,
                                            fmt::format("observation {}", i),
                                            base::share_error(std::move(r.error()))));
  }
  return {};
}

std::expected<void, TelemetryError> validate_automation(const AutomationRecord& a) {
  // The QRN's length is checked before its shape, so an over-long QRN reports the length rule.
  if (auto r = check_length("certificateQrn", a.certificate_qrn, 256); !r) return r;
  if (!is_certificate_qrn(a.certificate_qrn))
    return invalid(std::string("certificateQrn isn't an Sgl certificate QRN"));
  if (auto r = check_range("eventTime", a.event_time); !r) return r;
  // Unlike the event time, the duration may be 0, but it must fit a signed 64-bit value.
  if (a.refresh_duration_milliseconds && *a.refresh_duration_milliseconds > kMaxI64)
    return invalid(fmt::format("refreshDurationMilliseconds is {}, over the model's {}",
                               *a.refresh_duration_milliseconds, kMaxI64));
  const std::pair<std::string_view, const std::optional<std::uint32_t>*> counters[] = {
      {"consecutiveFailures", &a.consecutive_failures},
      {"configuredCertificateCount", &a.configured_certificate_count},
      {"certIndex", &a.cert_index},
  };
  for (const auto& [member, value] : counters) {
    if (auto r = check_counter(member, *value); !r) return r;
  }
  // Only a failed refresh carries a code to check; a success status has no text.
  if (const auto* failure = std::get_if<RefreshFailure>(&a.result)) {
    if (auto r = check_length("the failure code", failure->code, 64); !r) return r;
  }
  if (a.refresh_cycle_id) {
    if (auto r = check_length("refreshCycleId", *a.refresh_cycle_id, 256); !r) return r;
  }
  return check_der(a.certificate_der, a.chain_der);
}

}  // namespace

// Each of these returns an empty view, through pick, for a value outside its table.
std::string_view wire_text(DeploymentType v) noexcept { return pick(kDeploymentWire, v); }
std::string_view wire_text(OsFamily v) noexcept { return pick(kOsWire, v); }
std::string_view wire_text(CpuArch v) noexcept { return pick(kArchWire, v); }
std::string_view wire_text(FailureStage v) noexcept { return pick(kStageWire, v); }
std::string_view wire_text(FilesOnDisk v) noexcept { return pick(kFilesWire, v); }
std::string_view wire_text(SuccessStatus v) noexcept { return pick(kStatusWire, v); }
std::string_view wire_text(ProbeOutcome v) noexcept { return pick(kOutcomeWire, v); }
std::string_view name(FailureCode v) noexcept { return pick(kFailureCodes, v); }
std::string_view log_text(Capability v) noexcept { return pick(kCapabilityLog, v); }
std::string_view log_text(PayloadType v) noexcept { return pick(kPayloadLog, v); }
std::string_view log_text(DeploymentType v) noexcept { return pick(kDeploymentLog, v); }
std::string_view log_text(FailureStage v) noexcept { return pick(kStageLog, v); }
std::string_view log_text(FilesOnDisk v) noexcept { return pick(kFilesLog, v); }
std::string_view log_text(SuccessStatus v) noexcept { return pick(kStatusLog, v); }
std::string_view log_text(ProbeOutcome v) noexcept { return pick(kOutcomeLog, v); }
std::string_view debug_name(DeploymentType v) noexcept { return pick(kDeploymentDebug, v); }

// Counts the bytes that are not UTF-8 continuation bytes (top bits 10). For 'aé', the bytes 61 C3
// A9 give 2.
std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// 'us-east-1' passes, while 'us-east' (no final digit), 'US-1' (upper case) and the empty string
// fail.
bool is_valid_region(std::string_view text) noexcept {
  if (text.empty() || !(text.back() >= '0' && text.back() <= '9')) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The final empty return is reached only for a value outside the three enumerators.
std::string to_string(HeaderError e) {
  switch (e) {
    case HeaderError::EmptyHostId:
      return "host_id must be non-empty";
    case HeaderError::EmptyBootNonce:
      return "boot_nonce must be non-empty";
    case HeaderError::BootNonceHasSeparator:
      return fmt::format("boot_nonce must not contain '{}'", ":");
  }
  return {};
}

// Joins the six fields with colons, using the log texts. For example, host 'h1', nonce 'n1', sgl,
// cert_automation, sequence 7 and index 0 give 'h1:n1:sgl:cert_automation:7:0'.
std::string format_idempotency_key(std::string_view host_id, std::string_view boot_nonce,
                                   Capability capability, PayloadType payload_type,
                                   std::uint64_t batch_sequence, std::uint32_t batch_index) {
  return fmt::format("{}:{}:{}:{}:{}:{}", host_id, boot_nonce, log_text(capability),
                     log_text(payload_type), batch_sequence, batch_index);
}

// Rejects, in this order, an empty host id, an empty boot nonce, or a nonce containing ':', the
// key's field separator. The os and arch fields come from the build constants, not from the
// identity, and the key is built last from the copied fields.
std::expected<TelemetryHeader, HeaderError> TelemetryHeader::make(
    Capability capability, PayloadType payload_type, std::uint64_t batch_sequence,
    std::uint32_t batch_index, const HostIdentity& identity, std::string_view agent_version) {
  if (identity.host_id.empty()) return std::unexpected(HeaderError::EmptyHostId);
  if (identity.boot_nonce.empty()) return std::unexpected(HeaderError::EmptyBootNonce);
  if (identity.boot_nonce.find(':') != std::string::npos)
    return std::unexpected(HeaderError::BootNonceHasSeparator);
  TelemetryHeader h;
  h.capability = capability;
  h.payload_type = payload_type;
  h.batch_sequence = batch_sequence;
  h.batch_index = batch_index;
  h.agent_version = agent_version;
  h.os = kHeaderOs;
  h.arch = kHeaderArch;
  h.region = identity.region;
  h.deployment_type = identity.deployment_type;
  h.host_id = identity.host_id;
  h.boot_nonce = identity.boot_nonce;
  h.idempotency_key = format_idempotency_key(h.host_id, h.boot_nonce, capability, payload_type,
                                             batch_sequence, batch_index);
  return h;
}

TelemetryEnvelope build_telemetry_envelope(const TelemetryHeader& header,
                                           TelemetryPayload payload) {
  // A discovery payload takes the header's batch index plus one, so header index 0 becomes batch
  // 1. At the uint32 maximum the index stays there instead of wrapping to 0, and validation then
  // rejects it under the 9999 rule.
  if (auto* d = std::get_if<DiscoveryPayload>(&payload)) {
    d->batch_index = header.batch_index == std::numeric_limits<std::uint32_t>::max()
                         ? header.batch_index
                         : header.batch_index + 1;
    // Chains are cut to five here, so later validation sees only their first entries.
    for (auto& o : d->observations) truncate_chain(o.chain_der);
  } else {
    truncate_chain(std::get<AutomationRecord>(payload).chain_der);
  }
  TelemetryEnvelope e{std::move(payload)};
  e.idempotency_key = header.idempotency_key;
  e.compute_id = header.host_id;
  e.schema_version = header.schema_version;
  e.compute_type = header.deployment_type;
  // Only the exact lower-case texts match, so an arch of 'riscv64' or 'unknown' becomes
  // CpuArch::Other.
  e.os = header.os == "linux"     ? OsFamily::Linux
         : header.os == "windows" ? OsFamily::Windows
         : header.os == "macos"   ? OsFamily::Macos
                                  : OsFamily::Other;
  e.arch = header.arch == "x86_64"    ? CpuArch::X86_64
           : header.arch == "aarch64" ? CpuArch::Arm64
                                      : CpuArch::Other;
  return e;
}

std::expected<void, TelemetryError> validate_telemetry_record(const TelemetryEnvelope& envelope) {
  // The envelope's rules are checked before the payload's: computeId is limited to 512 characters
  // and the key to 1024.
  if (auto r = check_length("computeId", envelope.compute_id, 512); !r) return r;
  if (auto r = check_length("idempotencyKey", envelope.idempotency_key, 1024); !r) return r;
  if (envelope.schema_version < 1 || envelope.schema_version > 999)
    return invalid(fmt::format("schemaVersion is {}, outside the model's 1 to {}",
                               envelope.schema_version, 999));
  if (const auto* d = std::get_if<DiscoveryPayload>(&envelope.payload))
    return validate_discovery(*d);
  return validate_automation(std::get<AutomationRecord>(envelope.payload));
}

TelemetryRequest telemetry_request_from_envelope(const TelemetryEnvelope& envelope) {
  TelemetryRequest r;
  // A discovery payload is sent as it is, while an automation record becomes a body holding
  // exactly that one record.
  if (const auto* d = std::get_if<DiscoveryPayload>(&envelope.payload)) {
    r.telemetry = *d;
  } else {
    r.telemetry = AutomationBody{{std::get<AutomationRecord>(envelope.payload)}};
  }
  r.compute_id = envelope.compute_id;
  r.idempotency_key = envelope.idempotency_key;
  r.compute_type = envelope.compute_type;
  r.os = envelope.os;
  r.arch = envelope.arch;
  r.schema_version = envelope.schema_version;
  return r;
}

}  // namespace keystead::telemetry

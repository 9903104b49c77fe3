/*
 * Builds certificate-automation telemetry records and reads and decodes token files.
 * AutomationTelemetryRecord::make draws a sequence number from a shared atomic counter, builds the
 * header and keeps the record's fields. write_json renders those fields as a dry-run log line, and
 * to_envelope converts them to the model's AutomationRecord and passes it to
 * build_telemetry_envelope. read_token_file reads a bounded prefix of a file, and
 * decode_token_payload base64url-decodes the second dot-separated segment of a token into UTF-8
 * text.
 */
#include "common/telemetry/records.h"

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "common/telemetry/cbor.h"
#include "platform/file_read.h"
#include "sdk/forgel-types/base64.h"

namespace keystead::telemetry {
namespace {

// Largest token file accepted, in bytes.
constexpr std::size_t kTokenLimit = 65536;

}  // namespace

std::expected<AutomationTelemetryRecord, HeaderError> AutomationTelemetryRecord::make(
    std::atomic<std::uint64_t>& counter, const HostIdentity& identity,
    std::string_view certificate_qrn, std::optional<Bytes> certificate_der,
    std::optional<std::vector<Bytes>> chain_der, RefreshOutcome outcome, std::uint64_t event_time,
    std::optional<std::uint64_t> refresh_duration_ms,
    std::optional<std::uint32_t> consecutive_failures,
    std::optional<std::uint32_t> total_configured_certs,
    std::optional<std::string> refresh_cycle_id, std::optional<std::uint32_t> cert_index) {
  // The counter advances even when the header is rejected below, so sequence numbers can skip.
  // fetch_add keeps them distinct across threads.
  const std::uint64_t sequence = counter.fetch_add(1);
  // Automation records always use batch index 0 in their header and key.
  auto header = TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation, sequence, 0,
                                      identity, kAgentVersion);
  if (!header) return std::unexpected(header.error());
  AutomationTelemetryRecord r;
  r.header_ = std::move(*header);
  r.certificate_qrn_ = certificate_qrn;
  r.certificate_der_ = std::move(certificate_der);
  r.chain_der_ = std::move(chain_der);
  r.outcome_ = outcome;
  r.event_time_ = event_time;
  r.refresh_duration_ms_ = refresh_duration_ms;
  r.consecutive_failures_ = consecutive_failures;
  r.total_configured_certs_ = total_configured_certs;
  r.refresh_cycle_id_ = std::move(refresh_cycle_id);
  r.cert_index_ = cert_index;
  return r;
}

std::expected<std::string, TelemetryError> AutomationTelemetryRecord::write_json() const {
  std::string out;
  out.reserve(128);
  forgel::json::JsonObjectWriter o(out);
  write_header_json(o, header_);
  o.key("certificate_qrn").string(certificate_qrn_);
  if (certificate_der_) o.key("certificate_der").string(forgel::base64::encode(*certificate_der_));
  if (chain_der_) {
    auto chain = o.key("chain_der").start_array();
    for (const auto& der : *chain_der_) chain.value().string(forgel::base64::encode(der));
    chain.finish();
  }
  // The outcome is a nested object whose keys depend on the result: success writes only a status,
  // while failure writes the stage, the code and files_on_disk.
  auto refresh = o.key("refresh_outcome").start_object();
  if (const auto* ok = std::get_if<RefreshSucceeded>(&outcome_)) {
    refresh.key("result").string("succeeded");
    refresh.key("status").string(log_text(ok->status));
  } else {
    const auto& failed = std::get<RefreshFailed>(outcome_);
    refresh.key("result").string("failed");
    refresh.key("stage").string(log_text(failed.stage));
    refresh.key("code").string(name(failed.code));
    refresh.key("files_on_disk").string(log_text(failed.files_on_disk));
  }
  refresh.finish();
  o.key("event_time").number(forgel::Number::pos_int(event_time_));
  json_optional_number(o, "refresh_duration_ms", refresh_duration_ms_);
  json_optional_number(o, "consecutive_failures", consecutive_failures_);
  json_optional_number(o, "total_configured_certs", total_configured_certs_);
  json_optional_text(o, "refresh_cycle_id", refresh_cycle_id_);
  json_optional_number(o, "cert_index", cert_index_);
  o.finish();
  return out;
}

std::optional<TelemetryEnvelope> AutomationTelemetryRecord::to_envelope() const {
  AutomationRecord a;
  a.certificate_qrn = certificate_qrn_;
  a.event_time = event_time_;
  if (const auto* ok = std::get_if<RefreshSucceeded>(&outcome_)) {
    a.result = ok->status;
  } else {
    const auto& failed = std::get<RefreshFailed>(outcome_);
    // The model holds the failure code as its name text, so FailureCode::EACCES_ becomes "EACCES",
    // and files_on_disk is always set.
    a.result = RefreshFailure{failed.stage, std::string(name(failed.code)), failed.files_on_disk};
  }
  a.certificate_der = certificate_der_;
  a.chain_der = chain_der_;
  a.refresh_duration_milliseconds = refresh_duration_ms_;
  a.consecutive_failures = consecutive_failures_;
  a.configured_certificate_count = total_configured_certs_;
  a.refresh_cycle_id = refresh_cycle_id_;
  a.cert_index = cert_index_;
  // The result always holds a value here, and validation is left to the caller.
  return build_telemetry_envelope(header_, std::move(a));
}

std::expected<std::string, TelemetryError> read_token_file(const std::string& path) {
  const auto fail = [](std::string message) {
    return std::unexpected(TelemetryError(TelemetryErrorKind::TokenFile, std::move(message)));
  };
  // One byte over the limit is read, whatever the file's size. The bytes are taken as they are:
  // a token that is not text fails later, when its payload is decoded.
  auto read = platform::read_regular_file_prefix(path, kTokenLimit + 1);
  // OS errors report the strerror text of the saved code, while other read failures use their own
  // message.
  if (!read) {
    if (read.error().kind == platform::FileReadError::Kind::Os)
      return fail(std::strerror(read.error().os_code));
    return fail(read.error().to_string());
  }
  // Reading the limit plus one byte lets a file of exactly 65536 bytes pass while catching any
  // longer one here.
  if (read->size() > kTokenLimit) return fail("larger than a token");
  return std::move(*read);
}

// Decodes the segment after the first dot, up to the next dot or the end, as unpadded base64url.
// '=' padding or any character outside the alphabet fails.
std::optional<std::string> decode_token_payload(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto segment = token.substr(dot + 1);
  segment = segment.substr(0, segment.find('.'));
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A length of 1 mod 4 leaves fewer than 8 bits for a final byte, so no encoding produces it;
  // e.g. 'a.b' fails.
  if (segment.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : segment) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and once 8 or more are held the top 8 become a byte. For
    // example, 'TWE' yields 'M' and 'a' with 2 zero bits left over.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // unused bits of the last character must be zero
  // The decoded payload must also be valid UTF-8.
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace keystead::telemetry

// CBOR for the telemetry call: the request encoder (preferred serialization, definite lengths,
// written member by member) and the decoder of the service's error body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/telemetry/payload.h"

namespace keystead::telemetry {

enum class CborMajor : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7
};

// Writing into memory does not fail; the error exists so callers can report it as text.
struct EncodeError {
  std::string message;
};

// Appends the initial byte and the shortest argument form.
void write_cbor_header(std::vector<std::uint8_t>& out, CborMajor major, std::uint64_t argument);
std::expected<void, EncodeError> build_telemetry_request(const TelemetryRequest& request,
                                                         std::vector<std::uint8_t>& out);
void encode_automation_record(std::vector<std::uint8_t>& out, const AutomationRecord& record);
void encode_observation(std::vector<std::uint8_t>& out, const DiscoveryObservation& observation);

// The service's CBOR error reply.
struct ErrorBody {
  std::optional<std::string> type;
  std::optional<std::int64_t> retry_after_seconds;
};

struct DecodeError {
  std::string message;
};

// Reads one map; bytes after it are not read. Never reads past `body`.
std::expected<ErrorBody, DecodeError> decode_error_body(std::span<const std::uint8_t> body);

// JSON forms for the dry-run log.
std::expected<void, EncodeError> write_telemetry_request_json(const TelemetryRequest& request,
                                                              std::string& out);
// Appends `text` as a JSON string with the telemetry escaping rules.
void append_json_string(std::string& out, std::string_view text);
// Appends the 13 header members of a record line (no braces, no leading comma).
void append_header_json(std::string& out, const TelemetryHeader& header);

}  // namespace keystead::telemetry

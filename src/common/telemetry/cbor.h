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
#include "sdk/forgel-json/serialize.h"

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
// The key "chainDer", the array head and each entry as a byte string.
void encode_chain_der(std::vector<std::uint8_t>& out, const std::vector<Bytes>& chain);
// A text key and a text value.
void encode_text_member(std::vector<std::uint8_t>& out, std::string_view key,
                        const std::string& value);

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

// JSON forms for the dry-run log, written with the SDK's compact JSON writers (the JSON escaping
// of every string and key).
std::expected<void, EncodeError> write_telemetry_request_json(const TelemetryRequest& request,
                                                              std::string& out);
// The 13 header members of a record line, written into an open object.
void write_header_json(forgel::json::JsonObjectWriter& object, const TelemetryHeader& header);
// A member written only when the value is present.
void json_optional_text(forgel::json::JsonObjectWriter& object, std::string_view key,
                        const std::optional<std::string>& value);
template <class T>
void json_optional_number(forgel::json::JsonObjectWriter& object, std::string_view key,
                          const std::optional<T>& value) {
  if (value) object.key(key).number(forgel::Number::pos_int(*value));
}

}  // namespace keystead::telemetry

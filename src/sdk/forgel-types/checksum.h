// The request-checksum and response-validation settings and their parsers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

// The request and response settings are separate enum types with the same names, so one cannot be
// passed where the other is expected.
enum class RequestChecksumCalculation : std::uint8_t { WhenSupported, WhenRequired };
enum class ResponseChecksumValidation : std::uint8_t { WhenSupported, WhenRequired };

// Holds the rejected text; request_checksum_calculation_from_str returns it.
class UnknownRequestChecksumCalculationError final : public Error {
 public:
  explicit UnknownRequestChecksumCalculationError(std::string v) : value_(std::move(v)) {}
  // The text as given, not lowercased or trimmed.
  const std::string& request_checksum_calculation() const { return value_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string value_;
};

class UnknownResponseChecksumValidationError final : public Error {
 public:
  explicit UnknownResponseChecksumValidationError(std::string v) : value_(std::move(v)) {}
  const std::string& response_checksum_validation() const { return value_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string value_;
};

// "when_supported" / "when_required", ASCII case ignored, not trimmed.
std::expected<RequestChecksumCalculation, UnknownRequestChecksumCalculationError>
request_checksum_calculation_from_str(std::string_view text);
// Follows the same rules as the request parser: the same two names, ASCII case ignored, no
// trimming.
std::expected<ResponseChecksumValidation, UnknownResponseChecksumValidationError>
response_checksum_validation_from_str(std::string_view text);

// Prints only the variant name, e.g. WhenSupported.
void debug_fmt(DebugFormatter& f, RequestChecksumCalculation v);
void debug_fmt(DebugFormatter& f, ResponseChecksumValidation v);

}  // namespace forgel

/*
 * Parses the two checksum settings from text, and formats the settings and their parse errors.
 * Both parsers accept the same two names, ignoring ASCII case. Any other text returns an error
 * that keeps the text as given, and that error's display message lists the accepted names.
 */
#include "sdk/forgel-types/checksum.h"

#include "sdk/forgel-types/internal/text.h"

namespace forgel {

namespace {
// Example: setting request_checksum_calculation with value "sometimes" writes: unknown
// request_checksum_calculation value "sometimes", please pass a known name ("when_supported",
// "when_required").
void write_unknown(std::string& out, std::string_view setting, std::string_view value) {
  out += "unknown ";
  out += setting;
  out += " value \"";
  out += value;
  out += "\", please pass a known name (\"when_supported\", \"when_required\")";
}
}  // namespace

void UnknownRequestChecksumCalculationError::fmt_display(std::string& out) const {
  write_unknown(out, "request_checksum_calculation", value_);
}
void UnknownRequestChecksumCalculationError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "UnknownRequestChecksumCalculationError")
      .field("request_checksum_calculation", value_)
      .finish();
}
void UnknownResponseChecksumValidationError::fmt_display(std::string& out) const {
  write_unknown(out, "response_checksum_validation", value_);
}
void UnknownResponseChecksumValidationError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "UnknownResponseChecksumValidationError")
      .field("response_checksum_validation", value_)
      .finish();
}

// "When_Required" parses to WhenRequired, but " when_required" (leading space) and "when-required"
// both fail.
std::expected<RequestChecksumCalculation, UnknownRequestChecksumCalculationError>
request_checksum_calculation_from_str(std::string_view text) {
  if (internal::eq_ignore_ascii_case(text, "when_supported"))
    return RequestChecksumCalculation::WhenSupported;
  if (internal::eq_ignore_ascii_case(text, "when_required"))
    return RequestChecksumCalculation::WhenRequired;
  // The text is copied into the error, so the error outlives the caller's view.
  return std::unexpected(UnknownRequestChecksumCalculationError(std::string(text)));
}

std::expected<ResponseChecksumValidation, UnknownResponseChecksumValidationError>
response_checksum_validation_from_str(std::string_view text) {
  if (internal::eq_ignore_ascii_case(text, "when_supported"))
    return ResponseChecksumValidation::WhenSupported;
  if (internal::eq_ignore_ascii_case(text, "when_required"))
    return ResponseChecksumValidation::WhenRequired;
  return std::unexpected(UnknownResponseChecksumValidationError(std::string(text)));
}

// Both enums have two values, so anything other than WhenSupported prints WhenRequired.
void debug_fmt(DebugFormatter& f, RequestChecksumCalculation v) {
  f.write(v == RequestChecksumCalculation::WhenSupported ? "WhenSupported" : "WhenRequired");
}
void debug_fmt(DebugFormatter& f, ResponseChecksumValidation v) {
  f.write(v == ResponseChecksumValidation::WhenSupported ? "WhenSupported" : "WhenRequired");
}

}  // namespace forgel

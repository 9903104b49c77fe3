// Text forms of primitive values for the wire writers, and the float and integer parsers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sdk/forgel-types/error.h"

namespace forgel {

// "true"/"false", decimal integers, and floats as "NaN", "Infinity", "-Infinity" or the shortest
// decimal text that reads back to the same value.
std::string primitive_to_text(bool v);
std::string primitive_to_text(std::int8_t v);
std::string primitive_to_text(std::int16_t v);
std::string primitive_to_text(std::int32_t v);
std::string primitive_to_text(std::int64_t v);
std::string primitive_to_text(std::uint64_t v);
std::string primitive_to_text(float v);
std::string primitive_to_text(double v);

class PrimitiveParseError final : public Error {
 public:
  explicit PrimitiveParseError(std::string_view type) : type_(type) {}
  std::string_view type() const { return type_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string_view type_;
};

std::expected<double, PrimitiveParseError> parse_f64(std::string_view text);
std::expected<float, PrimitiveParseError> parse_f32(std::string_view text);
std::expected<std::int32_t, PrimitiveParseError> parse_i32(std::string_view text);
std::expected<std::int64_t, PrimitiveParseError> parse_i64(std::string_view text);
std::expected<bool, PrimitiveParseError> parse_bool(std::string_view text);

}  // namespace forgel

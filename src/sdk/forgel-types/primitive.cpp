/*
 * Writes primitive values as text and parses text back into floats, integers and booleans. Failure
 * is reported as a PrimitiveParseError that names the target type. The float parsers first match
 * the exact words "Infinity", "-Infinity" and "NaN". Otherwise they fall back to
 * parse_float_general, which checks the decimal shape by hand before handing it to
 * std::from_chars. The integer parsers wrap std::from_chars with their own sign rules.
 */
#include "sdk/forgel-types/primitive.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/number_text.h"
#include "sdk/forgel-types/internal/text.h"

namespace forgel {

std::string primitive_to_text(bool v) { return v ? "true" : "false"; }
// std::to_string has no int8_t overload, so the value goes through int and prints as a number, not
// a character.
std::string primitive_to_text(std::int8_t v) { return std::to_string(v); }
std::string primitive_to_text(std::int16_t v) { return std::to_string(v); }
std::string primitive_to_text(std::int32_t v) { return std::to_string(v); }
std::string primitive_to_text(std::int64_t v) { return std::to_string(v); }
std::string primitive_to_text(std::uint64_t v) { return std::to_string(v); }
std::string primitive_to_text(float v) { return base::number_wire_text(v); }
std::string primitive_to_text(double v) { return base::number_wire_text(v); }

// Produces, for example, "failed to parse input as f64".
void PrimitiveParseError::fmt_display(std::string& out) const {
  out += "failed to parse input as ";
  out += type_;
}

void PrimitiveParseError::fmt_debug(DebugFormatter& f) const {
  DebugTuple(f, "PrimitiveParseError").field(DebugQuoted{type_}).finish();
}

namespace {

// The general float grammar: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits], or the
// words inf, infinity and nan in any case.
std::optional<double> parse_float_general(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // The sign is removed here and applied at the end, so the word checks and std::from_chars only
  // see unsigned text.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Any case is accepted after the sign, so "-Inf" and "+INFINITY" both parse.
  if (internal::eq_ignore_ascii_case(s, "inf") || internal::eq_ignore_ascii_case(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (internal::eq_ignore_ascii_case(s, "nan")) {
    return neg ? -std::numeric_limits<double>::quiet_NaN()
               : std::numeric_limits<double>::quiet_NaN();
  }
  // Validate the decimal shape ourselves; from_chars would also take "nan(...)" and hex forms.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit is needed on one side of the point: "5." and ".5" pass, a lone "." or "e5"
  // fails.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" fail.
    if (exp_digits == 0) return std::nullopt;
  }
  // There is no trimming: any leftover byte, such as in "1.5x" or " 1", fails.
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // On out-of-range input std::from_chars leaves v unchanged, so std::strtod computes the value
  // instead; "1e400" becomes infinity.
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(s);
    v = std::strtod(copy.c_str(), nullptr);  // an infinity or zero, correctly signed
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

template <class T>
std::optional<T> parse_integer(std::string_view s) {
  // One leading plus is removed here because std::from_chars does not take it; "+-5" and "++5" are
  // then refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  // std::from_chars takes a leading minus itself, so only an empty text or a bare "-" needs an
  // early refusal.
  if (s.empty() || s == "-") return std::nullopt;
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow and trailing text both fail; "2147483648" is refused for i32.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<double, PrimitiveParseError> parse_f64(std::string_view text) {
  // The wire spellings are matched case-sensitively first; other spellings go through the general
  // grammar.
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  auto v = parse_float_general(text);
  if (!v) return std::unexpected(PrimitiveParseError("f64"));
  return *v;
}

std::expected<float, PrimitiveParseError> parse_f32(std::string_view text) {
  if (text == "Infinity") return std::numeric_limits<float>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<float>::infinity();
  if (text == "NaN") return std::numeric_limits<float>::quiet_NaN();
  auto v = parse_float_general(text);
  if (!v) return std::unexpected(PrimitiveParseError("f32"));
  // The text is read as a double, then rounded to float.
  return static_cast<float>(*v);
}

std::expected<std::int32_t, PrimitiveParseError> parse_i32(std::string_view text) {
  auto v = parse_integer<std::int32_t>(text);
  if (!v) return std::unexpected(PrimitiveParseError("i32"));
  return *v;
}

std::expected<std::int64_t, PrimitiveParseError> parse_i64(std::string_view text) {
  auto v = parse_integer<std::int64_t>(text);
  if (!v) return std::unexpected(PrimitiveParseError("i64"));
  return *v;
}

// Only the exact lowercase words are accepted, untrimmed; "True" fails.
std::expected<bool, PrimitiveParseError> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(PrimitiveParseError("bool"));
}

}  // namespace forgel

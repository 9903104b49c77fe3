/*
 * Turns float and double values into text in a debug, a display and a wire shape. Each path
 * handles NaN and infinity itself, then calls shortest, which splits the shortest round-trip
 * scientific text from std::to_chars into a digit string, a point position and a sign. fixed and
 * exponent lay those digits out as plain decimal or as d.ddd e N. The debug and wire shapes choose
 * between them by magnitude, while the display shape always uses plain decimal.
 */
#include "sdk/forgel-types/internal/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace forgel::internal {
namespace {

// Shortest decimal digits of |v| and the exponent of the first digit: v = 0.d1d2... * 10^point.
struct Digits {
  std::string digits;  // no leading or trailing zeros, at least one digit
  int point = 0;       // position of the decimal point relative to the digits
  bool negative = false;
};

// Works for float and double through std::to_chars's overloads; for example 1234.5 becomes
// "1.2345e+03", so digits "12345", exponent 3, point 4.
template <class F>
Digits shortest(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr);
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // The '+' before the exponent is skipped because std::from_chars does not accept a leading plus;
  // a '-' is left for it to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific text has one digit before its point, so point is the exponent plus one: 1e-5 gives
  // point -4, meaning 0.1 × 10^-4.
  d.point = exp + 1;
  return d;
}

std::string fixed(const Digits& d, bool keep_point_zero) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  // Zero, negative zero included, keeps its sign: "-0.0" or "-0".
  if (d.digits == "0") {
    out += keep_point_zero ? "0.0" : "0";
    return out;
  }
  // For digits "15" with point -2, this writes "0." then two zeros then the digits: "0.0015".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (keep_point_zero) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

// Writes no plus sign and no padding in the exponent: digits "15" with point 17 give "1.5e16".
std::string exponent(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

template <class F>
std::string debug_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  Digits d = shortest(v);
  F a = std::fabs(v);
  // Zero never takes the exponent shape; 0.0001 stays "0.0001", while 0.00001 becomes "1e-5".
  if (a != 0 && (a >= F(1e16) || a < F(1e-4))) return exponent(d);
  return fixed(d, true);
}

template <class F>
std::string wire_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  Digits d = shortest(v);
  if (d.digits == "0") return d.negative ? "-0.0" : "0.0";
  // Points -4 to 16 cover magnitudes from 1e-5 up to below 1e16: 1e-5 (point -4) gives "0.00001",
  // 1e16 (point 17) gives "1e16".
  if (d.point > -5 && d.point <= 16) return fixed(d, true);
  return exponent(d);
}

}  // namespace

std::string f64_debug_text(double v) { return debug_text(v); }
std::string f32_debug_text(float v) { return debug_text(v); }

std::string f64_display_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fixed(shortest(v), false);
}

std::string f64_wire_text(double v) { return wire_text(v); }
std::string f32_wire_text(float v) { return wire_text(v); }

}  // namespace forgel::internal

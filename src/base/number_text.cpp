/*
 * Turns floats and durations into text. shortest splits a float's shortest round-trip scientific
 * text from to_chars into digits, sign and point position; fixed and exponent rebuild plain or
 * exponent notation from that. The debug, wire and display shapes differ in how they spell NaN and
 * infinities, where they switch to exponent form and whether a whole number keeps ".0".
 */
#include "base/number_text.h"

#include <cstdint>

#include <charconv>
#include <cmath>
#include <string_view>

namespace base {
namespace {

// Shortest decimal digits of |v| and the exponent of the first digit: v = 0.d1d2... * 10^point.
struct Digits {
  std::string digits;  // no leading or trailing zeros, at least one digit
  int point = 0;       // position of the decimal point relative to the digits
  bool negative = false;
};

template <class F>
Digits shortest(F v) {
  char buf[64];
  // With no precision, scientific to_chars gives the shortest digits that read back as v: 0.00125
  // -> "1.25e-03".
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
  // from_chars rejects a leading '+', so it is skipped; "1.25e-03" gives exp -3.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

std::string fixed(const Digits& d, bool keep_point_zero) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  // Zero of either sign reduces to digits "0", so only the sign survives: "-0" or "-0.0".
  if (d.digits == "0") {
    out += keep_point_zero ? "0.0" : "0";
    return out;
  }
  // Point before the digits: "125", point -2 -> "0.00125"; after them: "15", point 3 -> "150";
  // inside: "125", point 1 -> "1.25".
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

std::string exponent(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  // The point counts from before the first digit, so the exponent is one less: "15", point 17 ->
  // "1.5e16".
  out += std::to_string(d.point - 1);
  return out;
}

template <class F>
std::string debug_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  Digits d = shortest(v);
  F a = std::fabs(v);
  if (a != 0 && (a >= F(1e16) || a < F(1e-4))) return exponent(d);
  return fixed(d, true);
}

template <class F>
std::string wire_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  Digits d = shortest(v);
  if (d.digits == "0") return d.negative ? "-0.0" : "0.0";
  // Decides on the point: 1e-5 (point -4) stays "0.00001", while 1e-7 (point -6) and 1e16 (point
  // 17) take exponent form.
  if (d.point > -5 && d.point <= 16) return fixed(d, true);
  return exponent(d);
}

template <class F>
std::string display_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fixed(shortest(v), false);
}

// Writes the fraction `frac` of `digits` places (500'000'000 of 9 -> ".5"), trimmed.
void append_fraction(std::string& out, std::uint64_t frac, int digits) {
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Left-pads to the field width, so 5'000 of 9 places becomes "000005000", trimmed to ".000005".
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out.push_back('.');
  out += f;
}

}  // namespace

std::string number_text(double value) { return display_text(value); }
std::string number_text(float value) { return display_text(value); }

std::string number_text_with_point(double value) {
  // Non-finite values keep display_text's "NaN", "inf" and "-inf".
  if (!std::isfinite(value)) return display_text(value);
  return fixed(shortest(value), true);
}

std::string number_debug_text(double value) { return debug_text(value); }
std::string number_debug_text(float value) { return debug_text(value); }
std::string number_wire_text(double value) { return wire_text(value); }
std::string number_wire_text(float value) { return wire_text(value); }

std::string duration_text(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kPerSec = 1'000'000'000, kPerMilli = 1'000'000, kPerMicro = 1'000;
  std::string out;
  const std::int64_t count = d.count();
  if (count < 0) out.push_back('-');
  // Magnitude without overflow on the most negative value.
  const std::uint64_t total =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  const std::uint64_t secs = total / kPerSec, nanos = total % kPerSec;
  // 1'500'000'000 ns gives secs 1 and nanos 500'000'000, written "1.5s"; under a second, millis
  // and then micros are used, so 2'250 ns -> "2.25µs".
  if (secs > 0) {
    out += std::to_string(secs);
    append_fraction(out, nanos, 9);
    out += 's';
  } else if (nanos >= kPerMilli) {
    out += std::to_string(nanos / kPerMilli);
    append_fraction(out, nanos % kPerMilli, 6);
    out += "ms";
  } else if (nanos >= kPerMicro) {
    out += std::to_string(nanos / kPerMicro);
    append_fraction(out, nanos % kPerMicro, 3);
    out += "\xC2\xB5s";
  } else {
    out += std::to_string(nanos) + "ns";
  }
  return out;
}

}  // namespace base

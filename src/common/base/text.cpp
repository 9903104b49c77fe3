#include "common/base/text.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/base/utf8.h"

namespace keystead {
namespace {

// Characters that the debug form shows escaped although they are valid text: format and
// separator characters that would be invisible, and combining marks that would attach to the
// quote or the previous character.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Space separators other than the ASCII space.
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
      c == 0x3000) {
    return true;
  }
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x300 && c <= 0x36F) return true;    // combining diacritical marks
  if (c >= 0x600 && c <= 0x605) return true;    // Arabic number signs
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;  // combining marks extended
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;  // combining marks supplement
  if (c >= 0x200B && c <= 0x200F) return true;  // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return true;  // separators and embeddings
  if (c >= 0x2060 && c <= 0x206F) return true;  // invisible operators
  if (c >= 0x20D0 && c <= 0x20FF) return true;  // combining marks for symbols
  if (c >= 0xD800 && c <= 0xDFFF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;    // private use
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0xFE20 && c <= 0xFE2F) return true;    // combining half marks
  if (c >= 0xFFF0 && c <= 0xFFFB) return true;    // specials
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;  // tags, variation selectors supplement
  if (c >= 0xF0000) return true;                  // private use planes
  return false;
}

void append_escaped(std::string& out, std::string_view valid) {
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    char32_t c = decode_utf8_at(valid, pos);
    switch (c) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(valid.substr(start, pos - start));
    }
  }
}

// Writes the fraction `frac` of `digits` places (e.g. 500'000'000 of 9 -> ".5"), trimmed.
void append_fraction(std::string& out, std::uint64_t frac, int digits) {
  if (frac == 0) return;
  std::string s = fmt::format("{:0{}}", frac, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  out += '.';
  out += s;
}

template <class F>
std::string shortest(F value, std::chars_format format) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, format);
  return std::string(buf, res.ptr);
}

template <class F>
std::string with_point(F value) {
  std::string s = shortest(value, std::chars_format::fixed);
  if (std::isfinite(value) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <class F>
std::string debug_number(F value) {
  const F mag = std::fabs(value);
  if (std::isfinite(value) && mag != 0 && (mag < F(1e-4) || mag >= F(1e16))) {
    // to_chars writes "1.5e-05" / "1e+16"; the debug form is "1.5e-5" / "1e16".
    std::string s = shortest(value, std::chars_format::scientific);
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = exponent[0] == '-';
    std::size_t first = (exponent[0] == '-' || exponent[0] == '+') ? 1 : 0;
    while (first + 1 < exponent.size() && exponent[first] == '0') ++first;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(first);
  }
  return with_point(value);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    std::size_t good = valid_utf8_prefix(text);
    append_escaped(out, text.substr(0, good));
    text.remove_prefix(good);
    if (!text.empty()) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kPerSec = 1'000'000'000, kPerMilli = 1'000'000, kPerMicro = 1'000;
  std::string out;
  std::int64_t count = d.count();
  if (count < 0) {
    out += '-';
  }
  // Magnitude without overflow on the most negative value.
  std::uint64_t total =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::uint64_t secs = total / kPerSec, nanos = total % kPerSec;
  if (secs > 0) {
    out += fmt::format("{}", secs);
    append_fraction(out, nanos, 9);
    out += 's';
  } else if (nanos >= kPerMilli) {
    out += fmt::format("{}", nanos / kPerMilli);
    append_fraction(out, nanos % kPerMilli, 6);
    out += "ms";
  } else if (nanos >= kPerMicro) {
    out += fmt::format("{}", nanos / kPerMicro);
    append_fraction(out, nanos % kPerMicro, 3);
    out += "\xC2\xB5s";
  } else {
    out += fmt::format("{}ns", nanos);
  }
  return out;
}

std::string number_text(double value) { return shortest(value, std::chars_format::fixed); }
std::string number_text(float value) { return shortest(value, std::chars_format::fixed); }
std::string number_text_with_point(double value) { return with_point(value); }
std::string number_debug_text(double value) { return debug_number(value); }
std::string number_debug_text(float value) { return debug_number(value); }

}  // namespace keystead

#pragma once

// ASCII character classes and the percent-encoding forms the wire texts use. Locale-free:
// the C library's classes (std::isalnum and friends) follow the process locale, where a
// letter outside ASCII may count as one.

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace base {

constexpr bool ascii_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool ascii_is_alnum(unsigned char c) { return ascii_is_alpha(c) || ascii_is_digit(c); }
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when they differ only in the letter case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit in either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character of an HTTP token (a method or a header name): visible ASCII except the
// separators.
constexpr bool is_tchar(unsigned char c) {
  if (ascii_is_alnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// A whole HTTP token: not empty, every character a token character.
constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// The unreserved characters of a URI, kept as they are by every percent-encoder here.
constexpr bool is_unreserved(unsigned char c) {
  return ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Every byte but the unreserved ones (and "/" when `keep_slash`) as "%XX", upper-case hex.
inline std::string percent_encode(std::string_view text, bool keep_slash = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "%XX" with two hex digits as that byte; anything else, a malformed "%" included, as it is.
// With `plus_as_space` (the form encoding of a query) "+" is a space. The result is bytes,
// not necessarily UTF-8.
inline std::string percent_decode(std::string_view s, bool plus_as_space = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (plus_as_space && c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The form decoding of a query's names and values: "+" as space, "%XX" as bytes, and the bytes
// read as UTF-8 with each invalid sequence replaced by U+FFFD.
inline std::string form_decode(std::string_view s) {
  return from_utf8_lossy(percent_decode(s, true));
}

}  // namespace base

/*
 * Validates and decodes UTF-8 by the Unicode well-formedness rules. sequence_length checks one
 * sequence at a time, and the prefix, validity, lossy-decoding and trimming helpers all walk the
 * text with it. They therefore agree on where an ill-formed subsequence starts and how many bytes
 * it spans.
 */
#include "base/utf8.h"

#include <cstdint>
#include <optional>

namespace base {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad_len` set to the length of the
// maximal subpart of an ill-formed sequence (at least one byte).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad_len) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // lo and hi bound only the second byte; narrowing them for E0, ED, F0 and F4 rejects overlong
  // forms, surrogates and code points past U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Lead bytes 80 to C1 and F5 to FF start no sequence and count as one bad byte.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end counts the bytes it has as the bad part: E2 82 at the end of
    // the text gives bad_len 2.
    if (i + k >= s.size()) {
      bad_len = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

// The code point at `i` and its length; an ill-formed sequence gives none and its maximal
// subpart's length.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) noexcept {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(s, i, bad);
  if (n == 0) {
    i += bad;
    return std::nullopt;
  }
  std::size_t pos = i;
  i += n;
  // decode_utf8_at's precondition holds here because sequence_length has just accepted the
  // sequence at pos.
  return decode_utf8_at(s, pos);
}

}  // namespace

bool is_unicode_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  // begin starts at size as a not-found mark, and end follows the end of the last character that
  // is not white space, so for "  a " begin is 2 and end is 3.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto cp = next_code_point(text, i);
    if (!cp || !is_unicode_white_space(*cp)) {
      if (begin == text.size()) begin = start;
      end = i;
    }
  }
  return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

bool has_non_white_space(std::string_view text) noexcept {
  return !trim_unicode_white_space(text).empty();
}

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_length(bytes, i, bad);
    // Stops at the first ill-formed sequence: for "ab\xFF" this returns 2.
    if (n == 0) return i;
    i += n;
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  return valid_utf8_prefix(bytes) == bytes.size();
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      // One U+FFFD per maximal subpart: E2 82 'X' becomes U+FFFD then 'X', since bad is 2.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t decode_utf8_at(std::string_view s, std::size_t& pos) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  // The mask keeps the lead byte's payload bits, 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes; C3
  // A9 gives (0x03 << 6) | 0x29 = U+00E9.
  char32_t cp = b0 & (0x3F >> extra);
  ++pos;
  for (int k = 0; k < extra && pos < s.size(); ++k, ++pos) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[pos]) & 0x3F);
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace base

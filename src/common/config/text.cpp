/*
 * Turns UTF-8 text into code points one sequence at a time. The lead byte fixes the sequence
 * length and the smallest value allowed for that length, and each continuation byte adds six bits.
 * A truncated sequence, a malformed sequence, an overlong form, a surrogate or a value above
 * U+10FFFF gives -1 after skipping only one byte. decode_utf8 replaces each -1 with U+FFFD.
 */
#include "common/config/text.h"

namespace keystead::config {
namespace {

// Returns the code point at `i` and advances `i`, or -1 for an invalid sequence (advancing one
// byte).
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example, C0 80 builds cp 0, which is below min 0x80, so this overlong form is rejected; ED
  // A0 80 builds 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return static_cast<long>(cp);
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  // Every code point uses at least one byte, so the output never holds more entries than the input
  // has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const long cp = next_code_point(text, i);
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
  }
  return out;
}

}  // namespace keystead::config

/*
 * Provides ASCII case-insensitive comparison and UTF-8 checking. sequence_at tests one encoded
 * character against the well-formed byte ranges. utf8_valid_up_to walks a buffer with it and stops
 * at the first bad sequence. utf8_lossy walks the same way and puts one U+FFFD in place of each
 * maximal invalid subpart.
 */
#include "sdk/forgel-runtime-api/internal/text.h"

namespace forgel::internal {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z fold; bytes of 0x80 and above must match exactly, so non-ASCII letters that
    // differ in case compare unequal.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Length of the valid sequence starting at s[i], or 0 when it is invalid; `maximal` receives
// the length of the maximal invalid subpart (at least 1) when invalid.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& maximal) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // After E0 the next byte must be at least A0, which shuts out overlong three-byte forms; after
    // ED it must be at most 9F, which shuts out the surrogate range.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // After F0 the next byte must be at least 90, which shuts out overlong forms; after F4 it must
    // be at most 8F, which shuts out anything above U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end is invalid, and maximal keeps the bytes matched so far: for a
    // buffer ending E2 82, k=1 sets maximal to 2 and k=2 returns 0.
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

std::size_t utf8_valid_up_to(std::string_view bytes) {
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_at(bytes, i, maximal);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_at(bytes, i, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // The whole maximal subpart gets one replacement. For E2 82 41, the 41 fails at k=2 with
      // maximal 2, so the output is U+FFFD and then 'A'.
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace forgel::internal

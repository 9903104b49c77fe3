/*
 * Validates, encodes and repairs UTF-8 byte strings. A strict validator rejects overlong forms,
 * surrogates and code points above U+10FFFF. An encoder appends one code point. A shared
 * per-sequence checker, `sequence_at`, feeds both the valid-prefix length and the lossy
 * conversion, so those two always agree on where a sequence is invalid.
 */
#include "sdk/forgel-types/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace forgel {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // Any byte with its high bit set stops the fast path, and that byte is then checked on its
      // own below.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    // The lead byte fixes the sequence length and supplies the top bits of the code point; a
    // continuation byte (10xxxxxx) or any byte from F8 up reaches the final branch and is
    // rejected.
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum per length rejects overlong forms: C0 80 builds cp 0, below 0x80, so it fails,
    // while C3 A9 builds 0xE9 and passes.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For example, U+20AC takes the three-byte branch below and gives E2 82 AC.
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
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
  // lo and hi bound only the first continuation byte: E0 needs A0..BF (no overlong forms), ED
  // needs 80..9F (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the input is invalid, and `maximal` keeps the count of the
    // bytes that were valid so far.
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // For E2 82 41, the byte 82 passes and sets maximal to 2, then 41 fails, so the lossy
    // conversion replaces E2 82 with one U+FFFD and then reads 41 as its own character.
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_at(bytes, i, maximal);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_at(bytes, i, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping the maximal invalid subpart makes one replacement character per broken sequence
      // rather than one per byte; `maximal` is always at least 1, so the loop always advances.
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace forgel

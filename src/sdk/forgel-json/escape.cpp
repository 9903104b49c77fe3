/*
 * Converts between JSON string content and plain text. unescape_string resolves backslash escapes
 * and joins UTF-16 surrogate pairs into one code point; when there is no backslash it returns the
 * input view without copying. escape_string does the reverse, escaping quotes, backslashes and
 * control bytes, and likewise returns a view when nothing needs escaping. EscapeError records
 * which escape failed and formats it for display and debugging.
 */
#include "sdk/forgel-json/escape.h"

#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "crypto/core/mem.h"

namespace forgel::json {

void EscapeError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::ExpectedSurrogatePair:
      out += "expected a UTF-16 surrogate pair, but got ";
      out += text_;
      out += " as the low word";
      return;
    case Kind::InvalidEscapeCharacter:
      out += "invalid JSON escape: \\";
      out += text_;
      return;
    case Kind::InvalidSurrogatePair: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", high_, low_);
      out += "invalid surrogate pair: ";
      out += buf;
      return;
    }
    case Kind::InvalidUnicodeEscape:
      out += "invalid JSON Unicode escape: \\u";
      out += text_;
      return;
    case Kind::InvalidUtf8:
      out += "invalid UTF-8 codepoint in JSON string";
      return;
    case Kind::UnexpectedEndOfString:
      out += "unexpected end of string";
      return;
  }
}

void EscapeError::fmt_debug(DebugFormatter& f) const {
  struct KindView {
    const EscapeError& e;
  };
  struct KindFmt {
    static void fmt(const void* p, DebugFormatter& f) {
      const EscapeError& e = static_cast<const KindView*>(p)->e;
      switch (e.kind_) {
        case Kind::ExpectedSurrogatePair:
          DebugTuple(f, "ExpectedSurrogatePair").field(e.text_).finish();
          return;
        case Kind::InvalidEscapeCharacter:
          DebugTuple(f, "InvalidEscapeCharacter").field(e.text_[0]).finish();
          return;
        case Kind::InvalidSurrogatePair:
          DebugTuple(f, "InvalidSurrogatePair").field(e.high_).field(e.low_).finish();
          return;
        case Kind::InvalidUnicodeEscape:
          DebugTuple(f, "InvalidUnicodeEscape").field(e.text_).finish();
          return;
        case Kind::InvalidUtf8:
          f.write("InvalidUtf8");
          return;
        case Kind::UnexpectedEndOfString:
          f.write("UnexpectedEndOfString");
          return;
      }
    }
  };
  KindView v{*this};
  DebugStruct(f, "EscapeError").field_erased("kind", &v, &KindFmt::fmt).finish();
}

namespace {

// Replaces invalid UTF-8 with U+FFFD, for error texts.
std::string lossy(std::string_view s) {
  // Valid text is copied unchanged; otherwise every non-ASCII byte, even one inside a valid
  // sequence, becomes U+FFFD.
  if (base::is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      out += "\xef\xbf\xbd";
    }
  }
  return out;
}

// A "\uXXXX" escape at the start of `s`.
std::expected<std::uint16_t, EscapeError> read_code_unit(std::string_view s) {
  if (s.size() < 6) return std::unexpected(EscapeError::unexpected_end_of_string());
  if (s[0] != '\\' || s[1] != 'u') {
    return std::unexpected(EscapeError::expected_surrogate_pair(lossy(s.substr(0, 6))));
  }
  std::string_view digits = s.substr(2, 4);
  // The digits are checked as UTF-8 before they are copied into error text.
  if (!base::is_valid_utf8(digits)) return std::unexpected(EscapeError::invalid_utf8());
  std::uint16_t v = 0;
  for (char c : digits) {
    int h = base::hex_value(c);
    if (h < 0) return std::unexpected(EscapeError::invalid_unicode_escape(std::string(digits)));
    // Builds the value one hex digit at a time, most significant first: "00e9" gives 0x00E9.
    v = static_cast<std::uint16_t>(v * 16 + h);
  }
  return v;
}

}  // namespace

std::expected<MaybeOwned, EscapeError> unescape_string(std::string_view raw) {
  std::size_t first = raw.find('\\');
  // Without a backslash there is nothing to resolve, so the raw view is returned with no copy.
  if (first == std::string_view::npos) return MaybeOwned(raw);
  std::string out;
  // Unescaping never lengthens the text, so `out` is never moved while it is filled.
  out.reserve(raw.size());
  // The text may be a secret value: what a malformed escape leaves half-built is wiped before it
  // is freed (a finished copy is the caller's to keep or wipe).
  struct WipeUnlessKept {
    std::string& text;
    bool keep = false;
    ~WipeUnlessKept() {
      if (!keep && text.capacity() != 0) crypto::cleanse(text.data(), text.capacity());
    }
  } half_built{out};
  // Bytes before the first backslash are copied in one step.
  out.append(raw.substr(0, first));
  std::size_t i = first;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= raw.size()) return std::unexpected(EscapeError::unexpected_end_of_string());
    char e = raw[i + 1];
    switch (e) {
      case '"':
      case '/':
      case '\\':
        out.push_back(e);
        i += 2;
        break;
      case 'b':
        out.push_back('\b');
        i += 2;
        break;
      case 'f':
        out.push_back('\f');
        i += 2;
        break;
      case 'n':
        out.push_back('\n');
        i += 2;
        break;
      case 'r':
        out.push_back('\r');
        i += 2;
        break;
      case 't':
        out.push_back('\t');
        i += 2;
        break;
      case 'u': {
        auto high = read_code_unit(raw.substr(i));
        if (!high) return std::unexpected(std::move(high.error()));
        if (*high >= 0xd800 && *high <= 0xdbff) {
          auto low = read_code_unit(raw.substr(i + 6));
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xdc00 || *low > 0xdfff) {
            return std::unexpected(EscapeError::invalid_surrogate_pair(*high, *low));
          }
          base::append_utf8(out, 0x10000 + (static_cast<std::uint32_t>(*high) - 0xd800) * 0x400 +
                                     (*low - 0xdc00));
          i += 12;
        } else if (*high >= 0xdc00 && *high <= 0xdfff) {
          return std::unexpected(
              EscapeError::invalid_unicode_escape(std::string(raw.substr(i + 2, 4))));
        } else {
          base::append_utf8(out, *high);
          i += 6;
        }
        break;
      }
      default:
        return std::unexpected(EscapeError::invalid_escape_character(e));
    }
  }
  // Unescaped bytes are copied without checks, so the finished text is validated once here.
  if (!base::is_valid_utf8(out)) return std::unexpected(EscapeError::invalid_utf8());
  // Success is marked so the guard does not wipe the text being returned.
  half_built.keep = true;
  return MaybeOwned(std::move(out));
}

namespace {
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
}  // namespace

MaybeOwned escape_string(std::string_view text) {
  // Finds the first byte that needs escaping; if there is none, the input is returned as a view.
  std::size_t i = 0;
  while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return MaybeOwned(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // At least one byte grows into an escape, hence the extra byte.
  out.reserve(text.size() + 1);
  out.append(text.substr(0, i));
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          // Non-ASCII bytes and '/' are copied unchanged.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return MaybeOwned(std::move(out));
}

}  // namespace forgel::json

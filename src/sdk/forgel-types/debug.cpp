/*
 * Produces Rust-style debug text through DebugFormatter, which appends to an output string and
 * indents each new line by four spaces per nesting level. Scalar writers escape strings,
 * characters and bytes, and print integers, hex, floats and durations. The builders DebugStruct,
 * DebugTuple, DebugList and DebugMap write a name or opener when constructed, then each field
 * through an untyped pointer and a function pointer, then closing text in finish(), which comes
 * after the last field. In alternate mode each field goes on its own line inside nested();
 * otherwise fields share one line, separated by ", ".
 */
#include "sdk/forgel-types/debug.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "sdk/forgel-types/internal/float_text.h"
#include "sdk/forgel-types/utf8.h"

namespace forgel {

// At indent 0 the text is appended unchanged. Otherwise indentation is inserted at each line
// start, and at_line_start_ carries over between calls, so a line built from several writes is
// indented only once.
void DebugFormatter::write(std::string_view text) {
  if (indent_ == 0) {
    out_->append(text);
    if (!text.empty()) at_line_start_ = text.back() == '\n';
    return;
  }
  while (!text.empty()) {
    if (at_line_start_) out_->append(static_cast<std::size_t>(indent_) * 4, ' ');
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out_->append(text);
      at_line_start_ = false;
      return;
    }
    out_->append(text.substr(0, nl + 1));
    at_line_start_ = true;
    text.remove_prefix(nl + 1);
  }
}

namespace {

// Characters that print as \u{...}: controls, and the few format and separator characters that
// would otherwise hide in a log line.
bool is_printable(char32_t c) {
  // C0 controls, DEL and C1 controls.
  if (c < 0x20 || c == 0x7f) return false;
  if (c >= 0x80 && c <= 0x9f) return false;
  if (c == 0xad) return false;
  if (c >= 0x200b && c <= 0x200f) return false;
  if (c >= 0x2028 && c <= 0x202e) return false;
  if (c >= 0x2060 && c <= 0x206f) return false;
  if (c == 0xfeff) return false;
  if (c >= 0xfff9 && c <= 0xfffb) return false;
  if (c == 0xfffe || c == 0xffff) return false;
  if (c >= 0xe000 && c <= 0xf8ff) return false;
  if (c >= 0xf0000) return false;
  return true;
}

// Lies above the highest code point, 0x10FFFF, so it cannot collide with a decoded character.
constexpr char32_t kInvalidByte = 0xffffffff;

// Decodes one UTF-8 sequence; an invalid byte gives kInvalidByte and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return kInvalidByte;
  }
  // A sequence cut off by the end of the text consumes only its lead byte.
  if (i + len > s.size()) {
    ++i;
    return kInvalidByte;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return kInvalidByte;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past 0x10FFFF and surrogates; the two bytes C0 80 decode to 0,
  // which is below 0x80, and are rejected.
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return kInvalidByte;
  }
  i += len;
  return cp;
}

// quote is escaped only when it matches, so a single quote inside a double-quoted string is
// printed as is.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\\':
      out += "\\\\";
      return;
    case 0:
      out += "\\0";
      return;
    default:
      break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (!is_printable(c)) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out += "}";
    return;
  }
  append_utf8(out, c);
}

}  // namespace

// Builds the whole quoted text first and then makes one write, so indentation is applied once at
// its start.
void DebugFormatter::write_quoted(std::string_view text) {
  std::string tmp;
  tmp.reserve(text.size() + 2);
  tmp.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (c == kInvalidByte) {
      // Bytes that are not UTF-8 print as \xNN.
      static constexpr char kHex[] = "0123456789ABCDEF";
      // An invalid sequence advanced i by a single byte, so the byte at `at` is the one to print.
      auto b = static_cast<unsigned char>(text[at]);
      tmp += "\\x";
      tmp.push_back(kHex[b >> 4]);
      tmp.push_back(kHex[b & 15]);
      continue;
    }
    append_escaped(tmp, c, '"');
  }
  tmp.push_back('"');
  write(tmp);
}

void DebugFormatter::write_char(char32_t c) {
  std::string tmp = "'";
  append_escaped(tmp, c, '\'');
  tmp.push_back('\'');
  write(tmp);
}

// Printable ASCII prints as itself; every other byte prints as \xNN in lowercase.
void DebugFormatter::write_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tmp = "b\"";
  for (auto b : bytes) {
    switch (b) {
      case '\n':
        tmp += "\\n";
        break;
      case '\r':
        tmp += "\\r";
        break;
      case '\t':
        tmp += "\\t";
        break;
      case 0:
        tmp += "\\0";
        break;
      case '\\':
        tmp += "\\\\";
        break;
      case '"':
        tmp += "\\\"";
        break;
      default:
        if (b >= 0x20 && b <= 0x7e) {
          tmp.push_back(static_cast<char>(b));
        } else {
          tmp += "\\x";
          tmp.push_back(kHex[b >> 4]);
          tmp.push_back(kHex[b & 15]);
        }
    }
  }
  tmp.push_back('"');
  write(tmp);
}

void DebugFormatter::write_int(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  write(std::string_view(buf, r.ptr));
}

void DebugFormatter::write_uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  write(std::string_view(buf, r.ptr));
}

void DebugFormatter::write_hex(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  // to_chars writes lowercase hex, so Upper mode shifts a..f by 32 to get A..F.
  if (hex_ == Hex::Upper) {
    for (char* p = buf; p != r.ptr; ++p)
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 32);
  }
  write(std::string_view(buf, r.ptr));
}

void DebugFormatter::write_f64(double v) { write(internal::f64_debug_text(v)); }
void DebugFormatter::write_f32(float v) { write(internal::f32_debug_text(v)); }

// Picks the largest unit that the value reaches and trims trailing fraction zeros: 1'500'000 ns
// prints as "1.5ms", and 999 ns as "999ns".
void DebugFormatter::write_duration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string tmp;
  if (ns < 0) {
    // Durations are never negative in the SDK; a negative one prints with a sign.
    tmp.push_back('-');
    ns = -ns;
  }
  std::uint64_t whole;
  std::uint64_t frac;
  int digits;
  const char* unit;
  // Units step by powers of a thousand. The third branch counts whole thousands of nanoseconds
  // with three fraction digits.
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000;
    frac = ns % 1'000'000'000;
    digits = 9;
    unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000;
    frac = ns % 1'000'000;
    digits = 6;
    unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000;
    frac = ns % 1'000;
    digits = 3;
    unit = "\xc2\xb5s";
  } else {
    whole = ns;
    frac = 0;
    digits = 0;
    unit = "ns";
  }
  tmp += std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Pads the fraction to the unit's digit count before trimming, so 5'000'001 ns gives
    // "5.000001ms" rather than "5.1ms".
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    tmp.push_back('.');
    tmp += f;
  }
  tmp += unit;
  write(tmp);
}

// Builders.

DebugStruct::DebugStruct(DebugFormatter& f, std::string_view name) : f_(f) { f_.write(name); }

// Alternate mode gives "Name {" followed by one indented "name: value," line per field and a
// closing "}"; otherwise it gives "Name { a: 1, b: 2 }".
DebugStruct& DebugStruct::field_erased(std::string_view name, const void* p, detail::DebugFn fn) {
  if (f_.alternate()) {
    if (!has_fields_) f_.write(" {\n");
    f_.nested([&] {
      f_.write(name);
      f_.write(": ");
      fn(p, f_);
      f_.write(",\n");
    });
  } else {
    f_.write(has_fields_ ? ", " : " { ");
    f_.write(name);
    f_.write(": ");
    fn(p, f_);
  }
  has_fields_ = true;
  return *this;
}

DebugStruct& DebugStruct::field_raw(std::string_view name, std::string_view raw) {
  DebugRaw r{raw};
  return field(name, r);
}

// With no fields, only the name that the constructor wrote remains.
void DebugStruct::finish() {
  if (has_fields_) f_.write(f_.alternate() ? "}" : " }");
}

// Without fields this writes "Name { .. }"; with fields, ".." takes the last slot.
void DebugStruct::finish_non_exhaustive() {
  if (!has_fields_) {
    f_.write(" { .. }");
  } else if (f_.alternate()) {
    f_.nested([&] { f_.write("..\n"); });
    f_.write("}");
  } else {
    f_.write(", .. }");
  }
}

// empty_name_ marks an unnamed tuple, which needs a trailing comma when it has one field, as in
// "(x,)".
DebugTuple::DebugTuple(DebugFormatter& f, std::string_view name)
    : f_(f), empty_name_(name.empty()) {
  f_.write(name);
}

DebugTuple& DebugTuple::field_erased(const void* p, detail::DebugFn fn) {
  if (f_.alternate()) {
    if (fields_ == 0) f_.write("(\n");
    f_.nested([&] {
      fn(p, f_);
      f_.write(",\n");
    });
  } else {
    f_.write(fields_ == 0 ? "(" : ", ");
    fn(p, f_);
  }
  ++fields_;
  return *this;
}

DebugTuple& DebugTuple::field_raw(std::string_view raw) {
  DebugRaw r{raw};
  return field(r);
}

void DebugTuple::finish() {
  if (fields_ == 0) return;
  // A one-field unnamed tuple written on one line would otherwise read as a parenthesized value.
  if (fields_ == 1 && empty_name_ && !f_.alternate()) f_.write(",");
  f_.write(")");
}

// The caller picks the brackets, so the same builder prints both lists and sets.
DebugList::DebugList(DebugFormatter& f, char open, char close) : f_(f), close_(close) {
  f_.write(open);
}

DebugList& DebugList::entry_erased(const void* p, detail::DebugFn fn) {
  if (f_.alternate()) {
    if (!has_entries_) f_.write("\n");
    f_.nested([&] {
      fn(p, f_);
      f_.write(",\n");
    });
  } else {
    if (has_entries_) f_.write(", ");
    fn(p, f_);
  }
  has_entries_ = true;
  return *this;
}

DebugList& DebugList::entry_raw(std::string_view raw) {
  DebugRaw r{raw};
  return entry(r);
}

void DebugList::finish() { f_.write(close_); }

DebugMap::DebugMap(DebugFormatter& f) : f_(f) { f_.write("{"); }

DebugMap& DebugMap::entry_erased(const void* k, detail::DebugFn kf, const void* v,
                                 detail::DebugFn vf) {
  if (f_.alternate()) {
    if (!has_entries_) f_.write("\n");
    f_.nested([&] {
      kf(k, f_);
      f_.write(": ");
      vf(v, f_);
      f_.write(",\n");
    });
  } else {
    if (has_entries_) f_.write(", ");
    kf(k, f_);
    f_.write(": ");
    vf(v, f_);
  }
  has_entries_ = true;
  return *this;
}

void DebugMap::finish() { f_.write("}"); }

// Shows only the length, so the redacted content never reaches the output.
std::string redacted_length_text(std::size_t length) {
  return "** redacted (length=" + std::to_string(length) + ") **";
}

std::string display_f64(double v) { return internal::f64_display_text(v); }

}  // namespace forgel

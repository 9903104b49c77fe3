/*
 * Implements the primitive writes of `DebugFormatter` and the struct, tuple, list and map builders
 * that compose debug text on top of them. Every piece of output passes through `write`, which
 * inserts four spaces per indent level at the start of each line. In alternate mode the builders
 * wrap each field in `nested` and end it with ",\n"; otherwise they join fields with ", " on one
 * line. Text is quoted with escapes per code point, and bytes that are not UTF-8 appear as \xNN. A
 * builder tracks whether it has written anything, which decides both its separators and its
 * closing text.
 */
#include "base/debug.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/number_text.h"
#include "base/utf8.h"

namespace base {

void DebugFormatter::write(std::string_view text) {
  // At indent 0 the text is appended unchanged, and only the line-start flag is tracked; empty
  // text leaves the flag as it was.
  if (indent_ == 0) {
    out_->append(text);
    if (!text.empty()) at_line_start_ = text.back() == '\n';
    return;
  }
  while (!text.empty()) {
    // Indentation is added lazily, just before the first character of a line, so a text ending in
    // "\n" leaves no trailing spaces. For example, at indent 2, "a\nb" becomes eight spaces,
    // "a\n", eight spaces, "b".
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

// Characters that print as \u{...} although they are valid text: controls, and the format,
// separator, private-use and combining characters that would hide in a log line or attach to
// the quote or the previous character.
bool needs_unicode_escape(char32_t c) {
  // C0 and C1 controls. Tab, CR, LF and NUL never reach this check from `append_escaped`, which
  // handles them first.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Space separators other than the ASCII space.
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
      c == 0x3000) {
    return true;
  }
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x300 && c <= 0x36F) return true;      // combining diacritical marks
  if (c >= 0x600 && c <= 0x605) return true;      // Arabic number signs
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;    // combining marks extended
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;    // combining marks supplement
  if (c >= 0x200B && c <= 0x200F) return true;    // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return true;    // separators and embeddings
  if (c >= 0x2060 && c <= 0x206F) return true;    // invisible operators
  if (c >= 0x20D0 && c <= 0x20FF) return true;    // combining marks for symbols
  if (c >= 0xD800 && c <= 0xDFFF) return true;    // surrogates (never in valid text)
  if (c >= 0xE000 && c <= 0xF8FF) return true;    // private use
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0xFE20 && c <= 0xFE2F) return true;    // combining half marks
  if (c >= 0xFFF0 && c <= 0xFFFB) return true;    // specials
  if (c == 0xFFFE || c == 0xFFFF) return true;    // noncharacters
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;  // tags, variation selectors supplement
  if (c >= 0xF0000) return true;                  // private use planes
  return false;
}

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
  // Only the quote passed in is escaped, so a string escapes `"` and a character literal escapes
  // `'`, and neither escapes the other.
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (needs_unicode_escape(c)) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out += "}";
    return;
  }
  append_utf8(out, c);
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  while (!text.empty()) {
    // Alternates between escaping the longest valid UTF-8 prefix and emitting one invalid byte as
    // upper-case \xNN. For example, the bytes a, 0xFF, b give "a\xFFb".
    const std::size_t good = valid_utf8_prefix(text);
    // The loop has no step of its own, so `decode_utf8_at` advances `pos`.
    for (std::size_t pos = 0; pos < good;) append_escaped(out, decode_utf8_at(text, pos), '"');
    text.remove_prefix(good);
    if (!text.empty()) {
      // Bytes that are not UTF-8 print as \xNN.
      const auto b = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      text.remove_prefix(1);
    }
  }
  out.push_back('"');
}

}  // namespace

void DebugFormatter::write_quoted(std::string_view text) {
  std::string tmp;
  tmp.reserve(text.size() + 2);
  append_quoted(tmp, text);
  write(tmp);
}

void DebugFormatter::write_char(char32_t c) {
  std::string tmp = "'";
  append_escaped(tmp, c, '\'');
  tmp.push_back('\'');
  write(tmp);
}

// Byte strings use lower-case hex, unlike `append_quoted`, and pass only printable ASCII through;
// for example {0x41, 0xFF} gives b"A\xff".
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
  // 24 bytes hold the 19 digits and sign of any int64, and the 20 digits of any uint64.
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
  // `to_chars` writes lower-case digits; upper-case mode shifts a–f down by 32 to A–F. No "0x"
  // prefix is added.
  if (hex_ == Hex::Upper) {
    for (char* p = buf; p != r.ptr; ++p)
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 32);
  }
  write(std::string_view(buf, r.ptr));
}

void DebugFormatter::write_f64(double v) { write(number_debug_text(v)); }
void DebugFormatter::write_f32(float v) { write(number_debug_text(v)); }
void DebugFormatter::write_duration(std::chrono::nanoseconds d) { write(duration_text(d)); }

// Builders.

DebugStruct::DebugStruct(DebugFormatter& f, std::string_view name) : f_(f) { f_.write(name); }

// The compact form is `Name { a: 1, b: 2 }`. The alternate form opens " {\n" on the first field
// and puts each field on its own line with a trailing comma.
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

void DebugStruct::finish() {
  // With no fields only the name was written, so no braces are added. In alternate mode the last
  // field already ended with "\n".
  if (has_fields_) f_.write(f_.alternate() ? "}" : " }");
}

// The result is `Name { .. }` with no fields, `Name { a: 1, .. }` in compact form, or an indented
// ".." line in alternate form.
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
  // With no fields, only the name is written, without parentheses.
  if (fields_ == 0) return;
  // A lone unnamed field prints as "(x,)", so it reads as a one-element tuple rather than a
  // parenthesised value; alternate mode already ends each field with ",".
  if (fields_ == 1 && empty_name_ && !f_.alternate()) f_.write(",");
  f_.write(")");
}

DebugList::DebugList(DebugFormatter& f, char open, char close) : f_(f), close_(close) {
  f_.write(open);
}

DebugList& DebugList::entry_erased(const void* p, detail::DebugFn fn) {
  if (f_.alternate()) {
    // In alternate mode the open character is followed by a newline, and the close character comes
    // right after the last ",\n".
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

// For example, a length of 5 gives "** redacted (length=5) **"; the text itself never appears.
std::string redacted_length_text(std::size_t length) {
  return "** redacted (length=" + std::to_string(length) + ") **";
}

std::string display_f64(double v) { return number_text(v); }

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// Each item is quoted and escaped like a string, so {"a", "b"} gives ["a", "b"] with the quotes
// kept.
std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    append_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace base

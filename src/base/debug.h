// The debug formatter engine: the one-line and alternate (multi-line) forms of structs, tuples,
// lists, sets and maps, and the leaf forms of strings, bytes, numbers and durations.
//
// A type gets a debug form by declaring `void debug_fmt(base::DebugFormatter&, const T&)` in
// its own namespace (found by argument-dependent lookup). Everything here is light: no fmt, no
// Asio; `debug_string(x)` gives the text, `debug_view.h` adds a lazy fmt adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class DebugFormatter;

namespace detail {
using DebugFn = void (*)(const void*, DebugFormatter&);
}  // namespace detail

// Writes debug forms into a string. Line breaks written inside a nested value of an alternate
// form are followed by four spaces per nesting level.
class DebugFormatter {
 public:
  // Integers in hexadecimal instead of decimal (the "x?" and "X?" requests).
  enum class Hex : std::uint8_t { None, Lower, Upper };

  explicit DebugFormatter(std::string& out, bool alternate = false, Hex hex = Hex::None)
      : out_(&out), alternate_(alternate), hex_(hex) {}

  bool alternate() const { return alternate_; }
  Hex hex() const { return hex_; }

  // Raw text, indented after line breaks at the current nesting level.
  void write(std::string_view text);
  void write(char c) { write(std::string_view(&c, 1)); }

  // Calls `debug_fmt(*this, value)` through argument-dependent lookup.
  template <class T>
  void value(const T& v);

  // Runs `fn` one nesting level deeper (alternate forms).
  template <class Fn>
  void nested(Fn&& fn) {
    ++indent_;
    fn();
    --indent_;
  }

  // Leaf forms.
  void write_quoted(std::string_view text);               // "text" with escapes
  void write_char(char32_t c);                            // 'c' with escapes
  void write_bytes(std::span<const std::uint8_t> bytes);  // b"..."
  void write_int(std::int64_t v);
  void write_uint(std::uint64_t v);
  // Hexadecimal digits of the value (two's complement for negative numbers of the type's width).
  void write_hex(std::uint64_t v);
  void write_f64(double v);
  void write_f32(float v);
  void write_duration(std::chrono::nanoseconds d);

  void write_erased(const void* p, detail::DebugFn fn) { fn(p, *this); }

 private:
  std::string* out_;
  bool alternate_;
  Hex hex_;
  int indent_ = 0;
  bool at_line_start_ = false;
};

template <class T>
void DebugFormatter::value(const T& v) {
  debug_fmt(*this, v);
}

namespace detail {
template <class T>
void debug_thunk(const void* p, DebugFormatter& f) {
  f.value(*static_cast<const T*>(p));
}
}  // namespace detail

// Builders of the standard forms. Each takes the formatter by reference; `finish` closes the form.
class DebugStruct {
 public:
  DebugStruct(DebugFormatter& f, std::string_view name);
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    return field_erased(name, &v, &detail::debug_thunk<T>);
  }
  // A field whose value is raw text written as it stands (no quotes).
  DebugStruct& field_raw(std::string_view name, std::string_view raw);
  DebugStruct& field_erased(std::string_view name, const void* p, detail::DebugFn fn);
  void finish();
  void finish_non_exhaustive();

 private:
  DebugFormatter& f_;
  bool has_fields_ = false;
};

class DebugTuple {
 public:
  DebugTuple(DebugFormatter& f, std::string_view name);
  template <class T>
  DebugTuple& field(const T& v) {
    return field_erased(&v, &detail::debug_thunk<T>);
  }
  DebugTuple& field_raw(std::string_view raw);
  DebugTuple& field_erased(const void* p, detail::DebugFn fn);
  void finish();

 private:
  DebugFormatter& f_;
  bool empty_name_;
  int fields_ = 0;
};

// List ("[ ]") and set ("{ }") forms.
class DebugList {
 public:
  DebugList(DebugFormatter& f, char open = '[', char close = ']');
  template <class T>
  DebugList& entry(const T& v) {
    return entry_erased(&v, &detail::debug_thunk<T>);
  }
  DebugList& entry_raw(std::string_view raw);
  DebugList& entry_erased(const void* p, detail::DebugFn fn);
  void finish();

 private:
  DebugFormatter& f_;
  char close_;
  bool has_entries_ = false;
};

class DebugMap {
 public:
  explicit DebugMap(DebugFormatter& f);
  template <class K, class V>
  DebugMap& entry(const K& k, const V& v) {
    return entry_erased(&k, &detail::debug_thunk<K>, &v, &detail::debug_thunk<V>);
  }
  DebugMap& entry_erased(const void* k, detail::DebugFn kf, const void* v, detail::DebugFn vf);
  void finish();

 private:
  DebugFormatter& f_;
  bool has_entries_ = false;
};

// Text written as it stands: unit variants, fixed redaction texts without quotes.
struct DebugRaw {
  std::string_view text;
};
inline void debug_fmt(DebugFormatter& f, DebugRaw r) { f.write(r.text); }

// A quoted string that is not owned (fixed texts such as the redaction marks).
struct DebugQuoted {
  std::string_view text;
};
inline void debug_fmt(DebugFormatter& f, DebugQuoted q) { f.write_quoted(q.text); }

// A byte buffer in b"..." form.
struct DebugBytes {
  std::span<const std::uint8_t> bytes;
};
inline void debug_fmt(DebugFormatter& f, DebugBytes b) { f.write_bytes(b.bytes); }

// Redaction texts.
inline constexpr std::string_view kSensitiveRedacted = "*** Sensitive Data Redacted ***";  // R1
inline constexpr std::string_view kRedacted = "** redacted **";                            // R2
// R3: "** redacted (length={}) **"
std::string redacted_length_text(std::size_t length);
// Field values that print the quoted R1 and R2 texts, whatever the member holds.
inline constexpr DebugQuoted kSensitiveField{kSensitiveRedacted};
inline constexpr DebugQuoted kRedactedField{kRedacted};

// Leaves.
inline void debug_fmt(DebugFormatter& f, bool v) { f.write(v ? "true" : "false"); }
inline void debug_fmt(DebugFormatter& f, std::string_view s) { f.write_quoted(s); }
inline void debug_fmt(DebugFormatter& f, const std::string& s) { f.write_quoted(s); }
inline void debug_fmt(DebugFormatter& f, const char* s) { f.write_quoted(s); }
inline void debug_fmt(DebugFormatter& f, char c) { f.write_char(static_cast<unsigned char>(c)); }
inline void debug_fmt(DebugFormatter& f, char32_t c) { f.write_char(c); }
inline void debug_fmt(DebugFormatter& f, double v) { f.write_f64(v); }
inline void debug_fmt(DebugFormatter& f, float v) { f.write_f32(v); }
inline void debug_fmt(DebugFormatter& f, std::monostate) { f.write("()"); }

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void debug_fmt(DebugFormatter& f, T v) {
  if (f.hex() != DebugFormatter::Hex::None) {
    f.write_hex(static_cast<std::make_unsigned_t<T>>(v));
  } else if constexpr (std::is_signed_v<T>) {
    f.write_int(v);
  } else {
    f.write_uint(v);
  }
}

template <class Rep, class Period>
void debug_fmt(DebugFormatter& f, std::chrono::duration<Rep, Period> d) {
  f.write_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

template <class T>
void debug_fmt(DebugFormatter& f, const std::optional<T>& o) {
  if (!o) {
    f.write("None");
    return;
  }
  DebugTuple(f, "Some").field(*o).finish();
}

template <class A, class B>
void debug_fmt(DebugFormatter& f, const std::pair<A, B>& p) {
  DebugTuple(f, "").field(p.first).field(p.second).finish();
}

// Shared handles and owning pointers print the value they point to.
template <class T>
void debug_fmt(DebugFormatter& f, const std::shared_ptr<T>& p) {
  if (p) {
    f.value(*p);
  } else {
    f.write("None");
  }
}
template <class T, class D>
void debug_fmt(DebugFormatter& f, const std::unique_ptr<T, D>& p) {
  if (p) {
    f.value(*p);
  } else {
    f.write("None");
  }
}

namespace detail {
template <class C>
concept MapLike = requires(const C& c) {
  typename C::key_type;
  typename C::mapped_type;
  c.begin();
  c.end();
};
template <class C>
concept SetLike = requires(const C& c) {
  typename C::key_type;
  c.begin();
  c.end();
}
&&!MapLike<C>;
template <class C>
concept ListLike = requires(const C& c) {
  c.begin();
  c.end();
  typename C::value_type;
}
&&!MapLike<C> && !SetLike<C> && !std::is_convertible_v<const C&, std::string_view>;
}  // namespace detail

template <detail::ListLike C>
void debug_fmt(DebugFormatter& f, const C& c) {
  DebugList l(f);
  for (const auto& e : c) l.entry(e);
  l.finish();
}

template <detail::SetLike C>
void debug_fmt(DebugFormatter& f, const C& c) {
  DebugList l(f, '{', '}');
  for (const auto& e : c) l.entry(e);
  l.finish();
}

template <detail::MapLike C>
void debug_fmt(DebugFormatter& f, const C& c) {
  DebugMap m(f);
  for (const auto& [k, v] : c) m.entry(k, v);
  m.finish();
}

// Every object that writes its own debug form (errors, pluggable components) through a
// `fmt_debug(DebugFormatter&) const` member.
template <class T>
requires requires(const T& t, DebugFormatter& f) { t.fmt_debug(f); }
void debug_fmt(DebugFormatter& f, const T& v) { v.fmt_debug(f); }

template <class T>
concept Debuggable = requires(DebugFormatter& f, const T& v) {
  debug_fmt(f, v);
};

// The debug text of a value, one-line or alternate.
template <class T>
std::string debug_string(const T& v, bool alternate = false) {
  std::string out;
  DebugFormatter f(out, alternate);
  f.value(v);
  return out;
}

// Display forms used inside display texts: floats and durations as the debug leaves give
// them, except that a whole float is written without ".0".
std::string display_f64(double v);

// The debug form of a string: `say "hi"\n` -> `"say \"hi\"\n"`; control, invisible and
// combining characters as `\u{hex}`, bytes that are not UTF-8 as `\xHH`.
std::string debug_quoted(std::string_view text);

// The debug form of a list of strings: `["A", "B"]`, `[]` when empty.
std::string debug_list(std::span<const std::string> items);

}  // namespace base

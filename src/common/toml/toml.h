#pragma once

// A TOML 1.0 reader that keeps the byte span of every value and key, holds every table sorted
// by key bytes, keeps integers up to 128 bits wide (and notes wider ones) and notes float
// literals that overflow a double; plus a small writer that emits keys in the caller's order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keystead::toml {

// Byte range [begin, end) in the source text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };

// An integer literal as sign and magnitude. `overflow` marks a magnitude beyond 128 bits.
struct Integer {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  bool overflow = false;

  bool fits_i64() const;
  bool fits_u64() const;
  bool fits_i128() const;
  bool fits_u128() const;
  std::int64_t as_i64() const;    // only when fits_i64()
  std::uint64_t as_u64() const;   // only when fits_u64()
  std::string to_string() const;  // decimal, "-" when negative
};

struct Value;

struct Entry {
  std::string key;
  Span key_span;
  std::unique_ptr<Value> value;
};

struct Value {
  Kind kind = Kind::Table;
  Span span;
  std::string string;           // String: the decoded text; Datetime: the literal as written
  Integer integer;              // Integer
  double floating = 0.0;        // Float
  bool float_overflow = false;  // Float: the literal does not fit a double
  bool boolean = false;         // Boolean
  std::vector<Value> array;     // Array
  std::vector<Entry> table;     // Table, sorted by key bytes

  // Table lookup; nullptr when absent (or not a table).
  const Entry* find(std::string_view key) const;

  // Parser bookkeeping for the table and array definition rules.
  enum class Origin : std::uint8_t { Value, Implicit, Header, Dotted, ArrayOfTables };
  Origin origin = Origin::Value;
  bool frozen = false;
  std::uint32_t key_index = 0;  // a table's key index while it is being parsed
};

std::string_view kind_name(Kind kind);  // "string", "integer", "float", ...

struct Error {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> keys;  // path of keys from the root to the failing value
};

// The most levels of nesting a document may have: every table and array between the root and
// a value counts, whether it comes from a header, a dotted key, an inline table or an array.
inline constexpr std::size_t kMaxNesting = 128;

// Parses a whole document; the result is the root table.
std::expected<Value, Error> parse(std::string_view source);

// "TOML parse error at line L, column C" (with the key path when known), the source line with
// a caret under the span, and the message.
std::string render_error(std::string_view source, const Error& error);

// Text from a configuration file made fit for an error message: control characters (C0, DEL
// and C1) escaped as `\0`, `\t`, `\n`, `\r` or `\u{hex}`, and anything past `max_bytes` cut
// at a character boundary and replaced by "… (N bytes in all)".
inline constexpr std::size_t kMaxShownBytes = 1024;
std::string shown_text(std::string_view text, std::size_t max_bytes = kMaxShownBytes);

// 1-based line and column (in characters) of a byte offset.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_of(std::string_view source, std::size_t offset);

// ---------------------------------------------------------------------------------------------
// Writer: emits exactly what it is told, in that order.

class Writer {
 public:
  void key_value(std::string_view key, std::int64_t value);
  void key_value(std::string_view key, std::string_view value);
  void key_value(std::string_view key, const std::vector<std::string>& values);
  // Starts one "[[path]]" element of an array of tables.
  void array_table_header(std::string_view path);
  const std::string& text() const { return out_; }

  static std::string quote(std::string_view text);  // a TOML basic string
  static std::string key(std::string_view key);     // bare when possible, else quoted

 private:
  std::string out_;
};

}  // namespace keystead::toml

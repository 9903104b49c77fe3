/*
 * Parses TOML text into a tree of Value nodes and renders parse errors for display. A single-use
 * Parser first validates the whole source as UTF-8, then reads it line by line. Headers move
 * current_ to the table they open, and key/value lines insert into current_; dotted keys, arrays
 * and inline tables add nested levels that count against a depth limit. During the parse each
 * table has a KeyIndex in indexes_ for duplicate detection; at the end every table is sorted by
 * key so Value::find can binary search. Failures are thrown as ParseFailure and returned by parse
 * as an Error, which render_error turns into a line, column and caret display.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <fmt/core.h>

#include "common/toml/toml.h"

#include "base/utf8.h"

namespace keystead::toml {

// ---------------------------------------------------------------------------------------------
// Integer

namespace {
constexpr unsigned __int128 kU64Max = ~std::uint64_t{0};
// Negative values may reach 2^63, the int64 minimum, while positive ones must stay below it.
constexpr unsigned __int128 kI64Bound = (unsigned __int128){1} << 63;  // magnitude bound + 1
constexpr unsigned __int128 kI128Bound = (unsigned __int128){1} << 127;
}  // namespace

// Magnitude 2^63 fits when negative (-9223372036854775808) but not when positive.
bool Integer::fits_i64() const {
  if (overflow) return false;
  return negative ? magnitude <= kI64Bound : magnitude < kI64Bound;
}
// Negative zero, as from "-0", still fits; only a nonzero negative magnitude is refused.
bool Integer::fits_u64() const {
  return !overflow && (!negative || magnitude == 0) && magnitude <= kU64Max;
}
bool Integer::fits_i128() const {
  if (overflow) return false;
  return negative ? magnitude <= kI128Bound : magnitude < kI128Bound;
}
// The magnitude is already 128-bit unsigned, so any value that didn't overflow and isn't negative
// fits.
bool Integer::fits_u128() const { return !overflow && (!negative || magnitude == 0); }

// Meaningful only where fits_i64 holds. Negating through a signed 128-bit value turns magnitude
// 2^63 into the int64 minimum.
std::int64_t Integer::as_i64() const {
  if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
  return static_cast<std::int64_t>(magnitude);
}
// Keeps the low 64 bits, so callers check fits_u64 first.
std::uint64_t Integer::as_u64() const { return static_cast<std::uint64_t>(magnitude); }

// Digits come out least-significant first and are reversed at the end, so the '-' appended last
// becomes the leading sign. A negative zero prints as "0".
std::string Integer::to_string() const {
  std::string digits;
  unsigned __int128 m = magnitude;
  do {
    digits += static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  if (negative && magnitude != 0) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The binary search relies on the table being sorted by key, which holds only after run has called
// sort_tables; while tables are still in source order the parser uses find_mut. Returns null for a
// non-table or a missing key.
const Entry* Value::find(std::string_view key) const {
  if (kind != Kind::Table) return nullptr;
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Boolean:
      return "boolean";
    case Kind::Datetime:
      return "datetime";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
  }
  // Reached only for a value outside the enum's seven cases.
  return "table";
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// The only exception type the parser throws; parse catches it and returns the Error inside.
struct ParseFailure {
  Error error;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The key's text after unquoting and escape processing, with the source span it came from, quotes
// included.
struct KeyPart {
  std::string text;
  Span span;
};

// Holds all parse state for one source. run moves the root out, so an instance serves a single
// call.
class Parser {
 public:
  // Nesting beyond this depth, from whatever syntax, is refused rather than recursed into.
  static constexpr std::size_t kMaxDepth = kMaxNesting;

  explicit Parser(std::string_view src) : src_(src) {}

  // Each loop pass handles one line: blank, comment, header or key/value. After it may come white
  // space and a comment, then a newline unless the input ends; "a = 1 b = 2" fails at `b` with
  // "expected newline".
  Value run() {
    // Validating the whole text up front lets every later byte test assume well-formed UTF-8.
    check_utf8();
    root_.kind = Kind::Table;
    root_.origin = Value::Origin::Header;
    root_.span = {0, src_.size()};
    // The root takes the first index, so key index 0 belongs to it while parsing.
    root_.key_index = new_key_index();
    current_ = &root_;
    while (true) {
      skip_ws();
      if (eof()) break;
      const char c = peek();
      if (c == '#') {
        skip_comment();
      } else if (c == '\n' || c == '\r') {
        expect_newline();
        continue;
      } else if (c == '[') {
        parse_header();
      } else {
        // Each key/value line starts counting nesting from the depth of the last header's table.
        depth_ = current_depth_;
        parse_key_value(*current_);
      }
      skip_ws();
      if (!eof() && peek() == '#') skip_comment();
      if (!eof()) {
        if (peek() != '\n' && peek() != '\r') fail("expected newline, `#`", pos_, pos_ + 1);
        expect_newline();
      }
    }
    // Tables were filled in the order of the source; the reading rules want them by key.
    sort_tables(root_);
    // sort_tables reset every key_index to 0, so the per-table indexes are no longer referenced.
    indexes_.clear();
    return std::move(root_);
  }

 private:
  // -- low level ------------------------------------------------------------------------------

  [[noreturn]] void fail(std::string message, std::size_t begin, std::size_t end) {
    // An empty or reversed span is widened to one byte, and the end is capped one past the source,
    // so an error at end of input still has a position.
    if (end <= begin) end = begin + 1;
    throw ParseFailure{Error{std::move(message), Span{begin, std::min(end, src_.size() + 1)}, {}}};
  }

  bool eof() const { return pos_ >= src_.size(); }
  char peek(std::size_t ahead = 0) const {
    // Returns '\0' past the end, which matches none of the characters the callers test for.
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  bool starts_with(std::string_view s) const { return src_.substr(pos_).starts_with(s); }

  // The lead byte gives the sequence length. A bad lead byte, a truncated sequence, a bad
  // continuation byte, an overlong form, a value above U+10FFFF or a surrogate fails at the lead
  // byte; C0 80 decodes to 0, below the two-byte minimum 0x80, so it is refused.
  void check_utf8() {
    std::size_t i = 0;
    while (i < src_.size()) {
      const auto b0 = static_cast<unsigned char>(src_[i]);
      int len = b0 < 0x80             ? 1
                : (b0 & 0xE0) == 0xC0 ? 2
                : (b0 & 0xF0) == 0xE0 ? 3
                : (b0 & 0xF8) == 0xF0 ? 4
                                      : 0;
      if (len == 0 || i + len > src_.size()) fail("invalid UTF-8", i, i + 1);
      char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
      for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(src_[i + k]);
        if ((b & 0xC0) != 0x80) fail("invalid UTF-8", i, i + 1);
        cp = (cp << 6) | (b & 0x3F);
      }
      const char32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        fail("invalid UTF-8", i, i + 1);
      }
      i += len;
    }
  }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  // Control characters other than tab are not allowed in comments and strings.
  static bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

  // Stops before "\n" or "\r\n" so the caller consumes the newline. A lone '\r' in a comment is a
  // forbidden control and fails.
  void skip_comment() {
    ++pos_;  // '#'
    while (!eof() && peek() != '\n') {
      if (peek() == '\r' && peek(1) == '\n') break;
      if (is_forbidden_control(static_cast<unsigned char>(peek()))) {
        fail("invalid character in comment", pos_, pos_ + 1);
      }
      ++pos_;
    }
  }

  // Only LF and CRLF end a line; a bare CR fails here.
  void expect_newline() {
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    } else {
      fail("expected newline", pos_, pos_ + 1);
    }
  }

  // Whitespace, newlines and comments inside arrays.
  void skip_ws_comments_newlines() {
    while (!eof()) {
      const char c = peek();
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\n' || c == '\r') {
        expect_newline();
      } else if (c == '#') {
        skip_comment();
      } else {
        break;
      }
    }
  }

  // -- keys -----------------------------------------------------------------------------------

  KeyPart parse_simple_key() {
    // Quoted keys reuse the single-line string parser, so basic keys take escapes and literal keys
    // don't. A bare key needs at least one character from A-Z, a-z, 0-9, '_' or '-'.
    const std::size_t start = pos_;
    if (peek() == '"') {
      // Refused here with its own message, because parse_string would read the first two quotes as
      // an empty key and stop.
      if (starts_with("\"\"\"")) fail("multiline strings are not allowed for key", pos_, pos_ + 3);
      std::string s = parse_string('"');
      return {std::move(s), {start, pos_}};
    }
    if (peek() == '\'') {
      if (starts_with("'''")) fail("multiline strings are not allowed for key", pos_, pos_ + 3);
      std::string s = parse_string('\'');
      return {std::move(s), {start, pos_}};
    }
    while (!eof() && is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) fail("invalid key", pos_, pos_ + 1);
    return {std::string(src_.substr(start, pos_ - start)), {start, pos_}};
  }

  // Dots may have spaces or tabs on either side, as in "a . b".
  std::vector<KeyPart> parse_key() {
    std::vector<KeyPart> parts;
    parts.push_back(parse_simple_key());
    while (true) {
      skip_ws();
      if (peek() != '.') break;
      ++pos_;
      skip_ws();
      parts.push_back(parse_simple_key());
      // A key of n parts opens n - 1 tables (n in a header): stop long before the exact check.
      if (parts.size() > kMaxDepth + 1) {
        fail("values nested too deeply", parts.back().span.begin, pos_);
      }
    }
    return parts;
  }

  // -- tables ---------------------------------------------------------------------------------

  // While parsing, a table's entries stay in source order and a hash index per table finds
  // them, so that building a table of n keys costs n lookups rather than n sorted insertions.
  // Every table is sorted once at the end. The index holds entry positions, not keys: a key is
  // stored once, in its entry, and a lookup allocates nothing.
  class KeyIndex {
   public:
    // The position of `key` among `entries`, or -1.
    std::ptrdiff_t find(const std::vector<Entry>& entries, std::string_view key,
                        std::size_t hash) const {
      // An index that has never had an entry has no slots. Otherwise at least half the slots are
      // empty, so probing always reaches an empty slot and stops.
      if (slots_.empty()) return -1;
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.position == 0) return -1;
        // Only the low 32 bits of the hash are stored, so a hash match is confirmed by comparing
        // the key held in the entry.
        if (slot.hash == static_cast<std::uint32_t>(hash) &&
            entries[slot.position - 1].key == key) {
          return static_cast<std::ptrdiff_t>(slot.position - 1);
        }
      }
    }

    // Records that entries[position] has a key of `hash` (the key is not present yet).
    void add(std::size_t hash, std::size_t position) {
      // Grows before the table would pass half full: 8 slots hold 4 keys, and the fifth key
      // doubles them to 16.
      if ((count_ + 1) * 2 > slots_.size()) grow();
      place(static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(position + 1));
      ++count_;
    }

   private:
    struct Slot {
      std::uint32_t hash = 0;
      std::uint32_t position = 0;  // one past the entry's position; 0 marks an empty slot
    };

    // Linear probing from the hash's home slot; capacities are powers of two, so the mask wraps
    // the probe.
    void place(std::uint32_t hash, std::uint32_t position) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = hash & mask;
      while (slots_[i].position != 0) i = (i + 1) & mask;
      slots_[i] = Slot{hash, position};
    }

    void grow() {
      std::vector<Slot> old = std::move(slots_);
      // Rehashes from the stored hashes without recomputing any key; the first growth makes 8
      // slots.
      slots_.assign(old.empty() ? 8 : old.size() * 2, Slot{});
      for (const Slot& slot : old) {
        if (slot.position != 0) place(slot.hash, slot.position);
      }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
  };

  static std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Tables refer to their index by number rather than by pointer, because indexes_ reallocates as
  // tables are created.
  std::uint32_t new_key_index() {
    indexes_.emplace_back();
    return static_cast<std::uint32_t>(indexes_.size() - 1);
  }

  // The table must be a Table created by this parser, since its key_index selects the index.
  Entry* find_mut(Value& table, const std::string& key) {
    const std::ptrdiff_t at = indexes_[table.key_index].find(table.table, key, key_hash(key));
    return at < 0 ? nullptr : &table.table[static_cast<std::size_t>(at)];
  }

  // The index records the size before the push, which is the new entry's position. The value lives
  // on the heap behind a unique_ptr, so the returned reference and pointers taken from it stay
  // valid when the entries vector later grows.
  Value& insert(Value& table, const KeyPart& key, Value value) {
    indexes_[table.key_index].add(key_hash(key.text), table.table.size());
    table.table.push_back(Entry{key.text, key.span, std::make_unique<Value>(std::move(value))});
    return *table.table.back().value;
  }

  // Every table, inline ones included, gets its own key index.
  Value new_table(Value::Origin origin, Span span) {
    Value v;
    v.kind = Kind::Table;
    v.origin = origin;
    v.span = span;
    v.key_index = new_key_index();
    return v;
  }

  // Values inside an inline table or array that were frozen when they ended need no second
  // visit, which keeps freezing linear in the size of the document.
  static void freeze(Value& v) {
    // The frozen mark is what the header and dotted-key checks test, so an inline table or array
    // can't be extended or reopened after it ends.
    v.frozen = true;
    if (v.kind == Kind::Table) {
      for (auto& e : v.table) {
        if (!e.value->frozen) freeze(*e.value);
      }
    } else if (v.kind == Kind::Array) {
      for (auto& x : v.array) {
        if (!x.frozen) freeze(x);
      }
    }
  }

  // Keys are unique by now because duplicates fail during parsing, so an unstable sort still gives
  // a fixed order. Each key_index is reset to 0 because the parser's indexes are discarded after
  // this.
  static void sort_tables(Value& v) {
    if (v.kind == Kind::Table) {
      std::sort(v.table.begin(), v.table.end(),
                [](const Entry& a, const Entry& b) { return a.key < b.key; });
      for (auto& e : v.table) sort_tables(*e.value);
    } else if (v.kind == Kind::Array) {
      for (auto& x : v.array) sort_tables(x);
    }
    v.key_index = 0;
  }

  // Fails when a table or array would sit deeper than the nesting limit.
  void check_depth(std::size_t depth, std::size_t begin, std::size_t end) {
    // The limit is inclusive: a depth equal to kMaxDepth passes.
    if (depth > kMaxDepth) fail("values nested too deeply", begin, end);
  }

  // "[[" must be written without a space between the brackets to open an array of tables. The
  // prefix keys are walked from the root: a missing key creates an implicit table, an array of
  // tables continues into its last element, and any other existing value must be an unfrozen
  // table.
  void parse_header() {
    const std::size_t start = pos_;
    const bool array_of_tables = starts_with("[[");
    pos_ += array_of_tables ? 2 : 1;
    skip_ws();
    std::vector<KeyPart> key = parse_key();
    skip_ws();
    if (array_of_tables) {
      if (!starts_with("]]")) fail("expected `]]`", pos_, pos_ + 1);
      pos_ += 2;
    } else {
      if (peek() != ']') fail("expected `]`", pos_, pos_ + 1);
      ++pos_;
    }
    const Span header_span{start, pos_};

    // Each table on the way counts one level, and an array of tables one more.
    std::size_t depth = 0;
    Value* table = &root_;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      Entry* e = find_mut(*table, key[i].text);
      check_depth(++depth, start, header_span.end);
      if (e == nullptr) {
        table = &insert(*table, key[i], new_table(Value::Origin::Implicit, key[i].span));
        continue;
      }
      Value* v = e->value.get();
      if (v->kind == Kind::Array && v->origin == Value::Origin::ArrayOfTables) {
        // Descending into an array of tables counts both the array and its last element, so
        // "[[a]]" followed by "[a.b]" places b at depth 3.
        check_depth(++depth, start, header_span.end);
        v = &v->array.back();
      } else if (v->kind != Kind::Table || v->frozen) {
        fail(fmt::format("duplicate key `{}`", key[i].text), key[i].span.begin, key[i].span.end);
      }
      table = v;
    }
    // The last key adds one level for a table, or two for an array of tables and its element:
    // "[a.b.c]" ends at 3, and "[[a.b]]" at 1 + 2 = 3.
    depth += array_of_tables ? 2 : 1;
    check_depth(depth, start, header_span.end);
    current_depth_ = depth;
    const KeyPart& last = key.back();
    Entry* e = find_mut(*table, last.text);
    if (array_of_tables) {
      if (e == nullptr) {
        Value arr;
        arr.kind = Kind::Array;
        arr.origin = Value::Origin::ArrayOfTables;
        arr.span = header_span;
        Value& a = insert(*table, last, std::move(arr));
        a.array.push_back(new_table(Value::Origin::Header, header_span));
        current_ = &a.array.back();
      } else {
        Value& a = *e->value;
        // Only an array created by "[[...]]" takes more elements. A static array such as "x = []",
        // or a table under that key, is a duplicate.
        if (a.kind != Kind::Array || a.origin != Value::Origin::ArrayOfTables || a.frozen) {
          fail(fmt::format("duplicate key `{}`", last.text), last.span.begin, last.span.end);
        }
        a.array.push_back(new_table(Value::Origin::Header, header_span));
        current_ = &a.array.back();
      }
    } else {
      if (e == nullptr) {
        current_ = &insert(*table, last, new_table(Value::Origin::Header, header_span));
      } else {
        Value& t = *e->value;
        // A header may name an existing table only if that table was created implicitly as a
        // header prefix. The table then becomes a Header table, so naming it a second time fails,
        // as does naming a table made by dotted keys.
        if (t.kind != Kind::Table || t.origin != Value::Origin::Implicit || t.frozen) {
          fail(fmt::format("duplicate key `{}`", last.text), last.span.begin, last.span.end);
        }
        t.origin = Value::Origin::Header;
        t.span = header_span;
        current_ = &t;
      }
    }
  }

  // Parses `key = value` into `table` (dotted keys create subtables).
  void parse_key_value(Value& table) {
    std::vector<KeyPart> key = parse_key();
    skip_ws();
    if (peek() != '=') fail("expected `.`, `=`", pos_, pos_ + 1);
    ++pos_;
    skip_ws();
    // The tables a dotted key opens count against the nesting limit with everything around.
    const std::size_t outer_depth = depth_;
    // Under a header at depth 1, "x.y.z = 1" raises depth_ to 3 before the value is parsed.
    depth_ += key.size() - 1;
    check_depth(depth_, key.front().span.begin, key.back().span.end);
    Value* target = &table;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      Entry* e = find_mut(*target, key[i].text);
      if (e == nullptr) {
        target = &insert(*target, key[i], new_table(Value::Origin::Dotted, key[i].span));
        continue;
      }
      Value* v = e->value.get();
      if (v->kind != Kind::Table || v->origin != Value::Origin::Dotted || v->frozen) {
        fail(fmt::format("duplicate key `{}`", key[i].text), key[i].span.begin, key[i].span.end);
      }
      target = v;
    }
    const KeyPart& last = key.back();
    // The duplicate is reported before the value is read, so its span points at the key.
    if (find_mut(*target, last.text) != nullptr) {
      fail(fmt::format("duplicate key `{}`", last.text), last.span.begin, last.span.end);
    }
    Value value = parse_value();
    insert(*target, last, std::move(value));
    // Restored only on success; a failure throws and ends the parse, so the stale depth is never
    // read.
    depth_ = outer_depth;
  }

  // -- values ---------------------------------------------------------------------------------

  Value parse_value() {
    if (eof()) fail("expected a value", pos_, pos_ + 1);
    const char c = peek();
    const std::size_t start = pos_;
    Value v;
    if (c == '"' || c == '\'') {
      v.kind = Kind::String;
      if (starts_with("\"\"\"")) {
        v.string = parse_ml_string('"');
      } else if (starts_with("'''")) {
        v.string = parse_ml_string('\'');
      } else if (c == '"') {
        v.string = parse_string('"');
      } else {
        v.string = parse_string('\'');
      }
    } else if (c == '[') {
      v = parse_array();
    } else if (c == '{') {
      v = parse_inline_table();
    } else if (starts_with("true") && !is_bare_key_char(peek(4))) {
      v.kind = Kind::Boolean;
      v.boolean = true;
      pos_ += 4;
    } else if (starts_with("false") && !is_bare_key_char(peek(5))) {
      v.kind = Kind::Boolean;
      v.boolean = false;
      pos_ += 5;
    } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      v = parse_number_or_datetime();
    } else {
      fail("invalid string, expected `\"`, `'`", pos_, pos_ + 1);
    }
    // The span covers the whole value and overwrites the placeholder span an inline table was
    // given.
    v.span = {start, pos_};
    return v;
  }

  // Counts one level for the array or inline table being entered and removes it when that value
  // ends.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      p.check_depth(++p.depth_, p.pos_, p.pos_ + 1);
    }
    ~DepthGuard() { --p.depth_; }
  };

  // Newlines and comments may appear between elements, a trailing comma is accepted as in "[1,
  // 2,]", and element kinds may be mixed.
  Value parse_array() {
    DepthGuard guard(*this);
    Value v;
    v.kind = Kind::Array;
    v.origin = Value::Origin::Value;
    const std::size_t start = pos_;
    ++pos_;  // '['
    while (true) {
      skip_ws_comments_newlines();
      if (eof()) fail("unclosed array, expected `]`", start, start + 1);
      if (peek() == ']') {
        ++pos_;
        break;
      }
      v.array.push_back(parse_value());
      skip_ws_comments_newlines();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      fail("expected `,` or `]` in array", pos_, pos_ + 1);
    }
    // Frozen when complete, so no later header or dotted key can add to tables inside it.
    freeze(v);
    return v;
  }

  // Keys go through parse_key_value on the inline table itself, so dotted keys inside it count
  // from the depth the guard raised. Everything must stay on one line; "{}" is accepted, but "{a =
  // 1,}" fails on its trailing comma.
  Value parse_inline_table() {
    DepthGuard guard(*this);
    const std::size_t start = pos_;
    Value v = new_table(Value::Origin::Header, {start, start});
    ++pos_;  // '{'
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      freeze(v);
      return v;
    }
    while (true) {
      skip_ws();
      if (eof() || peek() == '\n' || peek() == '\r') {
        fail("newlines are not allowed in an inline table", pos_, pos_ + 1);
      }
      parse_key_value(v);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (peek() == '}') fail("trailing comma is not allowed in an inline table", pos_, pos_ + 1);
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      fail("expected `,` or `}` in inline table", pos_, pos_ + 1);
    }
    freeze(v);
    return v;
  }

  // -- strings --------------------------------------------------------------------------------

  void parse_escape(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;  // backslash
    if (eof()) fail("invalid escape sequence", start, pos_);
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'u':
      case 'U': {
        const int len = c == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (int i = 0; i < len; ++i) {
          const char h = peek();
          if (!is_hex(h)) fail("invalid unicode escape", start, pos_ + 1);
          cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++pos_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          fail("invalid unicode scalar value in escape", start, pos_);
        }
        base::append_utf8(out, cp);
        return;
      }
      default:
        fail("invalid escape sequence", start, pos_);
    }
  }

  // A single-line string opened by `quote`: basic ('"', with escapes) or literal ('\'', as
  // written).
  std::string parse_string(char quote) {
    // Ends at the first unescaped matching quote; a newline or end of input before it leaves the
    // string unterminated. Tab is allowed and other control characters fail. Bytes above 0x7F are
    // copied as they are, since the source is already valid UTF-8, and in a literal string a
    // backslash is kept as written.
    const bool basic = quote == '"';
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (eof() || peek() == '\n' || peek() == '\r') {
        fail(basic ? "unterminated basic string, expected `\"`"
                   : "unterminated literal string, expected `'`",
             start, pos_);
      }
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (basic && c == '\\') {
        parse_escape(out);
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c))) {
        fail("invalid character in string", pos_, pos_ + 1);
      }
      out += c;
      ++pos_;
    }
  }

  // Consumes a newline right after the opening delimiter.
  void skip_first_newline() {
    // Only one LF or CRLF is dropped; a second one stays in the string.
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    }
  }

  // At a closing run of `q` characters: returns true (and consumes them, appending up to two
  // extra quotes to `out`) when the string ends here.
  bool close_ml(char q, std::string& out) {
    std::size_t n = 0;
    while (peek(n) == q) ++n;
    if (n < 3) return false;
    // A run of five quotes ends the string and appends two quotes. A run of two is no close, and
    // the caller takes those quotes one at a time.
    if (n > 5) fail("too many quotes at the end of a multiline string", pos_, pos_ + n);
    out.append(n - 3, q);
    pos_ += n;
    return true;
  }

  // A multiline string opened by three `quote`s: basic ('"', with escapes and line-ending
  // backslashes) or literal ('\'', as written).
  std::string parse_ml_string(char quote) {
    const bool basic = quote == '"';
    const std::size_t start = pos_;
    pos_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (eof()) {
        fail(
            basic ? "unterminated multiline basic string" : "unterminated multiline literal string",
            start, pos_);
      }
      const char c = peek();
      // Fewer than three quotes in a row are content: one quote is copied and the next one is
      // looked at again.
      if (c == quote) {
        if (close_ml(quote, out)) return out;
        out += c;
        ++pos_;
        continue;
      }
      if (basic && c == '\\') {
        // A line-ending backslash trims the newline and all following white space.
        std::size_t look = pos_ + 1;
        while (look < src_.size() && (src_[look] == ' ' || src_[look] == '\t')) ++look;
        if (look < src_.size() &&
            (src_[look] == '\n' ||
             (src_[look] == '\r' && look + 1 < src_.size() && src_[look + 1] == '\n'))) {
          pos_ = look;
          while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' ||
                            (peek() == '\r' && peek(1) == '\n'))) {
            // A lone CR stops the skip, and the next pass fails on it below.
            pos_ += peek() == '\r' ? 2 : 1;
          }
          continue;
        }
        parse_escape(out);
        continue;
      }
      // A CRLF inside the string is kept as CRLF, not turned into LF.
      if (c == '\r') {
        if (peek(1) != '\n') fail("invalid character in string", pos_, pos_ + 1);
        out += "\r\n";
        pos_ += 2;
        continue;
      }
      // LF and tab are the only control characters allowed as content.
      if (c != '\n' && is_forbidden_control(static_cast<unsigned char>(c))) {
        fail("invalid character in string", pos_, pos_ + 1);
      }
      out += c;
      ++pos_;
    }
  }

  // -- numbers and date-times -----------------------------------------------------------------

  std::size_t digits_at(std::size_t at) const {
    std::size_t n = 0;
    while (at + n < src_.size() && is_digit(src_[at + n])) ++n;
    return n;
  }

  Value parse_number_or_datetime() {
    // Date-times begin with four digits and '-', or two digits and ':'.
    if (digits_at(pos_) == 4 && peek(4) == '-') return parse_datetime();
    if (digits_at(pos_) == 2 && peek(2) == ':') return parse_datetime();
    return parse_number();
  }

  // Reads exactly `n` digits as a number.
  int fixed_digits(std::size_t n, std::size_t start) {
    // Past the end, peek gives '\0', so a short input fails here.
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(peek())) fail("invalid date-time", start, pos_ + 1);
      v = v * 10 + (peek() - '0');
      ++pos_;
    }
    return v;
  }

  void expect_char(char c, std::size_t start) {
    if (peek() != c) fail("invalid date-time", start, pos_ + 1);
    ++pos_;
  }

  void parse_time(std::size_t start) {
    const int h = fixed_digits(2, start);
    expect_char(':', start);
    const int m = fixed_digits(2, start);
    expect_char(':', start);
    const int s = fixed_digits(2, start);
    // A seconds value of 60 is accepted as a leap second. A fraction needs at least one digit but
    // has no length limit.
    if (h > 23 || m > 59 || s > 60) fail("invalid date-time", start, pos_);
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) fail("invalid date-time", start, pos_ + 1);
      while (is_digit(peek())) ++pos_;
    }
  }

  // The value is kept as its source text; the fields are only range-checked.
  Value parse_datetime() {
    const std::size_t start = pos_;
    Value v;
    v.kind = Kind::Datetime;
    if (peek(2) == ':') {
      parse_time(start);
    } else {
      const int y = fixed_digits(4, start);
      expect_char('-', start);
      const int mo = fixed_digits(2, start);
      expect_char('-', start);
      const int d = fixed_digits(2, start);
      static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Gregorian leap years: 2000 is a leap year and 1900 isn't, so "1900-02-29" fails.
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) {
        fail("invalid date-time", start, pos_);
      }
      const char sep = peek();
      // A space separates date and time only when "HH:" follows, so "1979-05-27 # note" stays a
      // local date.
      const bool time_follows =
          (sep == 'T' || sep == 't') || (sep == ' ' && digits_at(pos_ + 1) == 2 && peek(3) == ':');
      if (time_follows) {
        ++pos_;
        parse_time(start);
        // An offset is read only after a time; a date alone takes none.
        if (peek() == 'Z' || peek() == 'z') {
          ++pos_;
        } else if (peek() == '+' || peek() == '-') {
          ++pos_;
          const int oh = fixed_digits(2, start);
          expect_char(':', start);
          const int om = fixed_digits(2, start);
          if (oh > 23 || om > 59) fail("invalid date-time", start, pos_);
        }
      }
    }
    // Anything that would continue the token fails instead of ending the value early, such as the
    // extra ':' in "07:32:00:00" or the 'x' in "2024-01-01x".
    if (is_bare_key_char(peek()) || peek() == '.' || peek() == ':') {
      fail("invalid date-time", start, pos_ + 1);
    }
    v.string = std::string(src_.substr(start, pos_ - start));
    return v;
  }

  // The token runs to the first character that isn't a bare key character, '.' or '+', so "1e+5,"
  // yields "1e+5". The grammar is then checked on the token as a whole.
  Value parse_number() {
    const std::size_t start = pos_;
    // The token: everything up to a delimiter.
    std::size_t end = pos_;
    while (end < src_.size()) {
      const char c = src_[end];
      if (is_bare_key_char(c) || c == '.' || c == '+') {
        ++end;
      } else if ((c == '+' || c == '-')) {
        ++end;
      } else {
        break;
      }
    }
    std::string_view tok = src_.substr(start, end - start);
    pos_ = end;
    Value v;
    // fail never returns; the lambda's Value return type only lets callers write "return
    // bad(...)".
    auto bad = [&](std::string_view what) -> Value { fail(std::string(what), start, end); };

    std::string_view body = tok;
    bool negative = false;
    bool signed_ = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      signed_ = true;
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      v.kind = Kind::Float;
      // A sign applies to inf and nan too, so "-inf" is negative infinity.
      v.floating = body == "inf" ? HUGE_VAL : std::nan("");
      if (negative) v.floating = -v.floating;
      return v;
    }
    // Prefixed integers.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_) return bad("invalid integer: a sign is not allowed with a base prefix");
      const unsigned base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      return integer_from_digits(body.substr(2), base, false, start, end);
    }
    const bool is_float = body.find_first_of(".eE") != std::string_view::npos;
    if (!is_float) {
      // A lone "0" is allowed and the sign was stripped first, so "-0" and "+0" pass while "007"
      // fails.
      if (body.size() > 1 && body[0] == '0') return bad("invalid integer: leading zeros");
      return integer_from_digits(body, 10, negative, start, end);
    }
    // Float: validate the grammar, then convert.
    std::string clean;
    std::size_t i = 0;
    // An underscore must sit between two digits, and a required run must be non-empty. "1_000.5"
    // becomes "1000.5", while "1__0", "_1" and "1_.5" fail.
    auto digit_run = [&](bool required) {
      const std::size_t s = i;
      bool last_digit = false;
      while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) {
        if (body[i] == '_') {
          if (!last_digit) bad("invalid float: misplaced `_`");
          last_digit = false;
        } else {
          clean += body[i];
          last_digit = true;
        }
        ++i;
      }
      if (i > s && !last_digit) bad("invalid float: misplaced `_`");
      if (required && i == s) bad("invalid float");
      return i - s;
    };
    if (negative) clean += '-';
    digit_run(true);
    const std::size_t int_len = clean.size() - (negative ? 1 : 0);
    // "00.5" fails and "0.5" passes.
    if (int_len > 1 && clean[negative ? 1 : 0] == '0') bad("invalid float: leading zeros");
    // Both sides of '.' need digits, so "1." and "+.5" fail.
    if (i < body.size() && body[i] == '.') {
      clean += '.';
      ++i;
      digit_run(true);
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      clean += 'e';
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean += body[i++];
      digit_run(true);
    }
    // Leftovers such as "1.5x" or "1.2.3" fail here.
    if (i != body.size()) bad("invalid float");
    v.kind = Kind::Float;
    errno = 0;
    char* endp = nullptr;
    v.floating = std::strtod(clean.c_str(), &endp);
    // Only overflow to infinity is flagged, as for "1e400". An underflow also sets ERANGE, but its
    // result isn't infinite, so it passes unflagged.
    if (errno == ERANGE && std::isinf(v.floating)) v.float_overflow = true;
    return v;
  }

  // Underscores follow the same rule as in floats, and a digit at or above the base fails, as in
  // "0o8" or "0b2". Once overflow is set, later digits are still validated but no longer
  // accumulated, so the value comes back flagged instead of failing the parse.
  Value integer_from_digits(std::string_view digits, unsigned base, bool negative,
                            std::size_t start, std::size_t end) {
    Value v;
    v.kind = Kind::Integer;
    v.integer.negative = negative;
    if (digits.empty()) fail("invalid integer", start, end);
    bool last_digit = false;
    for (char c : digits) {
      if (c == '_') {
        if (!last_digit) fail("invalid integer: misplaced `_`", start, end);
        last_digit = false;
        continue;
      }
      unsigned d;
      if (is_digit(c)) {
        d = static_cast<unsigned>(c - '0');
      } else if (base == 16 && is_hex(c)) {
        d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        fail("invalid integer", start, end);
      }
      if (d >= base) fail("invalid integer", start, end);
      last_digit = true;
      if (!v.integer.overflow) {
        const unsigned __int128 max = ~(unsigned __int128){0};
        // magnitude * base + d would pass the 128-bit maximum exactly when magnitude > (max - d) /
        // base, using integer division.
        if (v.integer.magnitude > (max - d) / base) {
          v.integer.overflow = true;
        } else {
          v.integer.magnitude = v.integer.magnitude * base + d;
        }
      }
    }
    if (!last_digit) fail("invalid integer: misplaced `_`", start, end);
    return v;
  }

  // Not owned: the source given to parse must outlive the parser.
  std::string_view src_;
  std::size_t pos_ = 0;
  Value root_;
  // The table that key/value lines go into; it starts at the root and is moved by each header.
  Value* current_ = nullptr;
  std::size_t current_depth_ = 0;  // levels above the entries of the last header's table
  std::size_t depth_ = 0;          // levels above the value being parsed
  // One index per table created during the parse, selected by that table's key_index.
  std::vector<KeyIndex> indexes_;
};

}  // namespace

// Every failure inside the parser surfaces as ParseFailure and comes back as the error branch;
// other exceptions pass through.
std::expected<Value, Error> parse(std::string_view source) {
  try {
    Parser p(source);
    return p.run();
  } catch (ParseFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

// Lines advance on '\n', and columns count UTF-8 characters rather than bytes, so a two-byte 'é'
// advances the column by one. An offset past the end is clamped.
Position position_of(std::string_view source, std::size_t offset) {
  Position p;
  offset = std::min(offset, source.size());
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves `at` back to the start of the character it falls in.
std::size_t char_start(std::string_view s, std::size_t at) {
  while (at > 0 && at < s.size() && is_continuation(s[at])) --at;
  return at;
}

// Counts lead bytes, which is the character count for valid UTF-8.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Source text shown under a caret: one column per character, so control characters become
// U+FFFD rather than escapes.
std::string shown_source(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F. Each two-byte sequence becomes
      // a single replacement, so the line keeps one column per character.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Joins the keys with '.' and escapes the result, so control characters in a quoted key can't
// break the message.
std::string key_path(const std::vector<std::string>& keys) {
  std::string path;
  for (const auto& k : keys) path += (path.empty() ? "" : ".") + k;
  return shown_text(path);
}

}  // namespace

// The cut backs up to a character start, so no UTF-8 sequence is split. With max_bytes 5, "abcdé!"
// (7 bytes) keeps "abcd" and appends "… (7 bytes in all)".
std::string shown_text(std::string_view text, std::size_t max_bytes) {
  const std::size_t total = text.size();
  const bool cut = total > max_bytes;
  if (cut) text = text.substr(0, char_start(text, max_bytes));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) {
      out += "\\0";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += fmt::format("\u2026 ({} bytes in all)", total);
  return out;
}

// Without a span, only the header, the key path and the message are printed. With one, the output
// has the position header, an empty gutter line, the source line holding the span's start, a caret
// line under the span, and then the message.
std::string render_error(std::string_view source, const Error& error) {
  std::string out;
  if (!error.span) {
    out = "TOML parse error";
    if (!error.keys.empty()) out += fmt::format(" in key `{}`", key_path(error.keys));
    out += '\n';
    out += shown_text(error.message);
    return out;
  }
  const Span span = *error.span;
  const Position pos = position_of(source, span.begin);
  out = fmt::format("TOML parse error at line {}, column {}", pos.line, pos.column);
  if (!error.keys.empty()) out += fmt::format(", key `{}`", key_path(error.keys));
  out += '\n';
  // The source line holding the start of the span.
  std::size_t line_begin = std::min(span.begin, source.size());
  while (line_begin > 0 && source[line_begin - 1] != '\n') --line_begin;
  std::size_t line_end = source.find('\n', line_begin);
  if (line_end == std::string_view::npos) line_end = source.size();
  std::string_view line = source.substr(line_begin, line_end - line_begin);
  // A trailing CR is dropped so that CRLF files don't show it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A long line is shown as a window around the start of the span.
  const std::size_t begin_in_line = std::min(span.begin, source.size()) - line_begin;
  std::size_t window_begin = 0;
  std::size_t window_end = line.size();
  // A long line is cut to kMaxShownBytes, starting half that width before the span, with both ends
  // moved back to character starts; an ellipsis marks each side that was cut.
  if (line.size() > kMaxShownBytes) {
    window_begin = char_start(
        line, begin_in_line > kMaxShownBytes / 2 ? begin_in_line - kMaxShownBytes / 2 : 0);
    window_end = char_start(line, std::min(line.size(), window_begin + kMaxShownBytes));
  }
  const std::string_view shown = line.substr(window_begin, window_end - window_begin);
  const std::string lead = window_begin > 0 ? "\u2026" : "";
  const std::string tail = window_end < line.size() ? "\u2026" : "";
  // The caret column counts characters, not bytes, and includes the leading ellipsis.
  const std::size_t column =
      char_count(lead) + char_count(line.substr(window_begin, begin_in_line - window_begin));
  const std::string number = std::to_string(pos.line);
  const std::string pad(number.size(), ' ');
  // Carets stop at the end of the shown window, so a span that runs onto later lines or past the
  // window is underlined only where it is visible. An empty span still gets one caret.
  const std::size_t caret_end = std::min(span.end, line_begin + window_end);
  std::size_t carets = 0;
  for (std::size_t i = span.begin; i < caret_end; ++i) {
    if (!is_continuation(source[i])) ++carets;
  }
  carets = std::max<std::size_t>(carets, 1);
  out += fmt::format("{} |\n{} | {}{}{}\n{} | {}{}\n", pad, number, lead, shown_source(shown), tail,
                     pad, std::string(column, ' '), std::string(carets, '^'));
  out += shown_text(error.message);
  return out;
}

}  // namespace keystead::toml

// The TOML reader: any input either parses into sorted tables with spans inside the text, or
// fails with a span and an error text that renders. Documents of top-level strings, 64-bit
// integers and string lists are written back with the writer and must read back the same.

#include <algorithm>
#include <string>
#include <vector>

#include "common/toml/toml.h"
#include "fuzz_check.h"

namespace {

using keystead::toml::Kind;
using keystead::toml::Value;

// Recursively checks that every node's span lies within the `size` bytes of input, and that each
// table's keys strictly increase. It also checks that `find` returns the address of the stored
// entry itself, not just an entry with an equal key.
void check_tree(const Value& v, std::size_t size) {
  FUZZ_CHECK(v.span.begin <= v.span.end && v.span.end <= size);
  if (v.kind == Kind::Table) {
    for (std::size_t i = 1; i < v.table.size(); ++i) {
      FUZZ_CHECK(v.table[i - 1].key < v.table[i].key);  // sorted, no duplicates
    }
    for (const auto& e : v.table) {
      FUZZ_CHECK(e.key_span.end <= size);
      // This is a pointer comparison, so `find` must hand back this very entry; a lookup that
      // found a different entry with the same key would fail it.
      FUZZ_CHECK(v.find(e.key) == &e);
      check_tree(*e.value, size);
    }
  } else if (v.kind == Kind::Array) {
    for (const auto& x : v.array) check_tree(x, size);
  }
}

// An empty array counts as writable, because `all_of` over no elements is true. Integers must fit
// in 64 bits because the writer is fed `as_i64()`.
bool writable(const Value& v) {
  if (v.kind == Kind::String) return true;
  if (v.kind == Kind::Integer) return v.integer.fits_i64();
  if (v.kind != Kind::Array) return false;
  return std::all_of(v.array.begin(), v.array.end(),
                     [](const Value& x) { return x.kind == Kind::String; });
}

void round_trip(const Value& root) {
  keystead::toml::Writer w;
  for (const auto& e : root.table) {
    // One entry the writer cannot express abandons the whole round trip before anything is parsed
    // back, so a partial document is never compared.
    if (!writable(*e.value)) return;
    const Value& v = *e.value;
    if (v.kind == Kind::String) {
      w.key_value(e.key, v.string);
    } else if (v.kind == Kind::Integer) {
      w.key_value(e.key, v.integer.as_i64());
    } else {
      std::vector<std::string> list;
      for (const auto& x : v.array) list.push_back(x.string);
      w.key_value(e.key, list);
    }
  }
  // Entries were written in root's sorted order and a parsed table is checked to be sorted, so
  // entry i of the reparse is compared with entry i of the original.
  auto again = keystead::toml::parse(w.text());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->table.size() == root.table.size());
  for (std::size_t i = 0; i < root.table.size(); ++i) {
    const Value& a = *root.table[i].value;
    const Value& b = *again->table[i].value;
    FUZZ_CHECK(again->table[i].key == root.table[i].key);
    FUZZ_CHECK(a.kind == b.kind);
    if (a.kind == Kind::String) FUZZ_CHECK(a.string == b.string);
    if (a.kind == Kind::Integer) FUZZ_CHECK(a.integer.as_i64() == b.integer.as_i64());
    if (a.kind == Kind::Array) {
      FUZZ_CHECK(a.array.size() == b.array.size());
      for (std::size_t j = 0; j < a.array.size(); ++j) {
        // Elements are compared by their string only, since `writable` admits only arrays of
        // strings.
        FUZZ_CHECK(a.array[j].string == b.array[j].string);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = keystead::fuzz::as_text(data, size);
  auto doc = keystead::toml::parse(text);
  // Even a failed parse must carry a span and render to non-empty text.
  if (!doc) {
    FUZZ_CHECK(doc.error().span.has_value());
    FUZZ_CHECK(!keystead::toml::render_error(text, doc.error()).empty());
    return 0;
  }
  check_tree(*doc, size);
  round_trip(*doc);
  return 0;
}

// The SDK's JSON tokenizer: token offsets stay inside the input; a document that tokenizes to
// its end is written again with the SDK's writers (strings unescaped and escaped again) and must
// tokenize to the same values.

#include <cmath>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "sdk/forgel-json/deserialize.h"
#include "sdk/forgel-json/serialize.h"

namespace {

using forgel::json::JsonToken;
using forgel::json::JsonTokenIterator;
using Kind = JsonToken::Kind;

// A token with its string resolved, comparable across two texts.
struct Plain {
  Kind kind;
  std::string text;
  bool boolean = false;
  forgel::Number number = forgel::Number::pos_int(0);
  bool operator==(const Plain&) const = default;
};

// Tokenizes all of `text`; false when it fails or a string cannot be unescaped.
bool tokenize(std::string_view text, std::vector<Plain>& out) {
  JsonTokenIterator it(text);
  for (;;) {
    auto next = it.next();
    if (!next) return false;
    if (!*next) return true;
    const JsonToken& t = **next;
    FUZZ_CHECK(t.offset.value <= text.size());
    Plain p{t.kind};
    if (t.kind == Kind::ObjectKey || t.kind == Kind::ValueString) {
      auto s = t.str.to_unescaped();
      if (!s) return false;
      p.text = std::string(s->view());
    }
    p.boolean = t.boolean;
    p.number = t.number;
    out.push_back(std::move(p));
  }
}

constexpr int kMaxDepth = 256;

// Writes tokens[i...] as one value; false when it nests deeper than the writer here recurses or
// the tokens stop inside a container (the tokenizer ends quietly at the end of the input; the
// protocol readers are the ones that refuse a truncated document).
bool write_value(const std::vector<Plain>& tokens, std::size_t& i, forgel::json::JsonValueWriter w,
                 int depth) {
  if (depth > kMaxDepth || i >= tokens.size()) return false;
  const Plain& t = tokens[i++];
  switch (t.kind) {
    case Kind::ValueNull:
      w.null();
      return true;
    case Kind::ValueBool:
      w.boolean(t.boolean);
      return true;
    case Kind::ValueNumber:
      w.number(t.number);
      return true;
    case Kind::ValueString:
      w.string(t.text);
      return true;
    case Kind::StartArray: {
      auto a = w.start_array();
      while (i < tokens.size() && tokens[i].kind != Kind::EndArray) {
        if (!write_value(tokens, i, a.value(), depth + 1)) return false;
      }
      if (i == tokens.size()) return false;
      ++i;
      a.finish();
      return true;
    }
    case Kind::StartObject: {
      auto o = w.start_object();
      while (i < tokens.size() && tokens[i].kind != Kind::EndObject) {
        const std::string& key = tokens[i++].text;
        if (!write_value(tokens, i, o.key(key), depth + 1)) return false;
      }
      if (i == tokens.size()) return false;
      ++i;
      o.finish();
      return true;
    }
    default:
      FUZZ_CHECK(false);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = keystead::fuzz::as_text(data, size);
  std::vector<Plain> tokens;
  if (!tokenize(text, tokens) || tokens.empty()) return 0;
  for (const auto& t : tokens) {
    // Numbers beyond a double have no JSON text to be written back as.
    if (t.kind == Kind::ValueNumber && !std::isfinite(t.number.to_f64_lossy())) return 0;
  }
  std::string written;
  std::size_t i = 0;
  if (!write_value(tokens, i, forgel::json::JsonValueWriter(written), 0)) return 0;
  if (i != tokens.size()) return 0;  // more than one top-level value
  std::vector<Plain> again;
  FUZZ_CHECK(tokenize(written, again));
  FUZZ_CHECK(again.size() == tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Plain& a = tokens[k];
    const Plain& b = again[k];
    FUZZ_CHECK(a.kind == b.kind && a.text == b.text && a.boolean == b.boolean);
    if (a.kind == Kind::ValueNumber) {
      // Floats are written in their shortest form; the value must survive it.
      FUZZ_CHECK(a.number.to_f64_lossy() == b.number.to_f64_lossy());
    }
  }
  return 0;
}

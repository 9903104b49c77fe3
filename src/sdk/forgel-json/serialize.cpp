/*
 * These functions implement the streaming writers. Every writer appends to the same caller-owned
 * string. The object and array writers each keep a started_ flag, so that a comma goes before
 * every entry except the first.
 */
#include "sdk/forgel-json/serialize.h"

#include <cmath>

#include "sdk/forgel-json/escape.h"
#include "sdk/forgel-types/primitive.h"

namespace forgel::json {

void JsonValueWriter::string(std::string_view text) {
  out_->push_back('"');
  // escape_string may hand back a view or an owned copy; either way view() is appended before the
  // temporary ends.
  out_->append(escape_string(text).view());
  out_->push_back('"');
}

// The caller must pass text with no quote, backslash or control byte, or the output stops being
// valid JSON.
void JsonValueWriter::string_verbatim(std::string_view text) {
  out_->push_back('"');
  out_->append(text);
  out_->push_back('"');
}

void JsonValueWriter::number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::PosInt:
      out_->append(std::to_string(n.pos_int_value()));
      return;
    case Number::Kind::NegInt:
      out_->append(std::to_string(n.neg_int_value()));
      return;
    case Number::Kind::Float: {
      double v = n.float_value();
      if (std::isfinite(v)) {
        out_->append(primitive_to_text(v));
      } else {
        // JSON numbers cannot hold non-finite values, so these are written as quoted strings
        // instead.
        string_verbatim(primitive_to_text(v));  // "NaN", "Infinity", "-Infinity"
      }
      return;
    }
  }
}

JsonValueWriter JsonObjectWriter::key(std::string_view name) {
  // The first key writes no comma; every later one does. For example, keys a then b with values 1
  // and 2 give {"a":1,"b":2}.
  if (started_) out_->push_back(',');
  started_ = true;
  out_->push_back('"');
  out_->append(escape_string(name).view());
  out_->append("\":");
  // Exactly one value must be written through the returned writer before the next key() or
  // finish(), or the text is malformed.
  return JsonValueWriter(*out_);
}

JsonValueWriter JsonArrayWriter::value() {
  if (started_) out_->push_back(',');
  started_ = true;
  return JsonValueWriter(*out_);
}

}  // namespace forgel::json

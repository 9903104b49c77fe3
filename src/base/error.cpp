/*
 * Walks error chains through each source() link to build display texts, and gives MessageError its
 * debug form.
 */
#include "base/error.h"

namespace base {

void MessageError::fmt_debug(DebugFormatter& f) const {
  if (!source_) {
    f.write_quoted(message_);
    return;
  }
  DebugStruct(f, "MessageError").field("message", message_).field("source", *source_).finish();
}

void write_err(std::string& out, const Error& e, std::string_view separator) {
  const Error* cur = &e;
  for (;;) {
    cur->fmt_display(out);
    cur = cur->source();
    // The loop stops as soon as source() is null, so the separator goes only between messages,
    // never after the last one.
    if (cur == nullptr) return;
    out += separator;
  }
}

std::string error_chain_text(const Error& e, std::string_view separator) {
  std::string out;
  write_err(out, e, separator);
  return out;
}

std::string error_context_display(const Error& e) {
  std::string out;
  write_err(out, e);
  out += " (";
  DebugFormatter f(out);
  e.fmt_debug(f);
  out += ")";
  return out;
}

}  // namespace base

/*
 * Renders an error and its source chain as text. write_err joins each link's display with ": ",
 * for example "outer: inner", and error_context_display adds the top error's debug form in
 * parentheses.
 */
#include "sdk/forgel-types/error.h"

namespace forgel {

void write_err(std::string& out, const Error& e) {
  const Error* cur = &e;
  for (;;) {
    cur->fmt_display(out);
    cur = cur->source();
    if (cur == nullptr) return;
    out += ": ";
  }
}

std::string error_chain_text(const Error& e) {
  std::string out;
  write_err(out, e);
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

}  // namespace forgel

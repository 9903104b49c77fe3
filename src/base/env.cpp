/*
 * Reads process environment variables through getenv and reports failures as EnvError, whose
 * display and debug forms tell an unset variable apart from one that is not UTF-8; env_var_opt
 * folds both failures into an empty optional.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace base {

void EnvError::fmt_display(std::string& out) const {
  if (kind_ == Kind::NotPresent) {
    out += "environment variable not found";
  } else {
    out += "environment variable was not valid unicode: ";
    out += debug_quoted(raw_);
  }
}

void EnvError::fmt_debug(DebugFormatter& f) const {
  if (kind_ == Kind::NotPresent) {
    f.write("NotPresent");
  } else {
    DebugTuple(f, "NotUnicode").field(raw_).finish();
  }
}

std::expected<std::string, EnvError> env_var(std::string_view name) {
  // A name with '=' or NUL can never be set; getenv would misread it.
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(EnvError::not_present());
  }
  // getenv needs a NUL-terminated name, so the view is copied into a string first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected(EnvError::not_present());
  std::string text(value);
  // The raw bytes go into the error so its display can quote them.
  if (!is_valid_utf8(text)) return std::unexpected(EnvError::not_unicode(std::move(text)));
  return text;
}

std::optional<std::string> env_var_opt(std::string_view name) {
  auto v = env_var(name);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace base

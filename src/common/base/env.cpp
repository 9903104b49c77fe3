/*
 * Reads environment variables as UTF-8 text: env_var reports an absent variable and an ill-formed
 * value as separate errors, and env_var_opt folds both into an empty optional.
 */
#include "common/base/env.h"

#include <cstdlib>

#include "common/base/text.h"
#include "common/base/utf8.h"

namespace keystead {

std::string EnvError::to_string() const {
  if (kind == Kind::NotPresent) return "environment variable not found";
  // The rejected value is kept and shown quoted, so a caller can see which bytes were not text.
  return "environment variable was not valid unicode: " + debug_quoted(raw);
}

std::expected<std::string, EnvError> env_var(std::string_view name) {
  // A name with '=' or NUL can never be set; getenv would misread it.
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(EnvError{});
  }
  // getenv needs a NUL-terminated name, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected(EnvError{});
  std::string text(value);
  if (!is_valid_utf8(text)) {
    return std::unexpected(EnvError{EnvError::Kind::NotUnicode, std::move(text)});
  }
  return text;
}

std::optional<std::string> env_var_opt(std::string_view name) {
  auto v = env_var(name);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace keystead

#pragma once

// Environment variable reads with one rule everywhere: a variable that is unset, or whose
// value is not UTF-8, is absent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keystead {

struct EnvError {
  enum class Kind { NotPresent, NotUnicode };
  Kind kind = Kind::NotPresent;
  std::string raw;  // the value as the environment holds it (NotUnicode only)

  // "environment variable not found" or
  // "environment variable was not valid unicode: " followed by the raw value, debug-quoted.
  [[nodiscard]] std::string to_string() const;
};

// The value of `name`, telling apart unset and not-UTF-8.
[[nodiscard]] std::expected<std::string, EnvError> env_var(std::string_view name);

// The value of `name` when it is set and UTF-8, else nothing.
[[nodiscard]] std::optional<std::string> env_var_opt(std::string_view name);

}  // namespace keystead

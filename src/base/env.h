// Environment variable reads with one rule everywhere: a variable that is unset, or whose value
// is not UTF-8, is absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A variable that is not set, or whose value is not valid Unicode (with the raw value).
// Display: "environment variable not found" or
// "environment variable was not valid unicode: " and the raw value, debug-quoted.
// Debug: `NotPresent` or `NotUnicode("raw")`.
class EnvError final : public Error {
 public:
  enum class Kind : std::uint8_t { NotPresent, NotUnicode };
  EnvError() = default;
  static EnvError not_present() { return EnvError(); }
  static EnvError not_unicode(std::string raw) {
    return EnvError(Kind::NotUnicode, std::move(raw));
  }
  Kind kind() const { return kind_; }
  // The value as the environment holds it (NotUnicode only).
  const std::string& raw() const { return raw_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  EnvError(Kind k, std::string raw) : kind_(k), raw_(std::move(raw)) {}
  Kind kind_ = Kind::NotPresent;
  std::string raw_;
};

// The value of `name` in the process environment, telling apart unset and not-UTF-8.
[[nodiscard]] std::expected<std::string, EnvError> env_var(std::string_view name);

// The value of `name` when it is set and UTF-8, else nothing.
[[nodiscard]] std::optional<std::string> env_var_opt(std::string_view name);

}  // namespace base

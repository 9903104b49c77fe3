// The validated application name that the user agent carries.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace nimbra::types {

class InvalidAppName final : public forgel::Error {
 public:
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("InvalidAppName"); }
};

class AppName {
 public:
  // Letters, digits and !#$%&'*+-.^_`|~ only; not empty. A name longer than 50 bytes is accepted,
  // with one WARN record per process (target "nimbra_types::app_name").
  static std::expected<AppName, InvalidAppName> create(std::string name);

  const std::string& as_str() const { return name_; }
  const std::string& to_string() const { return name_; }  // display form
  static constexpr std::string_view kTypeName = "nimbra_types::app_name::AppName";
  friend bool operator==(const AppName&, const AppName&) = default;

 private:
  explicit AppName(std::string n) : name_(std::move(n)) {}
  std::string name_;
};

inline void debug_fmt(forgel::DebugFormatter& f, const AppName& a) {
  forgel::DebugTuple(f, "AppName").field(a.as_str()).finish();
}

}  // namespace nimbra::types

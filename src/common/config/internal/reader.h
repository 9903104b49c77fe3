#pragma once

// Typed readers of the configuration schema over a parsed TOML document. Only .cpp files of
// this library and its tests include this header.

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"
#include "common/config/config.h"
#include "common/toml/toml.h"

namespace keystead::config::internal {

// Reads the root table into `ConfigInput`; stops at the first error, which carries the message,
// the span of the failing key or value and the path of keys.
std::expected<ConfigInput, toml::Error> read_config_input(const toml::Value& root);

// Why a configuration text could not be read: its message is the rendered error (line, column,
// key path, source line, message).
struct ConfigInputErrorTraits {
  enum class Kind : std::uint8_t {
    Syntax,  // the text is not TOML
    Schema,  // a key or value does not fit the configuration's schema
  };
  static constexpr std::string_view kName = "ConfigInputError";
  static constexpr std::string_view kind_name(Kind k) {
    return k == Kind::Syntax ? "Syntax" : "Schema";
  }
};
using ConfigInputError = base::KindError<ConfigInputErrorTraits>;

// Parses the text and reads it.
std::expected<ConfigInput, ConfigInputError> parse_config_input(std::string_view text);

}  // namespace keystead::config::internal

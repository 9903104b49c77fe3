#pragma once

// Typed readers of the configuration schema over a parsed TOML document. Only .cpp files of
// this library and its tests include this header.

#include <expected>
#include <string_view>

#include "common/config/config.h"
#include "common/toml/toml.h"

namespace keystead::config::internal {

// Reads the root table into `ConfigInput`; stops at the first error, which carries the message,
// the span of the failing key or value and the path of keys.
std::expected<ConfigInput, toml::Error> read_config_input(const toml::Value& root);

// Parses the text and reads it; on failure returns the rendered error text (line, column, key
// path, source line, message).
std::expected<ConfigInput, std::string> parse_config_input(std::string_view text);

}  // namespace keystead::config::internal

/*
 * Builds TOML text by appending to one buffer that text() exposes. Each key_value call adds one
 * "key = value" line, and array_table_header adds a "[[path]]" line with the path written exactly
 * as given. Keys go through key() and string values through quote().
 */
#include <fmt/core.h>

#include "common/toml/toml.h"

namespace keystead::toml {

std::string Writer::quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string Writer::key(std::string_view key) {
  // An empty key cannot be bare, so it comes out quoted as "".
  bool bare = !key.empty();
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(key) : quote(key);
}

void Writer::key_value(std::string_view k, std::int64_t value) {
  out_ += fmt::format("{} = {}\n", key(k), value);
}

void Writer::key_value(std::string_view k, std::string_view value) {
  out_ += fmt::format("{} = {}\n", key(k), quote(value));
}

void Writer::key_value(std::string_view k, const std::vector<std::string>& values) {
  out_ += key(k);
  out_ += " = [";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out_ += ", ";
    out_ += quote(values[i]);
  }
  out_ += "]\n";
}

void Writer::array_table_header(std::string_view path) {
  // Every header except one at the very start is preceded by a blank line.
  if (!out_.empty()) out_ += '\n';
  out_ += fmt::format("[[{}]]\n", path);
}

}  // namespace keystead::toml

// UTF-8 validation (shortest forms only, no surrogates) and encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace forgel {
bool is_valid_utf8(std::string_view s);

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The length of the longest valid UTF-8 prefix.
std::size_t valid_utf8_prefix(std::string_view bytes);

// The bytes as text, each maximal invalid subpart replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
}  // namespace forgel

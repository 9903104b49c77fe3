// UTF-8 validation (shortest forms only, no surrogates) and encoding.
#pragma once

#include <string>
#include <string_view>

namespace forgel {
bool is_valid_utf8(std::string_view s);

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);
}  // namespace forgel

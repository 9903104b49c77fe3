// UTF-8 validation (shortest forms only, no surrogates).
#pragma once

#include <string_view>

namespace forgel {
bool is_valid_utf8(std::string_view s);
}  // namespace forgel

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace forgel::internal {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// The length of the longest valid UTF-8 prefix.
std::size_t utf8_valid_up_to(std::string_view bytes);
// The bytes as text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace forgel::internal

/*
 * Declares an ASCII case-insensitive equality test for two string views.
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace forgel::internal {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace forgel::internal

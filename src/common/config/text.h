#pragma once

// Small text helpers of the configuration code: UTF-8 decoding to code points and Unicode white
// space.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/utf8.h"

namespace keystead::config {

using keystead::append_utf8;

// Decodes valid UTF-8 into code points (invalid bytes become U+FFFD).
std::vector<char32_t> decode_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Trims Unicode white space from both ends.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace keystead::config

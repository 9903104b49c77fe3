#pragma once

// Small text helpers of the configuration code: UTF-8 decoding to code points and Unicode white
// space.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace keystead::config {

using base::append_utf8;

// Decodes valid UTF-8 into code points (invalid bytes become U+FFFD).
std::vector<char32_t> decode_utf8(std::string_view text);

// Unicode white space, from the base library.
using base::is_unicode_white_space;
using base::trim_unicode_white_space;

}  // namespace keystead::config

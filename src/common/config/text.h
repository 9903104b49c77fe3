#pragma once

// Small text helpers of the configuration code: UTF-8 checks and decoding, Unicode white
// space, and the quoted debug form of a string used in messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keystead::config {

bool is_valid_utf8(std::string_view text);

// Decodes valid UTF-8 into code points (invalid bytes become U+FFFD).
std::vector<char32_t> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Trims Unicode white space from both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// The string in double quotes with \" \\ \n \r \t \0 escaped and other control characters as
// \u{..}.
std::string debug_quote(std::string_view text);

}  // namespace keystead::config

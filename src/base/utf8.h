#pragma once

#include <string>
#include <string_view>

namespace base {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Length of the longest valid UTF-8 prefix of `bytes`.
[[nodiscard]] std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
[[nodiscard]] std::string from_utf8_lossy(std::string_view bytes);

// Decodes one code point from valid UTF-8 at `pos`, advancing `pos`. Precondition: the input
// is valid UTF-8 and `pos` is at a code point boundary.
char32_t decode_utf8_at(std::string_view valid, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// True for the characters of Unicode's White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t cp) noexcept;
// `text` without Unicode white space at either end; ill-formed bytes are not white space.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;
// True when `text` holds a character that is not Unicode white space (an ill-formed byte counts).
[[nodiscard]] bool has_non_white_space(std::string_view text) noexcept;

}  // namespace base

#pragma once

// Texts shared by every module's messages: debug-quoted strings, duration notation and
// shortest round-trip numbers.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace keystead {

// The conventional debug form of a string: wrapped in double quotes; `\0 \t \r \n \\ \"`
// escaped; other control, format and combining characters as `\u{hex}`; bytes that are not
// UTF-8 as `\xHH`. Example: `say "hi"\n` -> `"say \"hi\"\n"`.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// The debug form of a list of strings: `["A", "B"]`, `[]` when empty.
[[nodiscard]] std::string debug_list(std::span<const std::string> items);

// Duration notation with the largest fitting unit and only the fraction digits needed:
// "1.5s", "100ms", "2.25µs", "7ns", "0ns".
[[nodiscard]] std::string duration_text(std::chrono::nanoseconds d);

// Shortest text that reads back as the same number, never in exponent form:
// 0.8 -> "0.8", 86400 -> "86400", 1e21 -> "1000000000000000000000", -0.0 -> "-0",
// NaN -> "NaN", infinities -> "inf" / "-inf".
[[nodiscard]] std::string number_text(double value);
[[nodiscard]] std::string number_text(float value);

// As number_text, but a finite whole number gets ".0" ("1.0", "86400.0").
[[nodiscard]] std::string number_text_with_point(double value);

// Debug form of a number: like number_text_with_point, but values with magnitude below 1e-4
// or at least 1e16 use exponent form ("1e16", "1.5e-5").
[[nodiscard]] std::string number_debug_text(double value);
[[nodiscard]] std::string number_debug_text(float value);

}  // namespace keystead

// Shortest round-trip texts of numbers and durations, in the shapes that messages, debug forms
// and wire formats write.
#pragma once

#include <chrono>
#include <string>

namespace base {

// Display form: plain decimal that reads back as the same number, never in exponent form; a
// whole value without ".0". 0.8 -> "0.8", 1e21 -> "1000000000000000000000", -0.0 -> "-0",
// NaN -> "NaN", infinities -> "inf" / "-inf".
[[nodiscard]] std::string number_text(double value);
[[nodiscard]] std::string number_text(float value);

// As number_text, but a finite whole number gets ".0" ("1.0", "86400.0").
[[nodiscard]] std::string number_text_with_point(double value);

// Debug leaf: like number_text_with_point, but values with magnitude below 1e-4 or at least
// 1e16 use exponent form ("1e16", "1.5e-5").
[[nodiscard]] std::string number_debug_text(double value);
[[nodiscard]] std::string number_debug_text(float value);

// Wire text: "1.0", "1e16", "0.00001", "1e-7" (decimal between 1e-5 and 1e16, else exponent);
// "NaN", "Infinity", "-Infinity".
[[nodiscard]] std::string number_wire_text(double value);
[[nodiscard]] std::string number_wire_text(float value);

// Duration notation with the largest fitting unit and only the fraction digits needed:
// "1.5s", "100ms", "2.25µs", "7ns", "0ns"; a negative duration gets a sign.
[[nodiscard]] std::string duration_text(std::chrono::nanoseconds d);

}  // namespace base

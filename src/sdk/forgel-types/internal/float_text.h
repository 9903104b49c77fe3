// Shortest round-trip texts of floating-point numbers in the three shapes the SDK writes.
#pragma once

#include <string>

namespace forgel::internal {

// Debug leaf: "1.0", "0.0001", "1e-5", "1e16", "NaN", "inf", "-inf".
std::string f64_debug_text(double v);
std::string f32_debug_text(float v);
// Display form: plain decimal without exponent, a whole value without ".0"; "NaN", "inf".
std::string f64_display_text(double v);
// Wire text: "1.0", "1e16", "0.00001", "1e-7" (decimal between 1e-5 and 1e16, else exponent).
std::string f64_wire_text(double v);
std::string f32_wire_text(float v);

}  // namespace forgel::internal

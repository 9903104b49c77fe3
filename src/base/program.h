#pragma once

// The program's name and version: the `--version` line, the user-agent mark on service calls and
// the telemetry header all carry the same two texts.

#include <string_view>

namespace keystead {

inline constexpr std::string_view kProgramName = "nimbra-keystead";
inline constexpr std::string_view kProgramVersion = "4.0.1";

}  // namespace keystead

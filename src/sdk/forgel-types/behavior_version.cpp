/*
 * Gives each behaviour version its printed name and writes it for debug output as a one-field
 * tuple.
 */
#include "sdk/forgel-types/behavior_version.h"

namespace forgel {

std::string_view BehaviorVersion::name() const {
  // Indexed by the enum's value, so the names must stay in the enumerators' order.
  static constexpr std::string_view kNames[] = {"V2023_11_09", "V2024_03_28", "V2025_01_17",
                                                "V2025_08_07", "V2026_01_12"};
  return kNames[static_cast<int>(v_)];
}

void debug_fmt(DebugFormatter& f, BehaviorVersion v) {
  DebugTuple(f, "BehaviorVersion").field_raw(v.name()).finish();
}

}  // namespace forgel

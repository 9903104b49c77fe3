/*
 * Holds stalled-stream protection settings: a switch for each direction, a grace period, factories
 * for all-on and all-off, and a debug printer. The default plugins store one of these in a config
 * layer, and their validator reads it back through is_enabled.
 */
#pragma once

#include <string_view>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"

namespace forgel {

// Stalled-stream protection settings of an operation: which directions are watched and how long
// a transfer may stay below the minimum throughput.
struct StalledStreamProtectionConfig {
  bool upload_enabled = true;
  bool download_enabled = true;
  // Both factories below also use five seconds, and disabled() takes no argument, so any two
  // disabled() configs compare equal.
  Duration grace_period = std::chrono::seconds(5);

  static constexpr std::string_view kTypeName =
      "nimbra_forgel_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig";

  static StalledStreamProtectionConfig enabled(Duration grace = std::chrono::seconds(5)) {
    return {true, true, grace};
  }
  static StalledStreamProtectionConfig disabled() {
    return {false, false, std::chrono::seconds(5)};
  }
  // True when either direction is watched, so a config with only download protection on still
  // counts as enabled.
  bool is_enabled() const { return upload_enabled || download_enabled; }
  friend bool operator==(const StalledStreamProtectionConfig&,
                         const StalledStreamProtectionConfig&) = default;
};

inline void debug_fmt(DebugFormatter& f, const StalledStreamProtectionConfig& c) {
  DebugStruct(f, "StalledStreamProtectionConfig")
      .field("upload_enabled", c.upload_enabled)
      .field("download_enabled", c.download_enabled)
      .field("grace_period", c.grace_period)
      .finish();
}

}  // namespace forgel

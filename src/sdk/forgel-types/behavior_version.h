// The behaviour version that a client is built for (oldest first).
#pragma once

#include <cstdint>
#include <string_view>

#include "sdk/forgel-types/debug.h"

namespace forgel {

// A thin value wrapper over an ordered enum; every comparison follows the enumerators' declaration
// order.
class BehaviorVersion {
 public:
  // Declared oldest first: is_before, operator<=> and the name table all rely on this order, so a
  // new version belongs at the end and in the name table.
  enum class Value : std::uint8_t {
    V2023_11_09,
    V2024_03_28,
    V2025_01_17,
    V2025_08_07,
    V2026_01_12
  };
  // Explicit, so a bare Value never turns into a BehaviorVersion without being named.
  constexpr explicit BehaviorVersion(Value v) : v_(v) {}
  // Must name the last enumerator for latest() to be the newest version.
  static constexpr BehaviorVersion latest() { return BehaviorVersion(Value::V2026_01_12); }
  static constexpr BehaviorVersion v2023_11_09() { return BehaviorVersion(Value::V2023_11_09); }
  static constexpr BehaviorVersion v2024_03_28() { return BehaviorVersion(Value::V2024_03_28); }
  static constexpr BehaviorVersion v2025_01_17() { return BehaviorVersion(Value::V2025_01_17); }
  static constexpr BehaviorVersion v2025_08_07() { return BehaviorVersion(Value::V2025_08_07); }
  static constexpr BehaviorVersion v2026_01_12() { return BehaviorVersion(Value::V2026_01_12); }

  constexpr Value value() const { return v_; }
  // Whether this version is older than `other`.
  constexpr bool is_before(BehaviorVersion other) const { return v_ < other.v_; }
  std::string_view name() const;

  friend constexpr bool operator==(BehaviorVersion, BehaviorVersion) = default;
  // Defaulted, so it compares v_ by its underlying value; v2023_11_09() < latest() holds.
  friend constexpr auto operator<=>(BehaviorVersion, BehaviorVersion) = default;

 private:
  Value v_;
};

// BehaviorVersion(V2026_01_12)
void debug_fmt(DebugFormatter& f, BehaviorVersion v);

}  // namespace forgel

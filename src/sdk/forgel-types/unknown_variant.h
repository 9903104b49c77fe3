// The text of an enumeration value that a client does not know, kept so it can round-trip.
#pragma once

#include <string>

#include "sdk/forgel-types/debug.h"

namespace forgel {

struct UnknownVariantValue {
  std::string value;
  const std::string& as_str() const { return value; }
  friend bool operator==(const UnknownVariantValue&, const UnknownVariantValue&) = default;
};

// UnknownVariantValue("text")
inline void debug_fmt(DebugFormatter& f, const UnknownVariantValue& v) {
  DebugTuple(f, "UnknownVariantValue").field(v.value).finish();
}

}  // namespace forgel

// The telemetry module's error.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace keystead::telemetry {

struct TelemetryErrorTraits {
  enum class Kind : std::uint8_t {
    InvalidRecord,  // a record breaks a rule of the service's model: it is never sent
    Serialization,  // a record or request could not be written
    TokenFile,      // a token file could not be read as a token
    Signing,        // a request could not be signed or built
  };
  static constexpr std::string_view kName = "TelemetryError";
  static constexpr std::string_view kind_name(Kind k) {
    switch (k) {
      case Kind::InvalidRecord:
        return "InvalidRecord";
      case Kind::Serialization:
        return "Serialization";
      case Kind::TokenFile:
        return "TokenFile";
      case Kind::Signing:
        return "Signing";
    }
    return "Unknown";
  }
};
using TelemetryError = base::KindError<TelemetryErrorTraits>;
using TelemetryErrorKind = TelemetryErrorTraits::Kind;

}  // namespace keystead::telemetry

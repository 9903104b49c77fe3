/*
 * Hashes and debug-prints HttpConnectorSettings; the hash mixes its two optional time-outs.
 */
#include "sdk/forgel-runtime-api/connector_settings.h"

namespace forgel {

std::size_t HttpConnectorSettings::hash() const {
  auto part = [](const std::optional<Duration>& d) -> std::size_t {
    // An absent time-out gives 0; a set one gives its count's hash times 31 plus 1.
    return d ? std::hash<long long>()(d->count()) * 31 + 1 : 0;
  };
  return part(connect_timeout_) * 1000003u ^ part(read_timeout_);
}

void debug_fmt(DebugFormatter& f, const HttpConnectorSettings& s) {
  DebugStruct(f, "HttpConnectorSettings")
      .field("connect_timeout", s.connect_timeout())
      .field("read_timeout", s.read_timeout())
      .finish();
}

}  // namespace forgel

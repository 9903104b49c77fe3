#pragma once

// The SDK's DNS resolver: each lookup runs the system resolver on the runtime's blocking pool
// (see blocking.h), never on a thread of the asynchronous runtime; a time-out can abandon it.

#include <string>
#include <vector>

#include "sdk/forgel-runtime-api/components.h"

namespace forgel::orchestrator {

class RuntimeDnsResolver final : public DnsResolver {
 public:
  void fmt_debug(DebugFormatter& f) const override { f.write("RuntimeDnsResolver"); }
  // The addresses in the system's order, one per returned socket address (duplicates kept).
  base::Awaitable<std::expected<std::vector<std::string>, ResolveDnsError>> resolve(
      std::string name) const override;
};

}  // namespace forgel::orchestrator

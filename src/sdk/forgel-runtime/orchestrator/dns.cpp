/*
 * Implements the DNS resolver component by handing each name straight to resolve_host from the
 * blocking runtime API.
 */
#include "sdk/forgel-runtime/orchestrator/dns.h"

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-runtime-api/blocking.h"

namespace forgel::orchestrator {

base::Awaitable<std::expected<std::vector<std::string>, ResolveDnsError>>
RuntimeDnsResolver::resolve(std::string name) const {
  return resolve_host(std::move(name));
}

}  // namespace forgel::orchestrator

// Where the SDK runs calls that block a thread (the system's name lookup). The program's runtime
// registers its blocking pool at start; without one (tests, tools) each call gets a thread of
// its own, so a stuck call never holds up the asynchronous runtime or a later call.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/errors.h"

namespace forgel {

// Runs a job somewhere it may block; must not run it inline.
using SpawnBlocking = std::function<void(std::function<void()> job)>;

// Registers the blocking pool (an empty function removes it). Returns the one it replaces.
SpawnBlocking set_blocking_pool(SpawnBlocking spawn);
// Runs `job` on the registered pool, or on a thread of its own.
void spawn_blocking(std::function<void()> job);

// The addresses of a host from the system resolver (text, each in its own family, in the
// system's order), looked up on the blocking pool. The awaiting work can be cancelled (a time-out
// or a shutdown) while the lookup still runs: the await then ends at once and the lookup's late
// answer is dropped.
base::Awaitable<std::expected<std::vector<std::string>, ResolveDnsError>> resolve_host(
    std::string host);

}  // namespace forgel

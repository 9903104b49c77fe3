#pragma once

// Endpoint orchestration: the merge of a resolved endpoint into the request, and the endpoint
// step of the combined auth-and-endpoint orchestration.

#include <memory>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/orchestrator/log.h"
#include "sdk/forgel-types/config_bag.h"

namespace forgel {
class Endpoint;
}

namespace forgel::orchestrator {

VoidResult apply_endpoint(const Endpoint& endpoint, InterceptorContext& ctx,
                          const ConfigBag& config);

// Resolves the endpoint with the identity among the parameters, applies it and stores it.
// Takes references: await at once; do not spawn.
base::Awaitable<VoidResult> orchestrate_endpoint(const Identity& identity, InterceptorContext& ctx,
                                                 const RuntimeComponents& components,
                                                 ConfigBag& config);

// Stores the endpoint in the interceptor-state layer, where signing reads it.
void store_endpoint(ConfigBag& config, const Endpoint& endpoint);

}  // namespace forgel::orchestrator

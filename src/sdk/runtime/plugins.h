// What every cloud service client registers beyond the generic runtime's defaults: the "nim4"
// and "nim4a" auth schemes and the SDK's standard interceptors, in their fixed order.
#pragma once

#include <vector>

#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/defaults/default_plugins.h"

namespace nimbra::runtime {

// Adds ServiceClockSkewInterceptor, RequestInfoInterceptor, UserAgentInterceptor,
// InvocationIdInterceptor (with a new generator) and RecursionDetectionInterceptor, in this order.
void push_standard_interceptors(forgel::RuntimeComponentsBuilder& builder);
// Adds the auth schemes "nim4" and "nim4a".
void push_auth_schemes(forgel::RuntimeComponentsBuilder& builder);

// One plugin (order Defaults) with the auth schemes and the standard interceptors.
forgel::SharedRuntimePlugin signing_and_interceptors_plugin();

// The generic default plugins followed by signing_and_interceptors_plugin(): a service client
// that takes these signs with no further glue.
std::vector<forgel::SharedRuntimePlugin> default_plugins(
    forgel::orchestrator::DefaultPluginSettings settings);

}  // namespace nimbra::runtime

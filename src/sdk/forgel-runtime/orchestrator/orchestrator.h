#pragma once

// The operation driver: one road by which every cloud operation runs. A caller hands it the
// operation's type-erased input and the client's and operation's runtime plugins; the driver
// configures the operation, serializes the input, runs attempts under the retry strategy and the
// operation and attempt time-outs, runs every interceptor hook, and returns the finished context
// (or its output) or the caller's error.

#include <expected>
#include <string_view>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/orchestrator/log.h"
#include "sdk/forgel-runtime/orchestrator/operation_error.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel::orchestrator {

// The driver's entry. It owns everything it is given (the call may be spawned and outlive its
// caller's temporaries): the input and the call's plugin lists (shared handles). It runs in the
// spans of the task that awaits it (the operation span); its own steps' spans nest under them.
base::Awaitable<std::expected<InterceptorContext, SdkError>> invoke_with_stop_point(
    TypeErasedBox input, RuntimePlugins plugins, StopPoint stop_point);

// invoke_with_stop_point without a stop point, then finalize.
base::Awaitable<std::expected<TypeErasedBox, SdkError>> invoke(TypeErasedBox input,
                                                               RuntimePlugins plugins);

// Applies the plugins, runs the read_before_execution hooks (their failures are recorded in the
// context only), builds and validates the components and settles the time-out and retry settings.
std::expected<RuntimeComponents, BoxError> apply_configuration(InterceptorContext& ctx,
                                                               ConfigBag& config,
                                                               const RuntimePlugins& plugins);

MaybeTimeoutConfig maybe_timeout_config_from_components(const RuntimeComponents& components,
                                                        const ConfigBag& config, TimeoutKind kind);

// The text of the error recorded when no HTTP client is configured.
extern const std::string_view kNoHttpClientMessage;

}  // namespace forgel::orchestrator

#pragma once

// The typed entry points of the secret-store operations over the one driver, for callers that
// bring their own operation plugin (the client's fluent builders are the usual road).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/forgel-runtime/instances/operation_glue.h"
#include "sdk/forgel-runtime/instances/service_errors.h"
#include "sdk/sdk-vaultra/model.h"
#include "sdk/sdk-vaultra/serde.h"

namespace nimbra::vaultra {

using forgel::BoxError;
using forgel::DebugFormatter;
using forgel::RuntimePlugins;
using forgel::SharedRuntimePlugin;
using forgel::instances::OperationCallError;
using forgel::instances::OperationError;
namespace json = forgel::json;

inline constexpr std::string_view kServiceName = "Vaultra";

// ---- Typed entry points -------------------------------------------------------------------

// Each runs the operation on the driver with the client's plugins, the operation's own plugin
// and the plugins of an optional per-call override. Every argument is owned by the call.
base::Awaitable<std::expected<GetSecretValueOutput, OperationCallError<GetSecretValueError>>>
get_secret_value(std::expected<GetSecretValueInput, BoxError> input, RuntimePlugins client,
                 SharedRuntimePlugin operation_plugin,
                 std::vector<SharedRuntimePlugin> override_plugins = {});

base::Awaitable<std::expected<DescribeSecretOutput, OperationCallError<DescribeSecretError>>>
describe_secret(std::expected<DescribeSecretInput, BoxError> input, RuntimePlugins client,
                SharedRuntimePlugin operation_plugin,
                std::vector<SharedRuntimePlugin> override_plugins = {});

base::Awaitable<
    std::expected<BatchGetSecretValueOutput, OperationCallError<BatchGetSecretValueError>>>
batch_get_secret_value(std::expected<BatchGetSecretValueInput, BoxError> input,
                       RuntimePlugins client, SharedRuntimePlugin operation_plugin,
                       std::vector<SharedRuntimePlugin> override_plugins = {});

}  // namespace nimbra::vaultra

#include "sdk/sdk-vaultra/operations.h"

#include <boost/asio/awaitable.hpp>

namespace nimbra::vaultra {

using forgel::DebugStruct;
using forgel::TypeErasedBox;
using forgel::instances::typed_result;

// ---- Typed entry points -------------------------------------------------------------------

namespace {

// The one typed step of every entry point: the erased call, then the conversion back.
template <class Out, class Err>
Awaitable<std::expected<Out, OperationCallError<Err>>> typed(
    Awaitable<std::expected<TypeErasedBox, forgel::instances::SdkError>> call) {
  auto result = co_await std::move(call);
  co_return typed_result<Out, Err>(std::move(result));
}

template <class In>
Awaitable<std::expected<TypeErasedBox, forgel::instances::SdkError>> send(
    std::string_view operation, std::expected<In, BoxError> input, RuntimePlugins client,
    SharedRuntimePlugin operation_plugin, const std::vector<SharedRuntimePlugin>& overrides) {
  RuntimePlugins plugins = forgel::instances::operation_runtime_plugins(
      std::move(client), std::move(operation_plugin), overrides);
  return forgel::instances::send_erased(kServiceName, operation,
                                        forgel::instances::erase_input(std::move(input)),
                                        std::move(plugins));
}

}  // namespace

Awaitable<std::expected<GetSecretValueOutput, OperationCallError<GetSecretValueError>>>
get_secret_value(std::expected<GetSecretValueInput, BoxError> input, RuntimePlugins client,
                 SharedRuntimePlugin operation_plugin,
                 std::vector<SharedRuntimePlugin> override_plugins) {
  return typed<GetSecretValueOutput, GetSecretValueError>(
      send("GetSecretValue", std::move(input), std::move(client), std::move(operation_plugin),
           override_plugins));
}

Awaitable<std::expected<DescribeSecretOutput, OperationCallError<DescribeSecretError>>>
describe_secret(std::expected<DescribeSecretInput, BoxError> input, RuntimePlugins client,
                SharedRuntimePlugin operation_plugin,
                std::vector<SharedRuntimePlugin> override_plugins) {
  return typed<DescribeSecretOutput, DescribeSecretError>(
      send("DescribeSecret", std::move(input), std::move(client), std::move(operation_plugin),
           override_plugins));
}

Awaitable<std::expected<BatchGetSecretValueOutput, OperationCallError<BatchGetSecretValueError>>>
batch_get_secret_value(std::expected<BatchGetSecretValueInput, BoxError> input,
                       RuntimePlugins client, SharedRuntimePlugin operation_plugin,
                       std::vector<SharedRuntimePlugin> override_plugins) {
  return typed<BatchGetSecretValueOutput, BatchGetSecretValueError>(
      send("BatchGetSecretValue", std::move(input), std::move(client), std::move(operation_plugin),
           override_plugins));
}

}  // namespace nimbra::vaultra

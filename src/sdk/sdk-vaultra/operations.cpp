/*
 * Typed entry points for the three operations. Each returns an awaitable that passes the input,
 * the client's runtime plugins, one operation plugin and any override plugins to the shared send
 * routine, keyed by the service and operation name.
 */
#include "sdk/sdk-vaultra/operations.h"

#include "sdk/client-kit/internal/typed_send.h"

namespace nimbra::vaultra {


// ---- Typed entry points -------------------------------------------------------------------

base::Awaitable<std::expected<GetSecretValueOutput, OperationCallError<GetSecretValueError>>>
get_secret_value(std::expected<GetSecretValueInput, BoxError> input, RuntimePlugins client,
                 SharedRuntimePlugin operation_plugin,
                 std::vector<SharedRuntimePlugin> override_plugins) {
  // The input arrives as an expected, so a BoxError from building it is forwarded along with it
  // instead of being checked here.
  return kit::internal::send_with_plugins<GetSecretValueOutput, GetSecretValueError>(
      kServiceName, "GetSecretValue", std::move(input), std::move(client),
      std::move(operation_plugin), override_plugins);
}

base::Awaitable<std::expected<DescribeSecretOutput, OperationCallError<DescribeSecretError>>>
describe_secret(std::expected<DescribeSecretInput, BoxError> input, RuntimePlugins client,
                SharedRuntimePlugin operation_plugin,
                std::vector<SharedRuntimePlugin> override_plugins) {
  return kit::internal::send_with_plugins<DescribeSecretOutput, DescribeSecretError>(
      kServiceName, "DescribeSecret", std::move(input), std::move(client),
      std::move(operation_plugin), override_plugins);
}

base::Awaitable<
    std::expected<BatchGetSecretValueOutput, OperationCallError<BatchGetSecretValueError>>>
batch_get_secret_value(std::expected<BatchGetSecretValueInput, BoxError> input,
                       RuntimePlugins client, SharedRuntimePlugin operation_plugin,
                       std::vector<SharedRuntimePlugin> override_plugins) {
  return kit::internal::send_with_plugins<BatchGetSecretValueOutput, BatchGetSecretValueError>(
      kServiceName, "BatchGetSecretValue", std::move(input), std::move(client),
      std::move(operation_plugin), override_plugins);
}

}  // namespace nimbra::vaultra

#include "sdk/forgel-runtime/instances/operation_glue.h"

#include <boost/asio/awaitable.hpp>

#include <random>

#include "sdk/forgel-runtime/orchestrator/orchestrator.h"

namespace forgel::instances {

RuntimePlugins operation_runtime_plugins(const RuntimePlugins& client,
                                         SharedRuntimePlugin operation_plugin,
                                         const std::vector<SharedRuntimePlugin>& override_plugins) {
  RuntimePlugins plugins = client;
  plugins.with_operation_plugin(std::move(operation_plugin));
  for (const auto& p : override_plugins) plugins.with_operation_plugin(p);
  return plugins;
}

std::uint32_t draw_invocation_id() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> range(1000000, 9999999);
  return range(generator);
}

OperationSpan operation_span(std::string_view service, std::string_view operation) {
  OperationSpan span;
  if (!orchestrator::log::enabled(orchestrator::log::Level::Debug)) return span;
  span.invocation_id = draw_invocation_id();
  std::string name(service);
  name += '.';
  name += operation;
  name += "{rpc.service=" + std::string(service) + ",rpc.method=" + std::string(operation) +
          ",sdk_invocation_id=" + std::to_string(*span.invocation_id) + ",rpc.system=nimbra-api}";
  span.stack.push(std::move(name));
  return span;
}

Awaitable<std::expected<TypeErasedBox, SdkError>> send_erased(
    std::string_view service, std::string_view operation,
    std::expected<TypeErasedBox, BoxError> input, const RuntimePlugins& plugins) {
  if (!input) co_return std::unexpected(SdkError::construction_failure(std::move(input).error()));
  OperationSpan span = operation_span(service, operation);
  auto call = orchestrator::invoke_with_stop_point(service, operation, std::move(*input), plugins,
                                                   orchestrator::StopPoint::None, &span.stack);
  auto ctx = co_await std::move(call);
  if (!ctx) co_return std::unexpected(std::move(ctx).error());
  co_return orchestrator::finalize(std::move(*ctx));
}

Awaitable<std::expected<TypeErasedBox, SdkError>> invoke_hand_built(std::string_view service,
                                                                    std::string_view operation,
                                                                    TypeErasedBox input,
                                                                    const RuntimePlugins& plugins) {
  orchestrator::log::SpanStack spans;
  if (orchestrator::log::enabled(orchestrator::log::Level::Debug)) {
    spans.push("invoke{rpc.service=" + std::string(service) +
               ",rpc.method=" + std::string(operation) + "}");
  }
  auto call = orchestrator::invoke(service, operation, std::move(input), plugins, &spans);
  co_return co_await std::move(call);
}

}  // namespace forgel::instances

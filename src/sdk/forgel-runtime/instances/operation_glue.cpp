#include "sdk/forgel-runtime/instances/operation_glue.h"

#include <boost/asio/awaitable.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "sdk/forgel-runtime/orchestrator/orchestrator.h"

namespace forgel::instances {

RuntimePlugins operation_runtime_plugins(RuntimePlugins client,
                                         SharedRuntimePlugin operation_plugin,
                                         const std::vector<SharedRuntimePlugin>& override_plugins) {
  client.with_operation_plugin(std::move(operation_plugin));
  for (const auto& p : override_plugins) client.with_operation_plugin(p);
  return client;
}

std::string type_name_of(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return t.name();
  std::string out(name.get());
  // The standard text type under its everyday name.
  const std::string long_string =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  for (auto at = out.find(long_string); at != std::string::npos; at = out.find(long_string)) {
    out.replace(at, long_string.size(), "std::string");
  }
  return out;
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

namespace {

base::Awaitable<std::expected<TypeErasedBox, SdkError>> run_erased(
    OperationSpan span, std::expected<TypeErasedBox, BoxError> input, RuntimePlugins plugins) {
  if (!input) co_return std::unexpected(SdkError::construction_failure(std::move(input).error()));
  auto call = orchestrator::invoke_with_stop_point(
      std::move(*input), std::move(plugins), orchestrator::StopPoint::None, std::move(span.stack));
  auto ctx = co_await std::move(call);
  if (!ctx) co_return std::unexpected(std::move(ctx).error());
  co_return orchestrator::finalize(std::move(*ctx));
}

}  // namespace

base::Awaitable<std::expected<TypeErasedBox, SdkError>> send_erased(
    std::string_view service, std::string_view operation,
    std::expected<TypeErasedBox, BoxError> input, RuntimePlugins plugins) {
  // A failed build never reaches the driver, so it draws no invocation number either.
  OperationSpan span = input ? operation_span(service, operation) : OperationSpan{};
  return run_erased(std::move(span), std::move(input), std::move(plugins));
}

base::Awaitable<std::expected<TypeErasedBox, SdkError>> invoke_hand_built(
    std::string_view service, std::string_view operation, TypeErasedBox input,
    RuntimePlugins plugins) {
  orchestrator::log::SpanStack spans;
  if (orchestrator::log::enabled(orchestrator::log::Level::Debug)) {
    spans.push("invoke{rpc.service=" + std::string(service) +
               ",rpc.method=" + std::string(operation) + "}");
  }
  return orchestrator::invoke(std::move(input), std::move(plugins), std::move(spans));
}

}  // namespace forgel::instances

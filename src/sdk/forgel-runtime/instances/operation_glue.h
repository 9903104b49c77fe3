#pragma once

// The typed face of the one operation driver: how a generated operation's send and a hand-built
// operation enter the driver with their type-erased input, and how the driver's type-erased
// output and service error are turned back into the operation's own types.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/orchestrator/log.h"
#include "sdk/forgel-runtime/orchestrator/operation_error.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel::instances {

using orchestrator::OperationCallError;
using orchestrator::SdkError;

// The same error with the service error downcast to the operation's error type; a service error
// of any other type breaks an invariant and ends the process with `invariant`.
template <class Err>
OperationCallError<Err> map_service_error(SdkError error,
                                          std::string_view invariant = "correct error type") {
  return std::move(error).map_service_error([&](TypeErasedError e) -> Err {
    auto typed = std::move(e).template downcast<Err>();
    if (!typed) invariant_failed(invariant);
    return std::move(*typed);
  });
}

// The driver's result as the operation's typed result.
template <class Out, class Err>
std::expected<Out, OperationCallError<Err>> typed_result(
    std::expected<TypeErasedBox, SdkError> result,
    std::string_view output_invariant = "correct output type",
    std::string_view error_invariant = "correct error type") {
  if (!result)
    return std::unexpected(map_service_error<Err>(std::move(result).error(), error_invariant));
  auto out = std::move(*result).template downcast<Out>();
  if (!out) invariant_failed(output_invariant);
  return std::move(*out);
}

// The runtime plugins of one call: the client's two lists (shared, not copied), then the
// operation's own plugin, then the plugins of a per-call override, each inserted by its order.
RuntimePlugins operation_runtime_plugins(
    RuntimePlugins client, SharedRuntimePlugin operation_plugin,
    const std::vector<SharedRuntimePlugin>& override_plugins = {});

// The DEBUG span of a generated operation, "Service.Operation" under the target
// "nimbra_sdk_<service>::operation::<operation>", with its four fields; nothing is made and the
// invocation number is drawn only when DEBUG is enabled (`name` is empty otherwise).
struct OperationSpan {
  std::string target;
  std::string name;
  std::vector<std::pair<std::string_view, std::string>> fields;
  std::optional<std::uint32_t> invocation_id;
};
OperationSpan operation_span(std::string_view service, std::string_view operation);
// A uniform draw from 1000000 to 9999999 from the calling thread's generator.
std::uint32_t draw_invocation_id();

// A generated operation's send, the one erased coroutine every typed entry point goes through: a
// failed input build ends at once with ConstructionFailure; otherwise the input enters the driver
// inside the operation span and the finished context is finalized. The names are read before
// this returns (into the span); everything the coroutine keeps, it owns.
base::Awaitable<std::expected<TypeErasedBox, SdkError>> send_erased(
    std::string_view service, std::string_view operation,
    std::expected<TypeErasedBox, BoxError> input, RuntimePlugins plugins);

// A typed input as the driver's erased input (a failed build stays a failure).
template <class In>
std::expected<TypeErasedBox, BoxError> erase_input(std::expected<In, BoxError> input) {
  if (!input) return std::unexpected(std::move(input).error());
  return TypeErasedBox::make(std::move(*input));
}

// The untyped part of Operation::invoke: the "invoke" span and the driver's invoke. The names
// are read before this returns.
base::Awaitable<std::expected<TypeErasedBox, SdkError>> invoke_hand_built(
    std::string_view service, std::string_view operation, TypeErasedBox input,
    RuntimePlugins plugins);

// The C++ name of T, as a dataless type marker prints it.
std::string type_name_of(const std::type_info& t);

// A hand-built operation: its names, its own plugins and its three types. `invoke` runs the
// erased call; `typed` turns its result into the operation's own types:
//   auto out = op.typed(co_await op.invoke(std::move(input)));
template <class In, class Out, class Err>
class Operation {
 public:
  Operation(std::string service_name, std::string operation_name, RuntimePlugins plugins)
      : service_name_(std::move(service_name)),
        operation_name_(std::move(operation_name)),
        plugins_(std::move(plugins)) {}

  const std::string& service_name() const { return service_name_; }
  const std::string& operation_name() const { return operation_name_; }
  const RuntimePlugins& runtime_plugins() const { return plugins_; }

  // "Operation { service_name: .., operation_name: .., runtime_plugins: .., _phantom:
  // PhantomData<(In, Out, Err)> }": the dataless last field names the three types.
  friend void debug_fmt(DebugFormatter& f, const Operation& op) {
    DebugStruct(f, "Operation")
        .field("service_name", op.service_name_)
        .field("operation_name", op.operation_name_)
        .field("runtime_plugins", op.plugins_)
        .field_raw("_phantom", "PhantomData<(" + type_name_of(typeid(In)) + ", " +
                                   type_name_of(typeid(Out)) + ", " + type_name_of(typeid(Err)) +
                                   ")>")
        .finish();
  }

  // base::Awaitable<std::expected<TypeErasedBox, SdkError>>; deduced so that this header needs no
  // complete coroutine type (the body is made where the call is, beside Asio's header).
  auto invoke(In input) const {
    return invoke_hand_built(service_name_, operation_name_, TypeErasedBox::make(std::move(input)),
                             plugins_);
  }
  static std::expected<Out, OperationCallError<Err>> typed(
      std::expected<TypeErasedBox, SdkError> result) {
    return typed_result<Out, Err>(std::move(result), "correct type", "correct type");
  }

 private:
  std::string service_name_;
  std::string operation_name_;
  RuntimePlugins plugins_;
};

}  // namespace forgel::instances

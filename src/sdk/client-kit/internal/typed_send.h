#pragma once

// The typed step of a client's send: the erased call, then the conversion back to the
// operation's own output and error types, and the fluent builders' send over it. Include only
// from a client's .cpp files (it needs Asio's coroutine type), which instantiate
// kit::FluentBuilder for each of their operations.

#include <boost/asio/awaitable.hpp>

#include "sdk/client-kit/client.h"
#include "sdk/forgel-runtime/instances/operation_glue.h"

namespace nimbra::kit::internal {

template <class Out, class Err>
base::Awaitable<std::expected<Out, forgel::instances::OperationCallError<Err>>> typed_send(
    base::Awaitable<std::expected<forgel::TypeErasedBox, forgel::instances::SdkError>> call) {
  auto result = co_await std::move(call);
  co_return forgel::instances::typed_result<Out, Err>(std::move(result), "correct output type",
                                                      "correct error type");
}

// The typed glue's call: an input that may have failed to build, sent with the client's plugins,
// the operation's plugin and the override plugins.
// Takes references: await at once; do not spawn.
template <class Out, class Err, class In>
base::Awaitable<std::expected<Out, forgel::instances::OperationCallError<Err>>> send_with_plugins(
    std::string_view service, std::string_view operation, std::expected<In, forgel::BoxError> input,
    forgel::RuntimePlugins client, forgel::SharedRuntimePlugin operation_plugin,
    const std::vector<forgel::SharedRuntimePlugin>& overrides) {
  forgel::RuntimePlugins plugins = forgel::instances::operation_runtime_plugins(
      std::move(client), std::move(operation_plugin), overrides);
  return typed_send<Out, Err>(forgel::instances::send_erased(
      service, operation, forgel::instances::erase_input(std::move(input)), std::move(plugins)));
}

}  // namespace nimbra::kit::internal

namespace nimbra::kit {

template <class In, class Out, class Err>
base::Awaitable<typename FluentBuilder<In, Out, Err>::Outcome> FluentBuilder<In, Out, Err>::send() {
  return internal::typed_send<Out, Err>(
      client_.send(*op_, forgel::TypeErasedBox::make(std::move(input_)), std::move(override_)));
}

}  // namespace nimbra::kit

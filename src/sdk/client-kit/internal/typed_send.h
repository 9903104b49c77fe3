#pragma once

// The typed step of a client's send: the erased call, then the conversion back to the
// operation's own output and error types. Include only from a client's .cpp files (it needs
// Asio's coroutine type).

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-runtime/instances/operation_glue.h"

namespace nimbra::kit::internal {

template <class Out, class Err>
forgel::Awaitable<std::expected<Out, forgel::instances::OperationCallError<Err>>> typed_send(
    forgel::Awaitable<std::expected<forgel::TypeErasedBox, forgel::instances::SdkError>> call) {
  auto result = co_await std::move(call);
  co_return forgel::instances::typed_result<Out, Err>(std::move(result), "correct output type",
                                                      "correct error type");
}

}  // namespace nimbra::kit::internal

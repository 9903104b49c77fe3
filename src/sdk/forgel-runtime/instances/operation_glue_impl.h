#pragma once

// The coroutine body of Operation::invoke; include it in the source file that instantiates an
// operation (it needs Asio's coroutine type).

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-runtime/instances/operation_glue.h"

namespace forgel::instances {

template <class In, class Out, class Err>
Awaitable<std::expected<Out, OperationCallError<Err>>> Operation<In, Out, Err>::invoke(
    In input) const {
  TypeErasedBox erased = TypeErasedBox::make(std::move(input));
  auto call = invoke_hand_built(service_name_, operation_name_, std::move(erased), plugins_);
  auto result = co_await std::move(call);
  co_return typed_result<Out, Err>(std::move(result), "correct type", "correct type");
}

}  // namespace forgel::instances

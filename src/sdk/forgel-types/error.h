#pragma once
// The SDK uses the program's one error convention (base/error.h) under its own namespace.
#include "base/error.h"
#include "sdk/forgel-types/debug.h"
namespace forgel {
using base::box_error, base::BoxError, base::error_as, base::error_chain_text,
    base::error_context_display, base::error_is, base::Error, base::ErrorContextDisplay,
    base::find_in_chain, base::MessageError, base::share_error, base::SharedError, base::write_err;
}  // namespace forgel

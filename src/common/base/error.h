#pragma once
// Forwarding header for this wave: the error convention lives in base/error.h.
#include "base/error.h"
#include "base/error_format.h"
namespace keystead {
using base::error_as, base::error_chain_text, base::error_is, base::Error, base::find_in_chain,
    base::MessageError, base::share_error, base::SharedError;
}  // namespace keystead

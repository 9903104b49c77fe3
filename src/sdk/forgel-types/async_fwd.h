#pragma once
// Forwarding header for this wave: the Asio forward declarations live in base/asio_fwd.h.
#include "base/asio_fwd.h"
namespace forgel {
using base::Awaitable;
}  // namespace forgel

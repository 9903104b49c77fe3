#pragma once

// Sending on a connected socket without a trip through the event loop: what the send buffer
// takes now goes out, the rest is left for the caller's asynchronous write.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

// Sends as much of `parts` (in order, at most 8 of them) as the socket takes at once, without
// blocking and without raising SIGPIPE on a closed peer. Returns the bytes sent: 0 when the send
// buffer is full; the error for any other failure.
[[nodiscard]] std::expected<std::size_t, OsError> send_now(int socket,
                                                           std::span<const std::string_view> parts);

}  // namespace platform

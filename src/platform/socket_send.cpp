/*
 * Sends up to eight buffers on a socket in one non-blocking sendmsg call and returns the bytes
 * taken.
 */
#include "platform/socket_send.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace platform {

std::expected<std::size_t, OsError> send_now(int socket, std::span<const std::string_view> parts) {
  std::array<iovec, 8> iov{};
  std::size_t count = 0;
  for (std::string_view part : parts) {
    // Empty parts take no slot; parts past the eighth non-empty one are not sent.
    if (part.empty()) continue;
    if (count == iov.size()) break;
    iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Interrupted calls retry; a full buffer returns 0.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(OsError::last());
  }
}

}  // namespace platform

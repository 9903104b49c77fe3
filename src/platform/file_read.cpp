#include "platform/file_read.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace platform {

namespace {

class ReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file read"; }
  std::string message(int value) const override {
    return value == static_cast<int>(FileReadError::Kind::NotRegular) ? "not a regular file"
                                                                      : "file is too large";
  }
};

const std::error_category& read_category() {
  static const ReadCategory category;
  return category;
}

FileReadError os_error(int e) { return FileReadError{FileReadError::Kind::Os, e, 0}; }

}  // namespace

std::string FileReadError::to_string() const {
  switch (kind) {
    case Kind::NotRegular:
      return "not a regular file";
    case Kind::TooLarge:
      return fmt::format("file is larger than {} bytes", limit);
    case Kind::Os:
      break;
  }
  return OsError{os_code}.to_string();
}

std::error_code FileReadError::code() const {
  if (kind == Kind::Os) return std::error_code(os_code, std::generic_category());
  return std::error_code(static_cast<int>(kind), read_category());
}

namespace {

// Reads a regular file: all of it when `whole` (failing when it holds more than `max_bytes`),
// else its first `max_bytes` bytes.
std::expected<std::string, FileReadError> read_regular(const std::string& path,
                                                       std::uint64_t max_bytes, bool whole) {
  const FileReadError not_regular{FileReadError::Kind::NotRegular, 0, 0};
  const FileReadError too_large{FileReadError::Kind::TooLarge, 0, max_bytes};
  // Checked before opening, since opening a device can already do something; and again on the
  // open file, which may have been swapped in between. O_NONBLOCK keeps a FIFO that appeared
  // meanwhile from blocking the open.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular);
  if (whole && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (!whole) {
      if (out.size() >= max_bytes) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, max_bytes - out.size()));
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return std::unexpected(too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::string& path,
                                                            std::uint64_t max_bytes) {
  return read_regular(path, max_bytes, /*whole=*/true);
}

std::expected<std::string, FileReadError> read_regular_file_prefix(const std::string& path,
                                                                   std::uint64_t max_bytes) {
  return read_regular(path, max_bytes, /*whole=*/false);
}

}  // namespace platform

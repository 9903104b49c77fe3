#include "platform/system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/dir_handle.h"

namespace platform {

std::uint64_t current_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

unsigned usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::expected<std::string, ReadFileError> read_regular_file(const std::string& path,
                                                            std::uint64_t max_bytes) {
  auto os = [](int code) {
    return std::unexpected(ReadFileError{ReadFileError::Kind::Os, {code}});
  };
  const auto not_regular = std::unexpected(ReadFileError{ReadFileError::Kind::NotRegular, {}});
  const auto too_large = std::unexpected(ReadFileError{ReadFileError::Kind::TooLarge, {}});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os(errno);
  if (!S_ISREG(st.st_mode)) return not_regular;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return os(errno);
  if (::fstat(fd.get(), &st) != 0) return os(errno);
  if (!S_ISREG(st.st_mode)) return not_regular;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os(errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform

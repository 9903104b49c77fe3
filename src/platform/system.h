#pragma once

// Facts about the running process and the files it reads: its id, the processors it may run
// on, and whole-file reads of regular files.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/os_error.h"

namespace platform {

// The id of this process.
[[nodiscard]] std::uint64_t current_process_id() noexcept;

// The processors this process may run on (its affinity mask), at least 1: a service pinned to
// two cores counts two, not every processor of the machine.
[[nodiscard]] unsigned usable_processors() noexcept;

// Why a whole-file read failed.
struct ReadFileError {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  OsError os;  // Os
};

// The bytes of the regular file `path`, at most `max_bytes`. The kind is checked before the open
// (opening a device can already do something) and again on the open file, which may have been
// swapped in between; the open does not block on a FIFO that appeared meanwhile. A file that
// grows past `max_bytes` while it is read is TooLarge.
[[nodiscard]] std::expected<std::string, ReadFileError> read_regular_file(const std::string& path,
                                                                          std::uint64_t max_bytes);

}  // namespace platform

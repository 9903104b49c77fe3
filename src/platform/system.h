#pragma once

// Facts about the running process: its id and the processors it may run on. (Whole-file reads
// of regular files are platform/file_read.h.)

#include <cstdint>

namespace platform {

// The id of this process.
[[nodiscard]] std::uint64_t current_process_id() noexcept;

// True while a process with id `pid` exists (this one included), whoever owns it.
[[nodiscard]] bool process_is_running(std::uint64_t pid) noexcept;

// The processors this process may run on (its affinity mask), at least 1: a service pinned to
// two cores counts two, not every processor of the machine.
[[nodiscard]] unsigned usable_processors() noexcept;

}  // namespace platform

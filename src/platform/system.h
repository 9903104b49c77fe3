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

// Asks for the heap's free memory to be returned to the system (malloc_trim) on a background
// thread of its own, so that the caller's thread, an event loop, goes on at once: trimming after
// a burst of a few hundred connections takes 15 to 25 ms. Requests made while one runs are
// folded into the next run.
void release_free_memory_soon();

}  // namespace platform

#include "crypto/core/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace crypto {

namespace {

std::atomic<std::uint64_t> g_fork_generation{1};

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The child handler runs in the child before fork() returns there, so the first crypto call of
// the child already sees the new generation.
__attribute__((constructor(102))) void register_fork_handler() {
  pthread_atfork(nullptr, nullptr, on_fork_child);
}

}  // namespace

std::uint64_t fork_generation() noexcept {
  return g_fork_generation.load(std::memory_order_relaxed);
}

void fork_generation_bump_for_test() noexcept { on_fork_child(); }

}  // namespace crypto

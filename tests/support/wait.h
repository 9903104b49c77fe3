#pragma once

// Test helper: every wait loop in a test has a deadline.

#include <chrono>
#include <thread>

namespace keystead::test_support {

// Calls `step` (yielding by default) until `done()` holds or `limit` has passed on the steady
// clock; returns whether `done()` held. The limit only guards against a hang: tests never rely
// on it for timing.
template <class Done, class Step>
bool wait_until(Done done, Step step, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    step();
  }
  return true;
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return wait_until(
      done, [] { std::this_thread::yield(); }, limit);
}

}  // namespace keystead::test_support

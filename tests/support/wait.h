#pragma once

// Test helper: every wait loop in a test has a deadline.

#include <chrono>
#include <cstdlib>
#include <thread>

namespace keystead::test_support {

// Hang guards stretch by KEYSTEAD_TEST_TIMEOUT_SCALE (a whole factor, default 1): sanitizer builds
// run several times slower, and `scripts/test` sets it for them. Only deadlines that guard
// against a hang use it; no test relies on them for timing.
inline std::chrono::milliseconds scaled_limit(std::chrono::milliseconds limit) {
  const char* text = std::getenv("KEYSTEAD_TEST_TIMEOUT_SCALE");
  const long factor = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  return factor > 1 && factor <= 100 ? limit * factor : limit;
}

// Calls `step` (yielding by default) until `done()` holds or `limit` has passed on the steady
// clock; returns whether `done()` held. The limit only guards against a hang: tests never rely
// on it for timing.
template <class Done, class Step>
bool wait_until(Done done, Step step, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled_limit(limit);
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

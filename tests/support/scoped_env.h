#pragma once

// Test helper: sets (or unsets) one environment variable for a scope and puts the previous state
// back on destruction, so that a failing assertion leaves no variable behind for later tests.

#include <optional>
#include <string>

namespace keystead::test_support {

class ScopedEnv {
 public:
  // `value` set, or the variable removed when none.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the variable again; the destructor still restores the state before construction.
  void set(const std::optional<std::string>& value) const;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace keystead::test_support

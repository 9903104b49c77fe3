/*
 * Sets or removes one environment variable for the object's lifetime, records any earlier value at
 * construction, and restores that value or the variable's absence in the destructor.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace keystead::test_support {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(previous_); }

void ScopedEnv::set(const std::optional<std::string>& value) const {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace keystead::test_support

#pragma once

// Test helper: captures every record written through the facade while in scope.

#include <mutex>
#include <string>
#include <vector>

#include "common/logging/logger.h"

namespace keystead::logging::testing {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class ScopedLogCapture final : public Logger {
 public:
  explicit ScopedLogCapture(Level max_level = Level::Trace)
      : max_level_(max_level), previous_(replace_logger_for_test(this)) {}
  ~ScopedLogCapture() override { replace_logger_for_test(previous_); }

  bool enabled(Level level, std::string_view) const noexcept override {
    return level <= max_level_;
  }
  void log(const Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The messages in order, as "LEVEL target - message".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      out.push_back(std::string(level_name(r.level)) + " " + r.target + " - " + r.message);
    }
    return out;
  }

 private:
  Level max_level_;
  Logger* previous_;
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

}  // namespace keystead::logging::testing

#pragma once

// What sits behind the facade: a logger decides per record and hands it to its appenders.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/logging/error.h"
#include "common/logging/log.h"

namespace keystead::logging {

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process-wide logger; only the first call in a process installs anything.
// Later calls drop `logger` and fail with
// "attempted to set a logger after the logging system was already initialized".
std::expected<void, LoggingError> set_logger(std::unique_ptr<Logger> logger);

// Tests only: puts `logger` in place of whatever is installed (nullptr = none) and returns the
// previous one. The caller keeps both alive while they may be in use.
Logger* replace_logger_for_test(Logger* logger) noexcept;

}  // namespace keystead::logging

/*
 * Holds the process-wide logger pointer behind the facade. set_logger publishes it once under a
 * once_flag with a release store, and enabled, write and flush load it with acquire, so a caller
 * that sees the pointer also sees a fully built logger. Until then every facade call does nothing.
 */
#include "common/logging/log.h"

#include <atomic>
#include <mutex>

#include "common/logging/logger.h"

namespace keystead::logging {
namespace {

std::atomic<Logger*> g_logger{nullptr};
std::once_flag g_install_once;

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Fallback for a value outside the enumerators.
  return "INFO";
}

bool enabled(Level level, std::string_view target) noexcept {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  // The time stamp is taken only after the level check passes. Record keeps views of target and
  // message, so a logger must use them before write returns.
  logger->log(Record{level, target, message, std::chrono::system_clock::now()});
}

void flush() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

std::expected<void, LoggingError> set_logger(std::unique_ptr<Logger> logger) {
  // Set only inside the once-lambda, so a later call, whose lambda does not run, reports
  // AlreadyInitialized and its logger is destroyed when the parameter goes out of scope.
  bool installed = false;
  std::call_once(g_install_once, [&] {
    // The installed logger lives until the process ends.
    g_logger.store(logger.release(), std::memory_order_release);
    installed = true;
  });
  if (!installed) {
    return std::unexpected(
        LoggingError(LoggingError::Kind::AlreadyInitialized,
                     "attempted to set a logger after the logging system was already initialized"));
  }
  return {};
}

// Swaps the pointer without touching g_install_once and deletes neither logger.
Logger* replace_logger_for_test(Logger* logger) noexcept { return g_logger.exchange(logger); }

}  // namespace keystead::logging

#pragma once

// The logging facade: every module logs through these calls with its target (the module path
// of the code that logs, e.g. "nimbra_keystead_common::win_service"). Until a logger is
// installed (common/logging/init.h) records go nowhere.

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/log_level.h"

namespace keystead::logging {

// Record levels, most severe first.
using Level = base::LogLevel;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// True when a record of this level and target would be written somewhere.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// Hands one finished record to the installed logger (if the level and target are enabled).
void write(Level level, std::string_view target, std::string_view message);

// Waits until every record written so far has reached its destination, rolled files included.
void flush();

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace keystead::logging

// The logging set-up's error.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace keystead::logging {

struct LoggingErrorTraits {
  enum class Kind : std::uint8_t {
    WorkingDirectory,    // the current directory, under which the logs live, is unknown
    DirectoryNotUtf8,    // the log directory's name is not UTF-8
    CreateDirectory,     // the log directory cannot be created
    OpenFile,            // the log file cannot be opened (a link or not a regular file included)
    AlreadyInitialized,  // a logger was installed before
  };
  static constexpr std::string_view kName = "LoggingError";
  static constexpr std::string_view kind_name(Kind k) {
    constexpr std::string_view kNames[] = {"WorkingDirectory", "DirectoryNotUtf8",
                                           "CreateDirectory", "OpenFile", "AlreadyInitialized"};
    return kNames[static_cast<std::size_t>(k)];
  }
};
using LoggingError = base::KindError<LoggingErrorTraits>;

}  // namespace keystead::logging

#pragma once

// Building and installing the process-wide logger of a capability run.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging/appender.h"
#include "common/logging/logger.h"

namespace keystead::logging {

// The configured level of the root logger; `None` switches it off.
enum class LevelFilter { Debug, Info, Warn, Error, None };

// "Debug", "Info", "Warn", "Error", "None".
[[nodiscard]] std::string_view level_filter_name(LevelFilter filter) noexcept;

struct LogSettings {
  bool log_to_file = true;
  bool dry_run = false;
  LevelFilter log_level = LevelFilter::Info;
};

// The logger name (and target) of telemetry records that dry-run mode writes instead of
// sending.
inline constexpr std::string_view kTelemetryDryRunTarget = "telemetry_dryrun";

// The logger of a run: the root with one appender and a level, and optionally the dry-run
// logger at Info, with an appender of its own (records not passed on) or passing its records
// on to the root's appender.
class FrameworkLogger final : public Logger {
 public:
  FrameworkLogger(std::unique_ptr<Appender> root_appender, LevelFilter root_level,
                  bool with_dry_run_logger, std::unique_ptr<Appender> dry_run_appender);

  bool enabled(Level level, std::string_view target) const noexcept override;
  void log(const Record& record) override;
  void flush() override;

 private:
  static bool is_dry_run_target(std::string_view target) noexcept;

  std::unique_ptr<Appender> root_appender_;
  LevelFilter root_level_;
  bool with_dry_run_logger_;
  std::unique_ptr<Appender> dry_run_appender_;
};

// `logs` under the current directory.
[[nodiscard]] std::expected<std::string, LoggingError> resolve_log_dir();

// Builds the logger for log name `name` in `dir` and installs it once per process, then logs
// "{Console|File} logger initialized with `{level}` log level." at Info. A later call installs
// nothing (the first logger stays), still logs the line and succeeds.
[[nodiscard]] std::expected<void, LoggingError> init_logging(const LogSettings& settings,
                                                             std::string_view name,
                                                             const std::string& dir);

// The path of the log file that init_logging opened for the run's records; nothing when the
// records go to standard output or no file could be opened.
[[nodiscard]] std::optional<std::string> opened_log_file();

}  // namespace keystead::logging

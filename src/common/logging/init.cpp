/*
 * Builds and installs the run's FrameworkLogger and decides where each record goes. init_logging
 * picks a RollingFileAppender or a ConsoleAppender for the root. When both dry_run and log_to_file
 * are set, it adds a second rolling file with message-only lines. It then hands the logger to
 * set_logger and logs one Info line through the facade. FrameworkLogger::log sends dry-run-target
 * records to the dry-run appender when one exists and everything else to the root appender. The
 * first opened root file's path is kept under a mutex for opened_log_file.
 */
#include "common/logging/init.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/os_error.h"

namespace keystead::logging {
namespace {

// Guards g_opened, which the first init_logging that builds a root file appender fills in; later
// calls leave it unchanged.
std::mutex g_opened_mu;
std::optional<std::string> g_opened;

// Level is ordered most severe first, so "<=" admits the threshold and everything above it: with
// Warn, Error and Warn pass while Info and Debug do not; Trace passes no filter, and None admits
// nothing.
bool root_admits(LevelFilter filter, Level level) noexcept {
  switch (filter) {
    case LevelFilter::None:
      return false;
    case LevelFilter::Error:
      return level <= Level::Error;
    case LevelFilter::Warn:
      return level <= Level::Warn;
    case LevelFilter::Info:
      return level <= Level::Info;
    case LevelFilter::Debug:
      return level <= Level::Debug;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace

std::string_view level_filter_name(LevelFilter filter) noexcept {
  switch (filter) {
    case LevelFilter::Debug:
      return "Debug";
    case LevelFilter::Info:
      return "Info";
    case LevelFilter::Warn:
      return "Warn";
    case LevelFilter::Error:
      return "Error";
    case LevelFilter::None:
      return "None";
  }
  // Same fallback for a value outside the enumerators.
  return "None";
}

FrameworkLogger::FrameworkLogger(std::unique_ptr<Appender> root_appender, LevelFilter root_level,
                                 bool with_dry_run_logger,
                                 std::unique_ptr<Appender> dry_run_appender)
    : root_appender_(std::move(root_appender)),
      root_level_(root_level),
      with_dry_run_logger_(with_dry_run_logger),
      dry_run_appender_(std::move(dry_run_appender)) {}

// Matches "telemetry_dryrun" itself or a child path such as "telemetry_dryrun::batch";
// "telemetry_dryrunner" is not a match because the rest after the prefix must begin with "::".
bool FrameworkLogger::is_dry_run_target(std::string_view target) noexcept {
  return target == kTelemetryDryRunTarget ||
         (target.starts_with(kTelemetryDryRunTarget) &&
          target.substr(kTelemetryDryRunTarget.size()).starts_with("::"));
}

bool FrameworkLogger::enabled(Level level, std::string_view target) const noexcept {
  // Dry-run records ignore the root level: they are admitted at Info or more severe even when the
  // root is None, and Debug or Trace dry-run records are dropped even when the root is Debug.
  if (with_dry_run_logger_ && is_dry_run_target(target)) return level <= Level::Info;
  return root_admits(root_level_, level);
}

void FrameworkLogger::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  // Without a dry-run appender (console mode), dry-run records fall through to the root appender,
  // still cut at Info by enabled.
  if (with_dry_run_logger_ && is_dry_run_target(record.target) && dry_run_appender_) {
    dry_run_appender_->append(record);
    return;
  }
  root_appender_->append(record);
}

void FrameworkLogger::flush() {
  root_appender_->flush();
  if (dry_run_appender_) dry_run_appender_->flush();
  // Runs after both appender flushes so that rolls started by their last writes are included in
  // the wait.
  wait_for_archives();
}

std::expected<std::string, LoggingError> resolve_log_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec)
    return std::unexpected(LoggingError(LoggingError::Kind::WorkingDirectory,
                                        platform::OsError{ec.value()}.to_string()));
  // The directory is only named here, not created.
  return (cwd / "logs").string();
}

std::optional<std::string> opened_log_file() {
  std::lock_guard lock(g_opened_mu);
  return g_opened;
}

std::expected<void, LoggingError> init_logging(const LogSettings& settings, std::string_view name,
                                               const std::string& dir) {
  std::unique_ptr<Appender> main_appender;
  if (settings.log_to_file) {
    // A build failure returns before anything is installed or recorded.
    auto file = RollingFileAppender::build(dir, std::string(name), Layout::Ordinary);
    if (!file) return std::unexpected(file.error());
    main_appender = std::move(*file);
    std::lock_guard lock(g_opened_mu);
    if (!g_opened) g_opened = (std::filesystem::path(dir) / (std::string(name) + ".log")).string();
  } else {
    main_appender = std::make_unique<ConsoleAppender>(Layout::Ordinary);
  }
  const char* mode = settings.log_to_file ? "File" : "Console";

  std::unique_ptr<Appender> dry_run_appender;
  // In console mode a dry run gets no appender of its own; its records reach standard output
  // through the root.
  if (settings.dry_run && settings.log_to_file) {
    auto file = RollingFileAppender::build(dir, std::string(name) + "_telemetry_dryrun",
                                           Layout::MessageOnly);
    if (!file) return std::unexpected(file.error());
    dry_run_appender = std::move(*file);
  }

  // A refused installation is the run-once guard at work: the first logger stays.
  static_cast<void>(
      set_logger(std::make_unique<FrameworkLogger>(std::move(main_appender), settings.log_level,
                                                   settings.dry_run, std::move(dry_run_appender))));

  // Runs even when set_logger refused, so it goes through whichever logger is installed and
  // reports this call's mode and level, which may differ from that logger's.
  info("nimbra_keystead_common::logging", "{} logger initialized with `{}` log level.", mode,
       level_filter_name(settings.log_level));
  return {};
}

}  // namespace keystead::logging

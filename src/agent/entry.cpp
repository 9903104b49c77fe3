#include "agent/entry.h"

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <variant>

#include "agent/certificate_hooks.h"
#include "agent/cli.h"
#include "agent/sdk_log.h"
#include "base/utf8.h"
#include "common/config/config.h"
#include "common/fs/file_system.h"
#include "common/logging/init.h"
#include "common/logging/log.h"
#include "common/win_service/service_host.h"
#include "crypto/api/tls.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/signals/stop_signals.h"
#include "sigilon_provider/run.h"
#include "vaultra_provider/agent.h"

namespace keystead::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReloadInterpreter = "/bin/sh";
constexpr std::string_view kReloadScript = "sglReloadConfig.sh";
// The reload script validates the configuration and restarts a service; far longer than that
// takes means it hangs.
constexpr std::chrono::seconds kReloadTimeLimit{300};

// Written whole: a text may hold any byte, NUL included.
void write_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int fail(const std::string& text) {
  write_text(stderr, fmt::format("Error: {}\n", text));
  return 1;
}

// What follows the error line of a capability that failed: the causes the error's own text
// leaves out, which capability it was, and where its log is.
std::string failure_context(win_service::ServiceKind kind, const logging::LogSettings& settings,
                            const base::Error& error) {
  std::string out;
  std::string previous = error.to_string();
  for (const base::Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
    std::string text = cause->to_string();
    if (text.empty() || previous.find(text) != std::string::npos) continue;
    out += fmt::format("  caused by: {}\n", text);
    previous = std::move(text);
  }
  const bool agent = kind == win_service::ServiceKind::Vaultra;
  std::string where = "the log went to standard output";
  if (settings.log_to_file) {
    // Only a log the logger opened: a path it refused (a link, a directory) is no log at all.
    const auto file = logging::opened_log_file();
    if (!file) return out;
    where = fmt::format("its log is {}", *file);
  }
  out += fmt::format("The {} ({}) stopped with this error; {}.\n",
                     agent ? "secret-store agent" : "certificate automation",
                     agent ? "vlt start" : "sgl start", where);
  return out;
}

int gate(const char* message) {
  std::fputs(message, stderr);
  return 0;
}

logging::LevelFilter to_filter(config::LogLevel level) {
  switch (level) {
    case config::LogLevel::Debug:
      return logging::LevelFilter::Debug;
    case config::LogLevel::Info:
      return logging::LevelFilter::Info;
    case config::LogLevel::Warn:
      return logging::LevelFilter::Warn;
    case config::LogLevel::Error:
      return logging::LevelFilter::Error;
    case config::LogLevel::None:
      return logging::LevelFilter::None;
  }
  return logging::LevelFilter::Info;
}

// The most verbose level that the configuration lets through, or none.
std::optional<base::LogLevel> most_verbose(logging::LevelFilter filter) {
  switch (filter) {
    case logging::LevelFilter::Debug:
      return base::LogLevel::Debug;
    case logging::LevelFilter::Info:
      return base::LogLevel::Info;
    case logging::LevelFilter::Warn:
      return base::LogLevel::Warn;
    case logging::LevelFilter::Error:
      return base::LogLevel::Error;
    case logging::LevelFilter::None:
      return std::nullopt;
  }
  return std::nullopt;
}

void log_warnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) logging::warn("nimbra_keystead", "{}", w);
}

std::expected<config::ValidatedConfig, int> load(const std::optional<std::string>& path) {
  // Only this one load reads through the handle; it is released right after.
  auto loaded = config::load_config(*keystead::fs::NativeFileSystem::create(), path);
  if (!loaded) return std::unexpected(fail(config::to_string(loaded.error())));
  return std::move(*loaded);
}

// The OPENSSL_CONF path that was refused at the start, said in the run's log.
std::optional<std::string> g_refused_openssl_config;

int run_capability(win_service::ServiceKind kind, config::ValidatedConfig cfg) {
  ShutdownToken token;
  if (g_refused_openssl_config) {
    cfg.warnings.push_back(fmt::format(
        "OPENSSL_CONF names '{}', which is not a regular file: no OpenSSL configuration is read",
        *g_refused_openssl_config));
  }
  logging::LogSettings settings{cfg.logging.log_to_file,
                                kind == win_service::ServiceKind::Sgl && cfg.logging.dry_run,
                                to_filter(cfg.logging.log_level)};
  // SDK records reach the same appenders as the program's own from the start of the run.
  SdkLogForwarding sdk_log(most_verbose(settings.log_level));
  win_service::Workload workload;
  if (kind == win_service::ServiceKind::Vaultra) {
    workload = [cfg = std::move(cfg),
                token](const async::BlockingPool&) mutable -> win_service::RunFuture {
      log_warnings(cfg.warnings);
      return vaultra_agent::run_vaultra_agent(std::move(cfg), token);
    };
  } else {
    std::vector<std::string> warnings = cfg.warnings;
    workload = [warnings = std::move(warnings), cfg = std::move(cfg),
                token](const async::BlockingPool& blocking) mutable -> win_service::RunFuture {
      log_warnings(warnings);
      warnings.clear();
      sigilon::ProviderHooks hooks = certificate_provider_hooks();
      hooks.blocking = blocking;
      return sigilon::run_certificate_provider(std::move(cfg), token, std::move(hooks));
    };
  }
  auto result = win_service::run_service(kind, settings, token, std::move(workload));
  logging::flush();
  if (!result) {
    fail(result.error()->to_string());
    write_text(stderr, failure_context(kind, settings, *result.error()));
    return 1;
  }
  return 0;
}

int vlt_start(const VltCommand& cmd) {
  auto path = resolve_config_path(cmd.config);
  if (!path) return fail(path.error().text());
  auto cfg = load(*path);
  if (!cfg) return cfg.error();
  if (!cfg->vaultra.enabled) return gate("Vaultra is not enabled\n");
  return run_capability(win_service::ServiceKind::Vaultra, std::move(*cfg));
}

int sgl_start(const SglCommand& cmd) {
  auto path = resolve_config_path(cmd.config);
  if (!path) return fail(path.error().text());
  auto cfg = load(*path);
  if (!cfg) return cfg.error();
  if (!cfg->sgl) return gate("SGL is not configured\n");
  if (!cfg->sgl->enabled) return gate("SGL is explicitly disabled\n");
  return run_capability(win_service::ServiceKind::Sgl, std::move(*cfg));
}

int setup(const SetupConfigBasedPermissions& cmd) {
  std::string path;
  if (cmd.config) {
    path = *cmd.config;
  } else {
    auto def = default_config_path();
    if (!def || !base::is_valid_utf8(*def))
      return fail("PROGRAMDATA environment variable is not set");
    path = *def;
  }
  auto cfg = load(path);
  if (!cfg) return cfg.error();
  // The summary is the command's whole result: a failed or short write is a failure.
  const std::string summary = config::setup_summary_json(*cfg) + "\n";
  errno = 0;
  const bool written = std::fwrite(summary.data(), 1, summary.size(), stdout) == summary.size() &&
                       std::fflush(stdout) == 0;
  if (!written) {
    const int code = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return fail(fmt::format("failed to write the summary to standard output: {}",
                            platform::OsError{code}.to_string()));
  }
  return 0;
}

int sgl_reload(const SglCommand& cmd) {
  auto exe = platform::current_executable_path();
  if (!exe) return fail(exe.error().to_string());
  auto command = reload_command(*exe, cmd.config);
  if (!command) return fail(command.error().text());
  std::fflush(stdout);
  std::fflush(stderr);
  auto status = platform::run_and_wait(command->program, command->args, kReloadTimeLimit);
  if (!status) return fail(status.error().to_string());
  if (status->kind == platform::ExitStatus::Kind::TimedOut) {
    return fail(fmt::format("reload script did not finish within {} seconds and was stopped",
                            kReloadTimeLimit.count()));
  }
  if (!status->success()) return fail(reload_failure_text(*status));
  return 0;
}

}  // namespace

std::expected<std::string, base::EnvError> default_config_path() {
  auto dir = win_service::program_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return (fs::path(*dir) / "config.toml").string();
}

std::expected<std::optional<std::string>, PathError> resolve_config_path(
    const std::optional<std::string>& option) {
  if (option) return option;
  auto def = default_config_path();
  if (!def)
    return std::unexpected(PathError(PathError::Kind::ProgramData, def.error().to_string()));
  if (!base::is_valid_utf8(*def)) return std::optional<std::string>();
  // Only a file that is not there means the built-in defaults; a file that cannot be checked
  // (a directory on the way not searchable, say) must not silently stand for one.
  auto exists = platform::path_exists(*def);
  if (exists && *exists) return std::optional(*def);
  if (exists) return std::optional<std::string>();
  return std::unexpected(PathError(PathError::Kind::ConfigCheck,
                                   fmt::format("Failed to check config file '{}'", *def),
                                   base::text_source(exists.error().to_string())));
}

std::expected<ReloadCommand, PathError> reload_command(const std::string& executable_path,
                                                       const std::optional<std::string>& config) {
  fs::path exe(executable_path);
  if (!exe.has_parent_path() || !exe.has_filename()) {
    return std::unexpected(
        PathError(PathError::Kind::ExecutablePath, "Unable to parse current executable path"));
  }
  const std::string script = (exe.parent_path() / kReloadScript).string();
  if (!base::is_valid_utf8(script)) {
    return std::unexpected(PathError(PathError::Kind::ScriptPath,
                                     "Unable to parse reload script path to valid unicode str"));
  }
  ReloadCommand cmd{std::string(kReloadInterpreter), {script}};
  if (config) {
    cmd.args.push_back("-Config");
    cmd.args.push_back(*config);
  }
  return cmd;
}

std::string reload_failure_text(const platform::ExitStatus& status) {
  return "reload failed with " + status.to_string();
}

int keystead_main(int argc, char** argv) {
  // A closed pipe or socket must show up as a write error where it happens, not end the
  // process (a console log whose reader went away, a client that hung up). Children get the
  // default disposition back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  g_refused_openssl_config = crypto::api::refuse_irregular_openssl_config();
  Cli cli = parse_command_line(argc, argv);
  return std::visit(
      [](const auto& cmd) -> int {
        using T = std::decay_t<decltype(cmd)>;
        // Only a capability run listens for stop signals; other commands end on them as usual.
        if constexpr (std::is_same_v<T, SetupConfigBasedPermissions>) {
          platform::release_stop_signals();
          return setup(cmd);
        } else if constexpr (std::is_same_v<T, SglCommand>) {
          if (cmd.kind != SglCommandKind::Start) {
            platform::release_stop_signals();
            return sgl_reload(cmd);
          }
          return sgl_start(cmd);
        } else {
          return vlt_start(cmd);
        }
      },
      cli.command);
}

}  // namespace keystead::agent

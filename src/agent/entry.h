#pragma once

// The executable's spine: parse, load the configuration, and run one of the four commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "platform/process.h"

namespace keystead::agent {

// $PROGRAMDATA/NIMBRA/Keystead/config.toml.
[[nodiscard]] std::expected<std::string, base::EnvError> default_config_path();

// The configuration path of the start subcommands: the option as given; else the default path
// when that file exists and is valid text; else none (built-in defaults) when it does not
// exist. Any other failure to check it is an error naming the path.
// Why the command line's paths could not be resolved; `text()` is the "Error:" line's text.
struct PathErrorTraits {
  enum class Kind : std::uint8_t {
    ProgramData,     // the program data directory is not set
    ConfigCheck,     // the default configuration file could not be checked
    ExecutablePath,  // the executable's own path has no directory or name
    ScriptPath,      // the reload script's path is not UTF-8
  };
  static constexpr std::string_view kName = "PathError";
  static constexpr std::string_view kind_name(Kind k) {
    constexpr std::string_view kNames[] = {"ProgramData", "ConfigCheck", "ExecutablePath",
                                           "ScriptPath"};
    return kNames[static_cast<std::size_t>(k)];
  }
};
using PathError = base::KindError<PathErrorTraits>;

[[nodiscard]] std::expected<std::optional<std::string>, PathError> resolve_config_path(
    const std::optional<std::string>& option);

// The program and arguments that `sgl reload` runs: /bin/sh with the script beside the
// executable, and "-Config <value>" when the option is present.
struct ReloadCommand {
  std::string program;
  std::vector<std::string> args;
};
[[nodiscard]] std::expected<ReloadCommand, PathError> reload_command(
    const std::string& executable_path, const std::optional<std::string>& config);

// "reload failed with exit code: 3" (or "... signal: 9 (SIGKILL)").
[[nodiscard]] std::string reload_failure_text(const platform::ExitStatus& status);

// The whole program; returns the process exit status.
int keystead_main(int argc, char** argv);

}  // namespace keystead::agent

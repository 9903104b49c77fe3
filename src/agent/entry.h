#pragma once

// The executable's spine: parse, load the configuration, and run one of the four commands.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/process.h"

namespace keystead::agent {

// $PROGRAMDATA/NIMBRA/Keystead/config.toml.
[[nodiscard]] std::expected<std::string, base::EnvError> default_config_path();

// The configuration path of the start subcommands: the option as given; else the default path
// when that file exists and is valid text; else none (built-in defaults) when it does not
// exist. Any other failure to check it is an error naming the path.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> resolve_config_path(
    const std::optional<std::string>& option);

// The program and arguments that `sgl reload` runs: /bin/sh with the script beside the
// executable, and "-Config <value>" when the option is present.
struct ReloadCommand {
  std::string program;
  std::vector<std::string> args;
};
[[nodiscard]] std::expected<ReloadCommand, std::string> reload_command(
    const std::string& executable_path, const std::optional<std::string>& config);

// "reload failed with exit code: 3" (or "... signal: 9 (SIGKILL)").
[[nodiscard]] std::string reload_failure_text(const platform::ExitStatus& status);

// The whole program; returns the process exit status.
int keystead_main(int argc, char** argv);

}  // namespace keystead::agent

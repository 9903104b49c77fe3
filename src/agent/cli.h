#pragma once

// The command line: subcommands, their one option, help and version.

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/program.h"

namespace keystead::agent {

struct SetupConfigBasedPermissions {
  std::optional<std::string> config;
};

enum class SglCommandKind { Start, Reload };
struct SglCommand {
  SglCommandKind kind = SglCommandKind::Start;
  std::optional<std::string> config;
};

enum class VltCommandKind { Start };
struct VltCommand {
  VltCommandKind kind = VltCommandKind::Start;
  std::optional<std::string> config;
};

using CliCommand = std::variant<SetupConfigBasedPermissions, SglCommand, VltCommand>;

struct Cli {
  CliCommand command;
};

// What the parser does instead of returning a command: print and end the process.
struct CliExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the process arguments (the first is the program's own path).
[[nodiscard]] std::variant<Cli, CliExit> try_parse_command_line(std::span<const std::string> args);

// As above; prints the help, version or error and ends the process itself.
[[nodiscard]] Cli parse_command_line(int argc, char** argv);

}  // namespace keystead::agent

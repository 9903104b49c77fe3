/*
 * Parses the process arguments against a fixed tree in which groups hold subcommands and leaves
 * take one path option. `try_parse_command_line` pushes each matched node onto a chain, then
 * either builds the command from that chain or returns a `CliExit` carrying help, the version or
 * an error, plus a status. `help_text` and `parse_error` format their text from the command path
 * reached so far. `parse_command_line` prints an exit's texts and ends the process.
 */
#include "agent/cli.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace keystead::agent {
namespace {

struct OptionDef {
  char short_name;
  std::string_view long_name;
};

struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::optional<OptionDef> option;      // leaves only
  std::vector<CommandDef> subcommands;  // groups only

  // The parser's leaf branch relies on every node without subcommands having an option, as all
  // leaves in `build_command` do.
  bool is_group() const { return !subcommands.empty(); }
  const CommandDef* find(std::string_view sub) const {
    for (const auto& c : subcommands) {
      if (c.name == sub) return &c;
    }
    return nullptr;
  }
};

// Built once, as a function-local static, so the node pointers the parser keeps in its chain stay
// valid for the whole run. The `sgl reload` leaf takes -C/--Config, unlike the other leaves.
const CommandDef& build_command() {
  static const CommandDef def{
      kProgramName,
      "NIMBRA Keystead",
      std::nullopt,
      {
          {"setup-config-based-permissions",
           "Setup config-based permissions (sudoers, windows ACLs etc.)",
           OptionDef{'c', "config"},
           {}},
          {"sgl",
           "SGL certificate management",
           std::nullopt,
           {{"start", "Start the SGL certificate sync service", OptionDef{'c', "config"}, {}},
            {"reload",
             "Reload the SGL certificate sync service (re-applies permissions and restarts)",
             OptionDef{'C', "Config"},
             {}}}},
          {"vlt",
           "Vaultra HTTP server",
           std::nullopt,
           {{"start", "Start the Vaultra HTTP server service", OptionDef{'c', "config"}, {}}}},
      }};
  return def;
}

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

std::string usage_line(const std::string& path, const CommandDef& cmd) {
  return fmt::format("Usage: {} {}", path, cmd.is_group() ? "<COMMAND>" : "[OPTIONS]");
}

std::string help_text(const std::string& path, const CommandDef& cmd, bool top) {
  std::string out = fmt::format("{}\n\n{}\n\n", cmd.about, usage_line(path, cmd));
  if (cmd.is_group()) {
    // The column is at least as wide as "help", which every group lists last. At the root,
    // "setup-config-based-permissions" (30 characters) pads every name to 30.
    std::size_t width = 4;  // "help"
    for (const auto& c : cmd.subcommands) width = std::max(width, c.name.size());
    out += "Commands:\n";
    for (const auto& c : cmd.subcommands) {
      out += fmt::format("  {:<{}}  {}\n", c.name, width, c.about);
    }
    out += fmt::format("  {:<{}}  {}\n\n", "help", width, kHelpAbout);
  }
  out += "Options:\n";
  if (cmd.option) {
    out += fmt::format("  -{}, --{} <CONFIG>  Path to the configuration file\n",
                       cmd.option->short_name, cmd.option->long_name);
    // Pads "-h, --help" to the width of "-c, --config <CONFIG>". Generally that is 6 + L + 9
    // against 10 + (5 + L); for "config" the 11 spaces make both 21 characters.
    out += fmt::format("  -h, --help{:<{}}  Print help\n", "", 5 + cmd.option->long_name.size());
  } else if (top) {
    out += "  -h, --help     Print help\n";
    out += "  -V, --version  Print version\n";
  } else {
    out += "  -h, --help  Print help\n";
  }
  return out;
}

// Status 2, nothing on standard output, and the usage line of the command where parsing stopped.
CliExit parse_error(const std::string& path, const CommandDef& cmd, const std::string& message) {
  return CliExit{2, "",
                 fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                             usage_line(path, cmd))};
}

// Keeps what follows the last '/', so "/usr/bin/tool" becomes "tool". An empty argv0, or one
// ending in '/', falls back to kProgramName.
std::string program_file_name(const std::string& argv0) {
  auto slash = argv0.find_last_of('/');
  std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  return name.empty() ? std::string(kProgramName) : name;
}

// This is only reached with a leaf last in the chain, so chain[1] exists, and for sgl chain[2]
// does too. Any top-level name other than the first two is taken as vlt.
CliCommand to_command(const std::vector<const CommandDef*>& chain,
                      std::optional<std::string> config) {
  const std::string_view top = chain[1]->name;
  if (top == "setup-config-based-permissions")
    return SetupConfigBasedPermissions{std::move(config)};
  if (top == "sgl") {
    return SglCommand{chain[2]->name == "start" ? SglCommandKind::Start : SglCommandKind::Reload,
                      std::move(config)};
  }
  return VltCommand{VltCommandKind::Start, std::move(config)};
}

}  // namespace

std::variant<Cli, CliExit> try_parse_command_line(std::span<const std::string> args) {
  const CommandDef& root = build_command();
  const std::string bin = args.empty() ? std::string(kProgramName) : program_file_name(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Every argument is checked before any is interpreted, so invalid UTF-8 anywhere is reported
    // against the root usage.
    if (!base::is_valid_utf8(args[i])) {
      return parse_error(bin, root, "invalid UTF-8 was detected in one or more arguments");
    }
  }

  std::vector<const CommandDef*> chain{&root};
  std::string path = bin;  // the command path shown in usage lines
  std::optional<std::string> config;
  std::size_t i = 1;
  while (i < args.size()) {
    const CommandDef& cur = *chain.back();
    const std::string& arg = args[i];
    // Help is tested first at every level, so `sgl start --help` prints the leaf's help. A chain
    // of size 1 means the root, whose help also lists --version.
    if (arg == "-h" || arg == "--help") {
      return CliExit{0, help_text(path, cur, chain.size() == 1), ""};
    }
    if (cur.is_group()) {
      if (chain.size() == 1 && (arg == "-V" || arg == "--version")) {
        return CliExit{0, fmt::format("{} {}\n", kProgramName, kProgramVersion), ""};
      }
      // For example, `help sgl start` walks from the current group through each name. Any name
      // below a leaf has no match and is reported against the current group's path.
      if (arg == "help") {
        // help [SUBCOMMAND...]: the help of the named command, on standard output.
        const CommandDef* target = &cur;
        std::string target_path = path;
        for (std::size_t k = i + 1; k < args.size(); ++k) {
          const CommandDef* next = target->find(args[k]);
          if (next == nullptr) {
            return parse_error(path, cur, fmt::format("unrecognized subcommand '{}'", args[k]));
          }
          target = next;
          target_path += " " + std::string(next->name);
        }
        return CliExit{0, help_text(target_path, *target, target == &root), ""};
      }
      // A lone "-" is not treated as an option; it falls through to `find` and fails as an unknown
      // subcommand.
      if (!arg.empty() && arg[0] == '-' && arg != "-") {
        return parse_error(path, cur, fmt::format("unexpected argument '{}' found", arg));
      }
      const CommandDef* next = cur.find(arg);
      if (next == nullptr) {
        return parse_error(path, cur, fmt::format("unrecognized subcommand '{}'", arg));
      }
      chain.push_back(next);
      path += " " + std::string(next->name);
      ++i;
      continue;
    }

    // A leaf: only its one option may follow.
    const OptionDef& opt = *cur.option;
    const std::string long_form = "--" + std::string(opt.long_name);
    const std::string short_form = std::string("-") + opt.short_name;
    const std::string display = fmt::format("{} <CONFIG>", long_form);
    std::optional<std::string> value;
    bool matched = false;
    if (arg == long_form || arg == short_form) {
      matched = true;
      // The next argument is refused as the value when it is missing or looks like an option; a
      // lone "-" is still accepted.
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        return parse_error(
            path, cur, fmt::format("a value is required for '{}' but none was supplied", display));
      }
      value = args[i + 1];
      i += 2;
    } else if (arg.starts_with(long_form + "=")) {
      matched = true;
      value = arg.substr(long_form.size() + 1);
      ++i;
    } else if (arg.size() > 2 && arg.starts_with(short_form)) {
      matched = true;
      value = arg.substr(arg[2] == '=' ? 3 : 2);
      ++i;
    }
    if (!matched) {
      return parse_error(path, cur, fmt::format("unexpected argument '{}' found", arg));
    }
    // A second occurrence in any form is rejected, even when the first value was empty, because
    // the optional is already engaged.
    if (config) {
      return parse_error(path, cur,
                         fmt::format("the argument '{}' cannot be used multiple times", display));
    }
    config = std::move(value);
  }

  const CommandDef& last = *chain.back();
  // The arguments ran out at a group, so that group's help goes to standard error with status 2.
  if (last.is_group()) {
    // No subcommand: the help of that level, as an error.
    return CliExit{2, "", help_text(path, last, chain.size() == 1)};
  }
  return Cli{to_command(chain, std::move(config))};
}

Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = try_parse_command_line(args);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(parsed);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  // Help and version exit with 0, parse errors with 2.
  std::exit(exit.status);
}

}  // namespace keystead::agent

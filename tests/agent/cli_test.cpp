/*
 * Tests the command-line parser and the entry point's helpers. Calls go through a helper that puts
 * a program path in front as argv[0]. One test checks which command alternative each argument list
 * yields and its config value. Another checks, for help, version and error input, the exit status,
 * which of the out and err streams carries the text, and a substring of that text. The last test
 * sets PROGRAMDATA through a scoped guard and checks default and explicit config paths, the shell
 * command built for a reload, and the text for a failed reload.
 */
#include "agent/cli.h"
#include "support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "agent/entry.h"

namespace keystead::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// try_parse_command_line expects argv[0] first, so test argument lists leave it out and this adds
// it.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/nimbra-keystead");
  return try_parse_command_line(args);
}

TEST(CommandLine, CommandsAndTheirOption) {
  struct Case {
    std::vector<std::string> args;
    // From the cases: 0 is setup-config-based-permissions, 1 is sgl, 2 is vlt.
    int which;  // variant index
    std::optional<SglCommandKind> sgl;
    std::optional<std::string> config;
  };
  // vlt start takes -c or --config in the separate, = and attached forms. sgl reload spells the
  // option with a capital C (-C, --Config), as the error cases below confirm.
  const Case cases[] = {
      {{"vlt", "start"}, 2, {}, {}},
      {{"vlt", "start", "--config", "/etc/k.toml"}, 2, {}, "/etc/k.toml"},
      {{"vlt", "start", "--config=/etc/k.toml"}, 2, {}, "/etc/k.toml"},
      {{"vlt", "start", "-c", "a b"}, 2, {}, "a b"},
      {{"vlt", "start", "-cx.toml"}, 2, {}, "x.toml"},
      {{"sgl", "start", "-c", "s.toml"}, 1, SglCommandKind::Start, "s.toml"},
      {{"sgl", "reload"}, 1, SglCommandKind::Reload, {}},
      {{"sgl", "reload", "-C", "r.toml"}, 1, SglCommandKind::Reload, "r.toml"},
      {{"sgl", "reload", "--Config", "r.toml"}, 1, SglCommandKind::Reload, "r.toml"},
      {{"setup-config-based-permissions"}, 0, {}, {}},
      {{"setup-config-based-permissions", "--config", "-"}, 0, {}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    // On failure, the parser's error text is printed to show why.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).err;
    const auto& cmd = std::get<Cli>(parsed).command;
    ASSERT_EQ(cmd.index(), static_cast<std::size_t>(c.which));
    std::visit(
        [&](const auto& v) {
          EXPECT_EQ(v.config, c.config);
          // Only SglCommand has a kind; the other alternatives are checked on config alone.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, SglCommand>) {
            EXPECT_EQ(v.kind, c.sgl);
          }
        },
        cmd);
  }
}

TEST(CommandLine, HelpVersionAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string text;  // expected substring
  };
  // Help and version exit with 0 and write to out; usage errors exit with 2 and write to err. An
  // empty argument list is a usage error.
  const Case cases[] = {
      {{}, 2, false, "Usage: nimbra-keystead <COMMAND>"},
      {{"-V"}, 0, true, "nimbra-keystead 4.0.1\n"},
      {{"--version"}, 0, true, "nimbra-keystead 4.0.1\n"},
      {{"-h"}, 0, true, "NIMBRA Keystead\n"},
      {{"help"}, 0, true, "  -V, --version  Print version\n"},
      {{"help", "sgl"}, 0, true, "  reload  Reload the SGL certificate sync service"},
      {{"help", "vlt", "start"},
       0,
       true,
       "  -c, --config <CONFIG>  Path to the configuration file"},
      {{"sgl", "help", "reload"},
       0,
       true,
       "  -C, --Config <CONFIG>  Path to the configuration file"},
      {{"help", "nope"}, 2, false, "error: unrecognized subcommand 'nope'"},
      {{"sgl"}, 2, false, "  start   Start the SGL certificate sync service"},
      {{"vlt"}, 2, false, "Usage: nimbra-keystead vlt <COMMAND>"},
      {{"vlt", "start", "--help"}, 0, true, "Start the Vaultra HTTP server service"},
      {{"sgl", "reload", "-c", "x"}, 2, false, "error: unexpected argument '-c' found"},
      {{"sgl", "reload", "--config", "x"}, 2, false, "error: unexpected argument '--config' found"},
      {{"--config", "x", "vlt", "start"}, 2, false, "error: unexpected argument '--config' found"},
      {{"vlt", "--config", "x", "start"}, 2, false, "error: unexpected argument '--config' found"},
      {{"vlt", "start", "-c", "a", "--config", "b"},
       2,
       false,
       "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"vlt", "start", "--config"},
       2,
       false,
       "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"vlt", "start", "-V"}, 2, false, "error: unexpected argument '-V' found"},
      {{"vlt", "start", "extra"}, 2, false, "error: unexpected argument 'extra' found"},
      {{"vlt", "stop"}, 2, false, "error: unrecognized subcommand 'stop'"},
      {{"VLT", "start"}, 2, false, "error: unrecognized subcommand 'VLT'"},
      {{"vlt", "start", "-c", "\xFF"},
       2,
       false,
       "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_THAT(c.on_stdout ? exit.out : exit.err, HasSubstr(c.text));
    // The stream not expected to carry text must stay empty.
    EXPECT_TRUE(c.on_stdout ? exit.err.empty() : exit.out.empty());
    // Every "error:" message must also point to --help.
    if (c.status == 2 && c.text.starts_with("error:")) {
      EXPECT_THAT(exit.err, HasSubstr("For more information, try '--help'."));
    }
  }
}

TEST(EntryPoint, ConfigPathsAndReload) {
  test_support::ScopedEnv program_data("PROGRAMDATA", "/nonexistent-programdata");
  // The default path is built under PROGRAMDATA even when that directory does not exist.
  EXPECT_EQ(default_config_path().value(), "/nonexistent-programdata/NIMBRA/Keystead/config.toml");
  // A missing default file means no path: the built-in defaults apply.
  EXPECT_EQ(resolve_config_path(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(resolve_config_path("given.toml").value(), "given.toml");
  program_data.set(std::nullopt);
  // With PROGRAMDATA unset, only the default lookup fails; an explicitly given path still resolves
  // (see the last check).
  EXPECT_EQ(resolve_config_path(std::nullopt).error().text(), "environment variable not found");
  program_data.set("");  // empty is unset, never the current directory
  EXPECT_EQ(resolve_config_path(std::nullopt).error().text(), "environment variable not found");
  program_data.set(std::nullopt);
  EXPECT_EQ(resolve_config_path("x").value(), "x");

  // The reload script sits in the executable's own directory and is run through /bin/sh.
  auto cmd = reload_command("/opt/keystead/bin/nimbra-keystead", std::nullopt).value();
  EXPECT_EQ(cmd.program, "/bin/sh");
  EXPECT_THAT(cmd.args, ::testing::ElementsAre("/opt/keystead/bin/sglReloadConfig.sh"));
  // A given config becomes -Config and the path; the file does not need to exist.
  cmd = reload_command("/opt/keystead/bin/nimbra-keystead", "missing.toml").value();
  EXPECT_THAT(cmd.args, ::testing::ElementsAre("/opt/keystead/bin/sglReloadConfig.sh", "-Config",
                                               "missing.toml"));
  // A path of "/" gives no directory for the script, so the error is of kind ExecutablePath.
  EXPECT_EQ(reload_command("/", std::nullopt).error().text(),
            "Unable to parse current executable path");
  EXPECT_EQ(reload_command("/", std::nullopt).error().kind(), PathError::Kind::ExecutablePath);
  // An invalid UTF-8 byte in the directory makes the script path fail its conversion to text.
  EXPECT_EQ(reload_command("/opt/\xFF/nimbra-keystead", std::nullopt).error().text(),
            "Unable to parse reload script path to valid unicode str");
  // A normal exit reports its code, and a signal reports its number and name.
  EXPECT_EQ(reload_failure_text({platform::ExitStatus::Kind::Exited, 3}),
            "reload failed with exit code: 3");
  EXPECT_EQ(reload_failure_text({platform::ExitStatus::Kind::Signaled, 9}),
            "reload failed with signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace keystead::agent

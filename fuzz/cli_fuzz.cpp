// The command line: the input split at NUL bytes into arguments after the program's path. The
// parser returns a command, or texts and a status of 0 (help, version) or 2 (usage errors).

#include <string>
#include <variant>
#include <vector>

#include "agent/cli.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"/usr/bin/nimbra-keystead"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(std::move(current));
  const auto parsed = keystead::agent::try_parse_command_line(args);
  if (const auto* exit = std::get_if<keystead::agent::CliExit>(&parsed)) {
    FUZZ_CHECK(exit->status == 0 || exit->status == 2);
    FUZZ_CHECK(!exit->out.empty() || !exit->err.empty());
    FUZZ_CHECK(exit->status != 0 || exit->err.empty());
  }
  return 0;
}

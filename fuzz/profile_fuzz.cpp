// The profile-file reader, fed valid UTF-8 only: the loader hands it no other text (a file that
// is not valid UTF-8 arrives empty). A failure names a line of the input. An accepted file, written
// again in a plain form (one header per section, "key=value" lines, each further value line
// indented, every line ended by CR LF), reads back to the same sections and properties.

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "sdk/profile-files/profile_parser.h"

namespace {

using nimbra::config::LoadedProfileFile;
using nimbra::config::parse_profile_text;
using nimbra::config::ProfileFileKind;
using nimbra::config::RawProfileSections;

std::string write_plain(const RawProfileSections& sections) {
  std::string out;
  for (const auto& s : sections) {
    out += "[" + s.header + "]\r\n";
    for (const auto& [key, value] : s.properties) {
      out += key + "=";
      std::size_t start = 0;
      for (;;) {
        const auto nl = value.find('\n', start);
        out.append(value, start, nl == std::string::npos ? std::string::npos : nl - start);
        out += "\r\n";
        if (nl == std::string::npos) break;
        out += "  ";
        start = nl + 1;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!base::is_valid_utf8(keystead::fuzz::as_text(data, size))) return 0;
  LoadedProfileFile file{ProfileFileKind::Config, "/fuzz/config",
                         std::string(keystead::fuzz::as_text(data, size))};
  const auto parsed = parse_profile_text(file);
  if (!parsed) {
    const auto lines =
        static_cast<std::size_t>(std::count(file.contents.begin(), file.contents.end(), '\n'));
    FUZZ_CHECK(parsed.error().location().line_number >= 1);
    FUZZ_CHECK(parsed.error().location().line_number <= lines + 1);
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  for (const auto& s : *parsed) {
    for (const auto& [key, value] : s.properties) {
      FUZZ_CHECK(!key.empty());
      FUZZ_CHECK(std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      FUZZ_CHECK(key.find('=') == std::string::npos);
      FUZZ_CHECK(key.find('\n') == std::string::npos);
    }
  }
  const LoadedProfileFile again{ProfileFileKind::Config, "/fuzz/config", write_plain(*parsed)};
  const auto reparsed = parse_profile_text(again);
  FUZZ_CHECK(reparsed.has_value());
  FUZZ_CHECK(reparsed->size() == parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    FUZZ_CHECK((*reparsed)[i].header == (*parsed)[i].header);
    FUZZ_CHECK((*reparsed)[i].properties == (*parsed)[i].properties);
  }
  return 0;
}

// The literal reader of one profile file: section headers, properties with lower-cased keys,
// continuation lines, sub-property blocks and comments. It neither splits nor validates section
// names; the merger decides what survives.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/forgel-types/error.h"

namespace nimbra::config {

enum class ProfileFileKind : std::uint8_t { Config, Credentials };
std::string_view to_string(ProfileFileKind k);

// One file after loading: its kind, the path it was read from (absent for supplied contents) and
// its text.
struct LoadedProfileFile {
  ProfileFileKind kind = ProfileFileKind::Config;
  std::optional<std::string> path;
  std::string contents;
  // Why the file is not trusted to name a program to run (others can write it, or another user
  // owns it); nothing for a file of ours.
  std::optional<std::string> untrusted;
};

struct Location {
  std::size_t line_number = 0;
  std::string path;
};

// "error parsing {path} on line {n}:\n  {message}"
class EnvConfigParseError final : public forgel::Error {
 public:
  EnvConfigParseError(Location location, std::string message)
      : location_(std::move(location)), message_(std::move(message)) {}
  const Location& location() const { return location_; }
  const std::string& message() const { return message_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Location location_;
  std::string message_;
};

// Sections in the order their headers first appear; properties in the order of their first
// definition (a later definition of a key replaces the value in place).
struct RawSection {
  std::string header;
  std::vector<std::pair<std::string, std::string>> properties;
};
using RawProfileSections = std::vector<RawSection>;

enum class PropertyLineError : std::uint8_t { NoEquals, NoName };
// "Expected an '=' sign defining a property" / "Sub-property did not have a name" and so on.
std::string property_line_message(PropertyLineError e, std::string_view context);

// The line without its comment, trimmed of spaces and tabs. With `comment_needs_whitespace`, a
// "#" or ";" starts a comment only after white space.
std::string_view prepare_profile_line(std::string_view line, bool comment_needs_whitespace);
// (key lower-cased, value) of a property line.
std::expected<std::pair<std::string, std::string>, PropertyLineError> split_property_line(
    std::string_view line);

std::expected<RawProfileSections, EnvConfigParseError> parse_profile_text(
    const LoadedProfileFile& file);

}  // namespace nimbra::config

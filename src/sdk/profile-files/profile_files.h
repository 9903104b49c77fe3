// Which profile files are read, where they lie, how "~" resolves to the home directory, and the
// whole load: read every file in order, select the profile, parse and merge.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "sdk/profile-files/profile_parser.h"
#include "sdk/profile-files/profile_sections.h"
#include "sdk/types/env.h"

namespace nimbra::config {

using types::Env;
using types::Fs;

// The kind's default location, which its override variable may replace; missing counts as empty.
struct DefaultProfileFile {
  ProfileFileKind kind;
};
// An explicit path, used as given; failing to read it is an error.
struct ProfileFilePath {
  ProfileFileKind kind;
  std::string path;
};
// Supplied text; prints as "** redacted **".
struct ProfileFileContents {
  ProfileFileKind kind;
  std::string contents;
};
struct ProfileFileEntry : std::variant<DefaultProfileFile, ProfileFilePath, ProfileFileContents> {
  using variant::variant;
};
void debug_fmt(forgel::DebugFormatter& f, const ProfileFileEntry& e);

// The ordered set of files; later files win per property.
class EnvConfigFiles {
 public:
  // The default config file, then the default credentials file.
  EnvConfigFiles();
  explicit EnvConfigFiles(std::vector<ProfileFileEntry> entries);
  const std::vector<ProfileFileEntry>& entries() const { return entries_; }

 private:
  std::vector<ProfileFileEntry> entries_;
};

class EnvConfigFilesBuilder {
 public:
  EnvConfigFilesBuilder& include_default_config_file(bool v) {
    config_ = v;
    return *this;
  }
  EnvConfigFilesBuilder& include_default_credentials_file(bool v) {
    credentials_ = v;
    return *this;
  }
  EnvConfigFilesBuilder& with_file(ProfileFileKind kind, std::string path) {
    extra_.push_back(ProfileFilePath{kind, std::move(path)});
    return *this;
  }
  EnvConfigFilesBuilder& with_contents(ProfileFileKind kind, std::string contents) {
    extra_.push_back(ProfileFileContents{kind, std::move(contents)});
    return *this;
  }
  // An empty set is a programming error: "At least one profile file must be included in the
  // `EnvConfigFiles` file set."
  EnvConfigFiles build() const;

 private:
  bool config_ = false;
  bool credentials_ = false;
  std::vector<ProfileFileEntry> extra_;
};

// "could not read file `{path}`" (the I/O error is the source).
struct CouldNotReadConfigFile {
  std::string path;
  std::error_code cause;
};

class EnvConfigLoadError final : public forgel::Error {
 public:
  explicit EnvConfigLoadError(CouldNotReadConfigFile e) : inner_(std::move(e)) {}
  explicit EnvConfigLoadError(EnvConfigParseError e) : inner_(std::move(e)) {}
  const CouldNotReadConfigFile* could_not_read() const {
    return std::get_if<CouldNotReadConfigFile>(&inner_);
  }
  const EnvConfigParseError* parse_error() const {
    return std::get_if<EnvConfigParseError>(&inner_);
  }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override;

 private:
  std::variant<CouldNotReadConfigFile, EnvConfigParseError> inner_;
  mutable std::shared_ptr<forgel::Error> io_source_;
};

enum class OsFamily : std::uint8_t { Linux, Windows };

// HOME (an empty value counts); on Windows also USERPROFILE, then HOMEDRIVE+HOMEPATH.
std::optional<std::string> home_dir(const Env& env, OsFamily family = OsFamily::Linux);
// A leading "~" component replaced by the home directory.
std::string substitute_home_directory(std::string_view path, bool is_default,
                                      const std::optional<std::string>& home,
                                      OsFamily family = OsFamily::Linux);
// UTF-8 text, or the empty text with a warning.
std::string decode_profile_file_contents(std::string_view path, std::string bytes);

std::expected<LoadedProfileFile, EnvConfigLoadError> load_config_file(
    const ProfileFileEntry& entry, const std::optional<std::string>& home, const Fs& fs,
    const Env& env);

// Reads every file (never waits on the network; the reads block briefly), selects the profile
// (NIMBRA_PROFILE, else "default", the override winning) and merges.
std::expected<EnvConfigSections, EnvConfigLoadError> load_env_config(
    const Env& env, const Fs& fs, const EnvConfigFiles& files,
    const std::optional<std::string>& profile_override);

}  // namespace nimbra::config

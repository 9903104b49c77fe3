/*
 * Locates, reads and decodes the profile files, then passes them to the section parser for the
 * chosen profile. load_env_config resolves the home directory once, then loads each entry of an
 * EnvConfigFiles set in order through load_config_file inside a debug span. The profile comes from
 * an explicit override, else NIMBRA_PROFILE, else the default name. A default entry takes its path
 * from an override variable or a built-in path with ~ expanded, and a default file that is missing
 * or unreadable yields empty contents. An explicit path that cannot be read fails the whole load.
 */
#include "sdk/profile-files/profile_files.h"

#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"
#include "platform/paths.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"

namespace nimbra::config {

namespace {

// The records of loading the files (and the span around each file) come from the loader's module.
constexpr std::string_view kProfileFilesTarget = "nimbra_runtime::env_config::source";

using forgel::log::Level;

void log(Level level, std::string message,
         std::vector<std::pair<std::string_view, std::string>> fields = {}) {
  forgel::log::emit(level, kProfileFilesTarget, std::move(message), std::move(fields));
}

// Both default paths begin with "~", so they always go through home directory substitution.
std::string_view default_path(ProfileFileKind k) {
  return k == ProfileFileKind::Config ? "~/.nimbra/config" : "~/.nimbra/credentials";
}
std::string_view override_var(ProfileFileKind k) {
  return k == ProfileFileKind::Config ? "NIMBRA_CONFIG_FILE" : "NIMBRA_SHARED_CREDENTIALS_FILE";
}

// Turns the environment's lookup result into an owned optional string.
std::optional<std::string> read_var(const Env& env, std::string_view name) {
  auto v = env.get(name);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Wraps an OS error code so it can serve as an Error cause. The display form is the OS message;
// the debug form is Os { code, message }.
class IoError final : public forgel::Error {
 public:
  explicit IoError(std::error_code ec) : ec_(ec) {}
  void fmt_display(std::string& out) const override { out += ec_.message(); }
  void fmt_debug(forgel::DebugFormatter& f) const override {
    forgel::DebugStruct(f, "Os")
        .field("code", static_cast<std::int64_t>(ec_.value()))
        .field("message", ec_.message())
        .finish();
  }

 private:
  std::error_code ec_;
};

std::optional<std::string> password_database_home() {
  auto home = platform::user_home_directory();
  if (home) log(Level::Debug, "loaded home directory", {{"src", "password database"}});
  return home;
}

}  // namespace

// A FileContents entry never prints its text, only the kind and a redaction marker.
void debug_fmt(forgel::DebugFormatter& f, const ProfileFileEntry& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DefaultProfileFile>) {
          forgel::DebugTuple(f, "Default").field(forgel::DebugRaw{to_string(v.kind)}).finish();
        } else if constexpr (std::is_same_v<T, ProfileFilePath>) {
          forgel::DebugStruct(f, "FilePath")
              .field("kind", forgel::DebugRaw{to_string(v.kind)})
              .field("path", v.path)
              .finish();
        } else {
          forgel::DebugStruct(f, "FileContents")
              .field("kind", forgel::DebugRaw{to_string(v.kind)})
              .field("contents", forgel::kRedactedField)
              .finish();
        }
      },
      e);
}

// With no arguments, the set is the default config file followed by the default credentials file.
EnvConfigFiles::EnvConfigFiles()
    : entries_{DefaultProfileFile{ProfileFileKind::Config},
               DefaultProfileFile{ProfileFileKind::Credentials}} {}

EnvConfigFiles::EnvConfigFiles(std::vector<ProfileFileEntry> entries)
    : entries_(std::move(entries)) {}

// The default entries come first, then the extra entries in the order they were added. Example:
// both flags off and no extras leaves the set empty and aborts.
EnvConfigFiles EnvConfigFilesBuilder::build() const {
  std::vector<ProfileFileEntry> entries;
  if (config_) entries.push_back(DefaultProfileFile{ProfileFileKind::Config});
  if (credentials_) entries.push_back(DefaultProfileFile{ProfileFileKind::Credentials});
  entries.insert(entries.end(), extra_.begin(), extra_.end());
  if (entries.empty()) {
    std::fputs("At least one profile file must be included in the `EnvConfigFiles` file set.\n",
               stderr);
    std::abort();
  }
  return EnvConfigFiles(std::move(entries));
}

void EnvConfigLoadError::fmt_display(std::string& out) const {
  if (const auto* c = could_not_read()) {
    out += "could not read file `" + c->path + "`";
  } else {
    out += "could not parse profile file";
  }
}

void EnvConfigLoadError::fmt_debug(forgel::DebugFormatter& f) const {
  if (const auto* c = could_not_read()) {
    forgel::DebugTuple t(f, "CouldNotReadFile");
    t.field_erased(c, [](const void* p, forgel::DebugFormatter& f) {
      const auto* c = static_cast<const CouldNotReadConfigFile*>(p);
      forgel::DebugStruct(f, "CouldNotReadConfigFile")
          .field("path", c->path)
          .field("cause", c->cause.message())
          .finish();
    });
    t.finish();
  } else {
    forgel::DebugTuple(f, "ParseError").field(*parse_error()).finish();
  }
}

// The IoError cause is built on the first call and cached, so the returned pointer stays valid as
// long as this error does.
const forgel::Error* EnvConfigLoadError::source() const {
  if (const auto* c = could_not_read()) {
    if (!io_source_) io_source_ = std::make_shared<IoError>(c->cause);
    return io_source_.get();
  }
  return parse_error();
}

std::optional<std::string> home_dir(const Env& env, OsFamily family) {
  // HOME is checked first on every OS family.
  if (auto home = read_var(env, "HOME")) {
    log(Level::Debug, "loaded home directory", {{"src", "HOME"}});
    return home;
  }
  if (family != OsFamily::Windows) {
    // The password database stands behind HOME; a fixed table of variables (tests) stands alone.
    if (!env.is_real()) return std::nullopt;
    return password_database_home();
  }
  // On Windows, USERPROFILE comes next. After that, HOMEDRIVE and HOMEPATH are concatenated, and
  // both must be set.
  if (auto profile = read_var(env, "USERPROFILE")) {
    log(Level::Debug, "loaded home directory", {{"src", "USERPROFILE"}});
    return profile;
  }
  auto drive = read_var(env, "HOMEDRIVE");
  auto path = read_var(env, "HOMEPATH");
  log(Level::Debug, "loaded home directory", {{"src", "HOMEDRIVE/HOMEPATH"}});
  if (drive && path) return *drive + *path;
  return std::nullopt;
}

// Example: "~/.nimbra/config" with home "/home/u" becomes "/home/u/.nimbra/config". Redundant
// separators and "." components are removed along the way.
std::string substitute_home_directory(std::string_view path, bool is_default,
                                      const std::optional<std::string>& home, OsFamily family) {
  const auto is_sep = [&](char c) {
    return c == '/' || (family == OsFamily::Windows && c == '\\');
  };
  const char sep = family == OsFamily::Windows ? '\\' : '/';
  // Components as the platform splits them: repeated separators ignored, "." dropped unless first.
  std::vector<std::string_view> comps;
  std::size_t i = 0;
  // A leading separator is kept as its own root component, so "/x" stays absolute.
  if (!path.empty() && is_sep(path[0])) comps.push_back(path.substr(0, 1));  // the root
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) ++i;
    std::size_t j = i;
    while (j < path.size() && !is_sep(path[j])) ++j;
    if (j > i) {
      std::string_view c = path.substr(i, j - i);
      // A "." component is dropped unless it comes first. Example: "./a/./b" splits into ".", "a",
      // "b".
      if (!(c == "." && !comps.empty())) comps.push_back(c);
    }
    i = j;
  }
  // Only a path whose first component is exactly "~" is rewritten. Paths such as "~user/x" or
  // "a/~" come back unchanged, with no normalisation.
  if (comps.empty() || comps.front() != "~") return std::string(path);
  std::string out;
  if (home) {
    log(Level::Debug, "performing home directory substitution",
        {{"home", *home}, {"path", std::string(path)}});
    out = *home;
  } else {
    // With no home directory the "~" stays, so the file read looks for a literal "~" directory.
    out = "~";
    // The warning applies only to paths that came from an override variable; a missing default
    // file stays quiet.
    if (!is_default) {
      log(Level::Warn, "",
          {{"HOME_EXPANSION_FAILURE_WARNING",
            "home directory expansion was requested (via `~` character) for the profile config "
            "file path, but no home directory could be determined"}});
    }
  }
  for (std::size_t k = 1; k < comps.size(); ++k) {
    // No separator is added when home already ends with one. Example: "/" plus ".nimbra" gives
    // "/.nimbra".
    if (!out.empty() && !is_sep(out.back())) out += sep;
    out += comps[k];
  }
  return out;
}

std::string decode_profile_file_contents(std::string_view path, std::string bytes) {
  // Example: with 10 valid bytes before a bad sequence, the warning reports index 10.
  if (base::is_valid_utf8(bytes)) return bytes;
  const std::string valid = std::to_string(base::valid_utf8_prefix(bytes));
  // The conversion error in its context form: its text, then its debug form in parentheses.
  log(Level::Warn, "config file did not contain utf-8 encoded data",
      {{"path", std::string(path)},
       {"error", "invalid utf-8 sequence from index " + valid +
                     " (Utf8Error { valid_up_to: " + valid + " })"}});
  // Invalid UTF-8 yields empty contents rather than an error, so loading goes on with the next
  // file.
  return {};
}

std::expected<LoadedProfileFile, EnvConfigLoadError> load_config_file(
    const ProfileFileEntry& entry, const std::optional<std::string>& home, const Fs& fs,
    const Env& env) {
  LoadedProfileFile loaded;
  if (const auto* d = std::get_if<DefaultProfileFile>(&entry)) {
    loaded.kind = d->kind;
    std::string path_text;
    bool is_default = false;
    // The override variable replaces the default path for this kind. Only the built-in path counts
    // as default for the expansion warning.
    if (auto v = read_var(env, override_var(d->kind))) {
      path_text = std::move(*v);
    } else {
      path_text = std::string(default_path(d->kind));
      is_default = true;
    }
    std::string expanded = substitute_home_directory(path_text, is_default, home);
    if (expanded != path_text) {
      log(Level::Debug, "home directory expanded", {{"before", path_text}, {"after", expanded}});
    }
    std::optional<platform::FileOwnership> owner;
    auto bytes = fs.read_file(expanded, &owner);
    // The untrusted flag is computed only when the read succeeded and the file system reported an
    // owner.
    if (bytes && owner) loaded.untrusted = platform::untrusted_file(expanded, *owner);
    if (!bytes) {
      if (bytes.error() == std::errc::no_such_file_or_directory) {
        // The original, unexpanded text is compared, so "not found" is logged at debug level only
        // for the built-in path and at warn level for an overridden one.
        if (path_text == default_path(d->kind)) {
          log(Level::Debug, "config file not found", {{"path", path_text}});
        } else {
          log(Level::Warn, "config file overridden via environment variable not found",
              {{"path", path_text}, {"env", std::string(override_var(d->kind))}});
        }
      } else {
        log(Level::Warn, "failed to read config file",
            {{"path", path_text}, {"error", base::error_context_display(IoError(bytes.error()))}});
      }
      // A default file that cannot be read still produces an entry, with empty contents and its
      // expanded path.
      loaded.contents.clear();
    } else {
      loaded.contents = decode_profile_file_contents(expanded, std::move(*bytes));
    }
    loaded.path = std::move(expanded);
  } else if (const auto* p = std::get_if<ProfileFilePath>(&entry)) {
    loaded.kind = p->kind;
    std::optional<platform::FileOwnership> owner;
    auto bytes = fs.read_file(p->path, &owner);
    if (bytes && owner) loaded.untrusted = platform::untrusted_file(p->path, *owner);
    if (!bytes)
      return std::unexpected(EnvConfigLoadError(CouldNotReadConfigFile{p->path, bytes.error()}));
    loaded.contents = decode_profile_file_contents(p->path, std::move(*bytes));
    loaded.path = p->path;
  } else {
    // An entry given as text has no path, so the log below prints None for it.
    const auto& c = std::get<ProfileFileContents>(entry);
    loaded.kind = c.kind;
    loaded.contents = c.contents;
  }
  log(Level::Debug, "config file loaded",
      {{"path", loaded.path ? "Some(" + *loaded.path + ")" : std::string("None")},
       {"size", std::to_string(loaded.contents.size())}});
  return loaded;
}

std::expected<EnvConfigSections, EnvConfigLoadError> load_env_config(
    const Env& env, const Fs& fs, const EnvConfigFiles& files,
    const std::optional<std::string>& profile_override) {
  // Resolved once and shared by every entry, so each default file expands ~ against the same home.
  const auto home = home_dir(env);
  ProfileSource source;
  for (const ProfileFileEntry& entry : files.entries()) {
    // The span of one file's load; an entry given as text shows it redacted.
    std::vector<std::pair<std::string_view, std::string>> fields;
    // The file field is built only when debug logging is on, which avoids formatting the entry
    // otherwise.
    if (forgel::log::enabled(forgel::log::Level::Debug)) {
      fields.emplace_back("file", forgel::debug_string(entry));
    }
    // The span lives exactly as long as the load call, so it closes before the result is
    // inspected.
    auto loaded = [&] {
      const forgel::log::SyncSpan span(forgel::log::Level::Debug, kProfileFilesTarget,
                                       "load_config_file", std::move(fields));
      return load_config_file(entry, home, fs, env);
    }();
    // The first failing entry stops the load; files loaded before it are discarded.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    source.files.push_back(std::move(*loaded));
  }
  source.profile = read_var(env, "NIMBRA_PROFILE").value_or(std::string(kDefaultProfileName));
  // An explicit override wins over NIMBRA_PROFILE, which in turn wins over the default profile
  // name.
  if (profile_override) source.profile = *profile_override;
  auto sections = load_profile_sections(source);
  // A parse failure is wrapped as the parse-error form of EnvConfigLoadError.
  if (!sections) return std::unexpected(EnvConfigLoadError(std::move(sections.error())));
  return std::move(*sections);
}

}  // namespace nimbra::config

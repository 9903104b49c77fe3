// The merged profile files: named profiles, single sign-on sessions and the other prefixed
// sections (services and the like) whose nested properties are stored under four-part keys.
// Invalid sections and keys are dropped with a warning; values print redacted in debug forms,
// since the credentials file is merged in.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/profile-files/profile_parser.h"

namespace nimbra::config {

inline constexpr std::string_view kDefaultProfileName = "default";
inline constexpr std::string_view kProfilePrefix = "profile";
inline constexpr std::string_view kSsoSessionPrefix = "sso-session";

struct Property {
  std::string key;
  std::string value;
  // Why the file the property came from is not trusted to name a program to run (see
  // `LoadedProfileFile::untrusted`).
  std::optional<std::string> untrusted_source;
};
// Property { key, value: "** redacted **" }
void debug_fmt(forgel::DebugFormatter& f, const Property& p);

// A profile or an sso-session: a name and properties keyed by their ASCII lower-cased names.
class Section {
 public:
  Section() = default;
  explicit Section(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const std::map<std::string, Property>& properties() const { return properties_; }
  // The value of the property, its name matched ignoring ASCII case.
  std::optional<std::string_view> get(std::string_view name) const;
  // The property itself, its name matched ignoring ASCII case.
  const Property* property(std::string_view name) const;
  bool is_empty() const { return properties_.empty(); }
  void insert(std::string_view name, Property property);

 private:
  std::string name_;
  std::map<std::string, Property> properties_;
};

// Profile(SectionInner { name: "dev", properties: {"region": Property { key: "region", value:
// "** redacted **" }} })
class Profile : public Section {
 public:
  using Section::Section;
};
class SsoSession : public Section {
 public:
  using Section::Section;
};
void debug_fmt(forgel::DebugFormatter& f, const Profile& p);
void debug_fmt(forgel::DebugFormatter& f, const SsoSession& s);

struct PropertiesKey {
  std::string section_key;
  std::string section_name;
  std::string property_name;
  std::optional<std::string> sub_property_name;
  friend auto operator<=>(const PropertiesKey&, const PropertiesKey&) = default;
  // "[services svc].vaultra.endpoint_url"
  std::string to_string() const;
};
void debug_fmt(forgel::DebugFormatter& f, const PropertiesKey& k);

// The part of a properties key its builder was not given.
struct PropertiesKeyErrorTraits {
  enum class Kind : std::uint8_t { MissingSectionKey, MissingSectionName, MissingPropertyName };
  static constexpr std::string_view kName = "PropertiesKeyError";
  static constexpr std::string_view kind_name(Kind k) {
    return k == Kind::MissingSectionKey    ? "MissingSectionKey"
           : k == Kind::MissingSectionName ? "MissingSectionName"
                                           : "MissingPropertyName";
  }
};
using PropertiesKeyError = base::KindError<PropertiesKeyErrorTraits>;

class PropertiesKeyBuilder {
 public:
  PropertiesKeyBuilder& section_key(std::string v) {
    section_key_ = std::move(v);
    return *this;
  }
  PropertiesKeyBuilder& section_name(std::string v) {
    section_name_ = std::move(v);
    return *this;
  }
  PropertiesKeyBuilder& property_name(std::string v) {
    property_name_ = std::move(v);
    return *this;
  }
  PropertiesKeyBuilder& sub_property_name(std::string v) {
    sub_property_name_ = std::move(v);
    return *this;
  }
  // "A section_key is required", "A section_name is required", "A property_name is required".
  std::expected<PropertiesKey, PropertiesKeyError> build() const;

 private:
  std::optional<std::string> section_key_, section_name_, property_name_, sub_property_name_;
};

struct Properties {
  std::map<PropertiesKey, std::string> inner;
  // Stores the value (trace "overwriting {key}: was {old}, now {new}" when one is replaced).
  void insert(PropertiesKey key, std::string value);
  const std::string* get(const PropertiesKey& key) const;
};
// Properties { inner: {PropertiesKey { … }: "** redacted **"} }
void debug_fmt(forgel::DebugFormatter& f, const Properties& p);

class EnvConfigSections {
 public:
  EnvConfigSections() : selected_profile_(kDefaultProfileName) {}

  const std::map<std::string, Profile>& profiles() const { return profiles_; }
  const std::string& selected_profile() const { return selected_profile_; }
  const std::map<std::string, SsoSession>& sso_sessions() const { return sso_sessions_; }
  const Properties& other_sections() const { return other_sections_; }
  bool is_empty() const { return profiles_.empty(); }

  // Exact-name lookups.
  const Profile* get_profile(std::string_view name) const;
  const SsoSession* get_sso_session(std::string_view name) const;
  // A property of the selected profile.
  std::optional<std::string_view> get(std::string_view property) const;

  void set_selected_profile(std::string name) { selected_profile_ = std::move(name); }
  std::map<std::string, Profile>& profiles_mut() { return profiles_; }
  std::map<std::string, SsoSession>& sso_sessions_mut() { return sso_sessions_; }
  Properties& other_sections_mut() { return other_sections_; }

 private:
  std::map<std::string, Profile> profiles_;
  std::string selected_profile_;
  std::map<std::string, SsoSession> sso_sessions_;
  Properties other_sections_;
};

void debug_fmt(forgel::DebugFormatter& f, const EnvConfigSections& s);

struct SectionHeader {
  std::optional<std::string> prefix;
  std::string suffix;
  static SectionHeader parse(std::string_view raw);
  // The warning text when a file of this kind may not hold the header, else nothing.
  std::optional<std::string> validate_for(ProfileFileKind kind) const;
};

bool is_valid_identifier(std::string_view s);

// Merges one file's raw sections (never fails; refused parts are logged as warnings). The
// properties carry `untrusted`, the reason their file is not trusted, if any.
void merge_profile_sections(EnvConfigSections& sections, const RawProfileSections& raw,
                            ProfileFileKind kind,
                            const std::optional<std::string>& untrusted = std::nullopt);

struct ProfileSource {
  std::vector<LoadedProfileFile> files;
  std::string profile;
};
std::expected<EnvConfigSections, EnvConfigParseError> load_profile_sections(
    const ProfileSource& source);

}  // namespace nimbra::config

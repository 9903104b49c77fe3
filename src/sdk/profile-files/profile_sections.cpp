/*
 * Merges the raw sections of parsed profile files into one EnvConfigSections. Each raw header is
 * split into an optional prefix and a name, then checked against the rules of its file kind;
 * refused sections are dropped with a warning. Profiles and sso-sessions go into name-keyed maps
 * of case-insensitive properties. The properties of any other prefixed section are split into
 * sub-properties and stored under a four-part PropertiesKey. load_profile_sections parses and
 * merges the files in order, so a later file overwrites earlier values property by property. Debug
 * output prints keys but redacts values.
 */
#include "sdk/profile-files/profile_sections.h"

#include "base/utf8.h"
#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::config {

namespace {

// Log target shared by the warnings about dropped sections and keys and by the trace record of
// overwrites.
constexpr std::string_view kProfileSectionsTarget = "nimbra_runtime::env_config::section";

// Used by both lookup and insert in Section, so "Region" and "region" name the same property.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Unicode white space removed from both ends; ill-formed text stays as it is.
std::string_view trim_unicode(std::string_view s) {
  // Text that is not valid UTF-8 is returned untouched rather than trimmed.
  return base::is_valid_utf8(s) ? base::trim_unicode_white_space(s) : s;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Emits at Warn level; the optional fields attach structured context such as the profile and key.
void warn(std::string message, std::vector<std::pair<std::string_view, std::string>> fields = {}) {
  forgel::log::emit(forgel::log::Level::Warn, kProfileSectionsTarget, std::move(message),
                    std::move(fields));
}

// Debug shape shared by Profile and SsoSession: a tuple named by the type around a "SectionInner"
// struct holding the name and the property map. Each Property prints through its own debug_fmt,
// which redacts the value.
void debug_section(forgel::DebugFormatter& f, std::string_view type, const Section& s) {
  forgel::DebugTuple t(f, type);
  t.field_erased(&s, [](const void* p, forgel::DebugFormatter& f) {
    const auto* sec = static_cast<const Section*>(p);
    forgel::DebugStruct st(f, "SectionInner");
    st.field("name", sec->name());
    st.field_erased("properties", sec, [](const void* p, forgel::DebugFormatter& f) {
      const auto* sec = static_cast<const Section*>(p);
      forgel::DebugMap m(f);
      for (const auto& [k, v] : sec->properties()) m.entry(k, v);
      m.finish();
    });
    st.finish();
  });
  t.finish();
}

}  // namespace

// The returned view points into the stored value and stays valid only until that property is
// replaced.
std::optional<std::string_view> Section::get(std::string_view name) const {
  auto it = properties_.find(ascii_lower(name));
  if (it == properties_.end()) return std::nullopt;
  return std::string_view(it->second.value);
}

const Property* Section::property(std::string_view name) const {
  auto it = properties_.find(ascii_lower(name));
  return it == properties_.end() ? nullptr : &it->second;
}

// insert_or_assign lets a later insert under the same case-insensitive name replace the earlier
// one, which is how a later file wins.
void Section::insert(std::string_view name, Property property) {
  properties_.insert_or_assign(ascii_lower(name), std::move(property));
}

void debug_fmt(forgel::DebugFormatter& f, const Profile& p) { debug_section(f, "Profile", p); }
void debug_fmt(forgel::DebugFormatter& f, const SsoSession& s) {
  debug_section(f, "SsoSession", s);
}

// For example, the key ("services", "dev", "s3", "endpoint_url") prints as "[services
// dev].s3.endpoint_url".
std::string PropertiesKey::to_string() const {
  std::string out = "[" + section_key + " " + section_name + "]." + property_name;
  if (sub_property_name) out += "." + *sub_property_name;
  return out;
}

// Checks section key, then section name, then property name, and reports only the first one
// missing; the sub-property name is optional.
std::expected<PropertiesKey, PropertiesKeyError> PropertiesKeyBuilder::build() const {
  using Kind = PropertiesKeyError::Kind;
  if (!section_key_)
    return std::unexpected(
        PropertiesKeyError(Kind::MissingSectionKey, "A section_key is required"));
  if (!section_name_)
    return std::unexpected(
        PropertiesKeyError(Kind::MissingSectionName, "A section_name is required"));
  if (!property_name_)
    return std::unexpected(
        PropertiesKeyError(Kind::MissingPropertyName, "A property_name is required"));
  return PropertiesKey{*section_key_, *section_name_, *property_name_, sub_property_name_};
}

// An existing key has its value replaced rather than duplicated, and the trace record names the
// key only.
void Properties::insert(PropertiesKey key, std::string value) {
  auto it = inner.find(key);
  if (it != inner.end()) {
    // Values may be secrets: the trace record names the key only.
    forgel::log::emit(
        forgel::log::Level::Trace, kProfileSectionsTarget,
        "overwriting " + key.to_string() + ": was ** redacted **, now ** redacted **");
    it->second = std::move(value);
    return;
  }
  inner.emplace(std::move(key), std::move(value));
}

const std::string* Properties::get(const PropertiesKey& key) const {
  auto it = inner.find(key);
  return it == inner.end() ? nullptr : &it->second;
}

// Profile names are matched exactly; unlike property names, they are not lower-cased.
const Profile* EnvConfigSections::get_profile(std::string_view name) const {
  auto it = profiles_.find(std::string(name));
  return it == profiles_.end() ? nullptr : &it->second;
}

const SsoSession* EnvConfigSections::get_sso_session(std::string_view name) const {
  auto it = sso_sessions_.find(std::string(name));
  return it == sso_sessions_.end() ? nullptr : &it->second;
}

// Reads from the selected profile only; a missing profile and a missing property both give
// nullopt.
std::optional<std::string_view> EnvConfigSections::get(std::string_view property) const {
  const Profile* p = get_profile(selected_profile_);
  if (p == nullptr) return std::nullopt;
  return p->get(property);
}

void debug_fmt(forgel::DebugFormatter& f, const EnvConfigSections& s) {
  forgel::DebugStruct st(f, "EnvConfigSections");
  st.field_erased("profiles", &s, [](const void* p, forgel::DebugFormatter& f) {
    forgel::DebugMap m(f);
    for (const auto& [k, v] : static_cast<const EnvConfigSections*>(p)->profiles()) m.entry(k, v);
    m.finish();
  });
  st.field("selected_profile", s.selected_profile());
  st.field_erased("sso_sessions", &s, [](const void* p, forgel::DebugFormatter& f) {
    forgel::DebugMap m(f);
    for (const auto& [k, v] : static_cast<const EnvConfigSections*>(p)->sso_sessions())
      m.entry(k, v);
    m.finish();
  });
  st.field("other_sections", s.other_sections());
  st.finish();
}

// Values are redacted: the credentials file is merged in, and its keys are secrets.
void debug_fmt(forgel::DebugFormatter& f, const Property& p) {
  forgel::DebugStruct(f, "Property")
      .field("key", p.key)
      .field("value", forgel::kRedactedField)
      .finish();
}

void debug_fmt(forgel::DebugFormatter& f, const PropertiesKey& k) {
  forgel::DebugStruct(f, "PropertiesKey")
      .field("section_key", k.section_key)
      .field("section_name", k.section_name)
      .field("property_name", k.property_name)
      .field("sub_property_name", k.sub_property_name)
      .finish();
}

// Keys are printed and every value is replaced by the redaction marker.
void debug_fmt(forgel::DebugFormatter& f, const Properties& p) {
  forgel::DebugStruct(f, "Properties")
      .field("inner", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               forgel::DebugMap m(g);
               for (const auto& [k, v] : p.inner) m.entry(k, forgel::kRedactedField);
               m.finish();
             }})
      .finish();
}

// Every character must be an ASCII letter or digit or one of the listed signs; an empty string
// passes because the loop never runs.
bool is_valid_identifier(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '/' || c == '.' || c == '%' || c == '@' ||
                    c == ':' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Splits at the first space or tab after trimming blanks; with no blank, the whole text is the
// name and there is no prefix. For example, "profile  dev" gives prefix "profile" and name "dev",
// since the Unicode trim removes the extra space.
SectionHeader SectionHeader::parse(std::string_view raw) {
  std::string_view t = trim_blanks(raw);
  const auto split = t.find_first_of(" \t");
  if (split == std::string_view::npos)
    return SectionHeader{std::nullopt, std::string(trim_unicode(t))};
  return SectionHeader{std::string(trim_unicode(t.substr(0, split))),
                       std::string(trim_unicode(t.substr(split + 1)))};
}

// Returns nullopt to keep the section, or the warning text to drop it. In the config file, a
// prefixed section needs a valid identifier as its name, and an unprefixed one is allowed only for
// the default profile name. In the credentials file, only unprefixed sections with a valid
// identifier are kept; the profile prefix and every other prefix are refused.
std::optional<std::string> SectionHeader::validate_for(ProfileFileKind kind) const {
  if (kind == ProfileFileKind::Config) {
    if (prefix) {
      if (is_valid_identifier(suffix)) return std::nullopt;
      return "section [" + *prefix + " " + suffix + "] ignored; `" + suffix +
             "` is not a valid identifier";
    }
    if (suffix == kDefaultProfileName) return std::nullopt;
    return "profile [" + suffix +
           "] ignored; sections in the Nimbra config file (other than [default]) must have a "
           "prefix i.e. [profile my-profile]";
  }
  if (!prefix) {
    if (is_valid_identifier(suffix)) return std::nullopt;
    return "profile [" + suffix + "] ignored because `" + suffix + "` is not a valid identifier";
  }
  if (*prefix == kProfilePrefix) {
    return "profile `" + suffix +
           "` ignored because credential profiles must NOT begin with `profile`";
  }
  return "section [" + *prefix + " " + suffix +
         "] ignored; config must be in the Nimbra config file rather than the credentials file";
}

// Works in two passes over the sections that passed validation. The first pass finds any [profile
// default], so that a bare [default] is dropped even when it appears earlier in the same file. The
// check covers only this one file's sections.
void merge_profile_sections(EnvConfigSections& sections, const RawProfileSections& raw,
                            ProfileFileKind kind, const std::optional<std::string>& untrusted) {
  struct Kept {
    SectionHeader header;
    const RawSection* section;
  };
  std::vector<Kept> kept;
  kept.reserve(raw.size());
  for (const RawSection& s : raw) {
    SectionHeader h = SectionHeader::parse(s.header);
    if (auto refused = h.validate_for(kind)) {
      warn(std::move(*refused));
      continue;
    }
    kept.push_back(Kept{std::move(h), &s});
  }
  bool has_profile_default = false;
  for (const Kept& k : kept)
    if (k.header.prefix == kProfilePrefix && k.header.suffix == kDefaultProfileName)
      has_profile_default = true;
  for (const Kept& k : kept) {
    const SectionHeader& h = k.header;
    if (has_profile_default && !h.prefix && h.suffix == kDefaultProfileName) {
      warn(
          "profile `[default]` ignored because `[profile default]` was found which takes priority");
      continue;
    }
    Section* target = nullptr;
    if (!h.prefix || *h.prefix == kProfilePrefix) {
      // try_emplace keeps an existing entry, so properties from earlier sections and files
      // accumulate. Profiles and sso-sessions live in separate maps, so one name can exist in
      // both.
      auto [it, _] = sections.profiles_mut().try_emplace(h.suffix, Profile(h.suffix));
      target = &it->second;
    } else if (*h.prefix == kSsoSessionPrefix) {
      auto [it, _] = sections.sso_sessions_mut().try_emplace(h.suffix, SsoSession(h.suffix));
      target = &it->second;
    }
    if (target != nullptr) {
      // Keys arrive lower-cased from the parser. Each kept property records the file's untrusted
      // reason, if any.
      for (const auto& [key, value] : k.section->properties) {
        if (!is_valid_identifier(key)) {
          warn("key ignored because `" + key + "` was not a valid identifier",
               {{"profile", target->name()}, {"key", key}});
          continue;
        }
        target->insert(key, Property{key, value, untrusted});
      }
      continue;
    }
    // Any other prefix is stored as sub-properties: each property names a group, and its value is
    // split on newlines. For example, the value "\nendpoint_url = x" under group "s3" yields the
    // key ("services", "dev", "s3", "endpoint_url") with value "x". The empty first piece is
    // skipped, and a piece without '=' is warned about and dropped.
    for (const auto& [group, value] : k.section->properties) {
      if (!is_valid_identifier(group)) {
        warn("`[" + *h.prefix + " " + h.suffix + "]." + group + "` ignored because `" + group +
             "` was not a valid identifier");
        continue;
      }
      std::string_view rest = value;
      while (true) {
        const auto nl = rest.find('\n');
        std::string_view piece = rest.substr(0, nl);
        if (!piece.empty()) {
          const auto eq = piece.find('=');
          if (eq == std::string_view::npos) {
            warn("`" + std::string(piece) + "` ignored because it is not a valid sub-property");
          } else {
            sections.other_sections_mut().insert(
                PropertiesKey{*h.prefix, h.suffix, group,
                              std::string(trim_blanks(piece.substr(0, eq)))},
                std::string(trim_blanks(piece.substr(eq + 1))));
          }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
}

std::expected<EnvConfigSections, EnvConfigParseError> load_profile_sections(
    const ProfileSource& source) {
  EnvConfigSections sections;
  // The selection is set before merging, and it holds even if no file defines that profile.
  sections.set_selected_profile(source.profile);
  for (const LoadedProfileFile& file : source.files) {
    // The first file that fails to parse ends the load and returns its error; sections merged from
    // earlier files are discarded.
    auto raw = parse_profile_text(file);
    if (!raw) return std::unexpected(std::move(raw.error()));
    merge_profile_sections(sections, *raw, file.kind, file.untrusted);
  }
  return sections;
}

}  // namespace nimbra::config

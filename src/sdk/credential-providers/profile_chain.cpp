/*
 * Turns parsed configuration sections into a ProfileChain: one base credential source plus the
 * roles to assume on top of it. resolve_profile_chain starts at the selected profile and follows
 * `source_profile` links, recording each role profile until a profile supplies a base, and rejects
 * missing profiles and loops by tracking the names it has visited. base_from_profile picks a base
 * by a fixed precedence: `credential_source`, web identity, SSO, login session,
 * `credential_process`, then static keys. ProfileChainError stores a kind plus loosely typed slots
 * (`a_`, `b_`, `profiles_`, `opt_`, `load_`) that each factory fills and the two formatters read
 * back per kind.
 */
#include "sdk/credential-providers/profile_chain.h"

#include <algorithm>

#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::config {

namespace {

// Copies the section's value into an owned string; an absent key yields nullopt, while a key
// present with an empty value yields an empty string, which callers treat as present.
std::optional<std::string> get(const Section& s, std::string_view key) {
  auto v = s.get(key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Reported as MissingProfile for the profile that lacks the key, with the key wrapped in
// backticks, e.g. "`sso_region` was missing".
ProfileChainError missing_key_error(const Profile& p, std::string_view key) {
  return ProfileChainError::missing_profile(p.name(), "`" + std::string(key) + "` was missing");
}

}  // namespace

void debug_fmt(forgel::DebugFormatter& f, const RoleQrn& r) {
  forgel::DebugStruct(f, "RoleQrn")
      .field("role_qrn", r.role_qrn)
      .field("external_id", r.external_id)
      .field("session_name", r.session_name)
      .finish();
}

void debug_fmt(forgel::DebugFormatter& f, const ProfileBase& b) {
  using namespace profile_base;
  // The final `else` branch handles whichever alternative is left and only compiles for a type
  // with `login_session_qrn`, so any alternative added to ProfileBase needs its own branch above
  // it.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NamedSource>) {
          forgel::DebugTuple(f, "NamedSource").field(v.name).finish();
        } else if constexpr (std::is_same_v<T, AccessKey>) {
          forgel::DebugTuple(f, "AccessKey").field(v.credentials).finish();
        } else if constexpr (std::is_same_v<T, WebIdentityTokenRole>) {
          forgel::DebugStruct(f, "WebIdentityTokenRole")
              .field("role_qrn", v.role_qrn)
              .field("web_identity_token_file", v.web_identity_token_file)
              .field("session_name", v.session_name)
              .finish();
        } else if constexpr (std::is_same_v<T, Sso>) {
          forgel::DebugStruct(f, "Sso")
              .field("sso_session_name", v.sso_session_name)
              .field("sso_region", v.sso_region)
              .field("sso_start_url", v.sso_start_url)
              .field("sso_account_id", v.sso_account_id)
              .field("sso_role_name", v.sso_role_name)
              .finish();
        } else if constexpr (std::is_same_v<T, CredentialProcess>) {
          forgel::DebugStruct(f, "CredentialProcess")
              .field("command_with_sensitive_args", v.command_with_sensitive_args)
              .field("account_id", v.account_id)
              .finish();
        } else {
          forgel::DebugStruct(f, "LoginSession")
              .field("login_session_qrn", v.login_session_qrn)
              .finish();
        }
      },
      b);
}

void debug_fmt(forgel::DebugFormatter& f, const ProfileChain& c) {
  forgel::DebugStruct s(f, "ProfileChain");
  s.field("base", c.base);
  // The role list is printed through a type-erased callback that casts the pointer back to
  // `std::vector<RoleQrn>` and prints each role in chain order.
  s.field_erased("chain", &c.chain, [](const void* p, forgel::DebugFormatter& f) {
    forgel::DebugList l(f);
    for (const RoleQrn& r : *static_cast<const std::vector<RoleQrn>*>(p)) l.entry(r);
    l.finish();
  });
  s.finish();
}

// Declares a local `e` of the given kind; each factory below then fills the slots its kind uses:
// `a_` holds the profile, provider or feature name and `b_` the message, next profile or SSO
// session name.
#define NIMBRA_PCE(kind) ProfileChainError e(Kind::kind)
ProfileChainError ProfileChainError::invalid_profile(EnvConfigLoadError err) {
  NIMBRA_PCE(InvalidProfile);
  // The load error is held in a shared pointer, so copies of this error share it; it is the only
  // value `source()` returns.
  e.load_ = std::make_shared<const EnvConfigLoadError>(std::move(err));
  return e;
}
ProfileChainError ProfileChainError::no_profiles_defined() {
  return ProfileChainError(Kind::NoProfilesDefined);
}
ProfileChainError ProfileChainError::profile_did_not_contain_credentials(std::string profile) {
  NIMBRA_PCE(ProfileDidNotContainCredentials);
  e.a_ = std::move(profile);
  return e;
}
// `profiles` is the visit order so far and `next` the profile that would have been loaded a second
// time.
ProfileChainError ProfileChainError::credential_loop(std::vector<std::string> profiles,
                                                     std::string next) {
  NIMBRA_PCE(CredentialLoop);
  e.profiles_ = std::move(profiles);
  e.b_ = std::move(next);
  return e;
}
ProfileChainError ProfileChainError::missing_credential_source(std::string profile,
                                                               std::string message) {
  NIMBRA_PCE(MissingCredentialSource);
  e.a_ = std::move(profile);
  e.b_ = std::move(message);
  return e;
}
ProfileChainError ProfileChainError::invalid_credential_source(std::string profile,
                                                               std::string message) {
  NIMBRA_PCE(InvalidCredentialSource);
  e.a_ = std::move(profile);
  e.b_ = std::move(message);
  return e;
}
ProfileChainError ProfileChainError::missing_profile(std::string profile, std::string message) {
  NIMBRA_PCE(MissingProfile);
  e.a_ = std::move(profile);
  e.b_ = std::move(message);
  return e;
}
ProfileChainError ProfileChainError::unknown_provider(std::string name) {
  NIMBRA_PCE(UnknownProvider);
  e.a_ = std::move(name);
  return e;
}
ProfileChainError ProfileChainError::feature_not_enabled(std::string feature,
                                                         std::optional<std::string> message) {
  NIMBRA_PCE(FeatureNotEnabled);
  e.a_ = std::move(feature);
  e.opt_ = std::move(message);
  return e;
}
ProfileChainError ProfileChainError::missing_sso_session(std::string profile,
                                                         std::string sso_session) {
  NIMBRA_PCE(MissingSsoSession);
  e.a_ = std::move(profile);
  e.b_ = std::move(sso_session);
  return e;
}
ProfileChainError ProfileChainError::invalid_sso_config(std::string profile, std::string message) {
  NIMBRA_PCE(InvalidSsoConfig);
  e.a_ = std::move(profile);
  e.b_ = std::move(message);
  return e;
}
ProfileChainError ProfileChainError::token_provider_config() {
  return ProfileChainError(Kind::TokenProviderConfig);
}
#undef NIMBRA_PCE

// Each case reads only the slots its factory set; MissingSsoSession reads `b_` (session) before
// `a_` (profile).
void ProfileChainError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::InvalidProfile:
      out += "invalid profile: " + load_->to_string();
      break;
    case Kind::NoProfilesDefined:
      out += "No profiles were defined";
      break;
    case Kind::ProfileDidNotContainCredentials:
      out += "profile `" + a_ + "` did not contain credential information";
      break;
    case Kind::CredentialLoop:
      out += "profile formed an infinite loop. first we loaded " + base::debug_list(profiles_) +
             ", then attempted to reload " + b_;
      break;
    case Kind::MissingCredentialSource:
      out += "missing credential source in `" + a_ + "`: " + b_;
      break;
    case Kind::InvalidCredentialSource:
      out += "invalid credential source in `" + a_ + "`: " + b_;
      break;
    case Kind::MissingProfile:
      out += "profile `" + a_ + "` was not defined: " + b_;
      break;
    case Kind::UnknownProvider:
      out += "profile referenced `" + a_ + "` provider but that provider is not supported";
      break;
    // An absent message leaves a trailing ". ", e.g. feature "sso" gives "...to be enabled: sso.
    // ".
    case Kind::FeatureNotEnabled:
      out += "This behavior requires the following build feature(s) to be enabled: " + a_ + ". " +
             opt_.value_or("");
      break;
    case Kind::MissingSsoSession:
      out += "sso-session named `" + b_ + "` (referenced by profile `" + a_ + "`) was not found";
      break;
    case Kind::InvalidSsoConfig:
      out += "profile `" + a_ + "` has invalid SSO config: " + b_;
      break;
    case Kind::TokenProviderConfig:
      out +=
          "selected profile will resolve an access token instead of credentials since it "
          "doesn't have `sso_account_id` and `sso_role_name` set. Specify both "
          "`sso_account_id` and `sso_role_name` to let this profile resolve credentials.";
      break;
  }
}

void ProfileChainError::fmt_debug(forgel::DebugFormatter& f) const {
  switch (kind_) {
    case Kind::InvalidProfile:
      forgel::DebugTuple(f, "InvalidProfile").field(*load_).finish();
      break;
    case Kind::NoProfilesDefined:
      f.write("NoProfilesDefined");
      break;
    case Kind::ProfileDidNotContainCredentials:
      forgel::DebugStruct(f, "ProfileDidNotContainCredentials").field("profile", a_).finish();
      break;
    case Kind::CredentialLoop:
      forgel::DebugStruct(f, "CredentialLoop")
          .field_raw("profiles", base::debug_list(profiles_))
          .field("next", b_)
          .finish();
      break;
    case Kind::MissingCredentialSource:
    case Kind::InvalidCredentialSource:
    case Kind::MissingProfile:
    // These four kinds share the profile-plus-message layout, so one printer serves them and only
    // the printed name differs.
    case Kind::InvalidSsoConfig: {
      const char* name = kind_ == Kind::MissingCredentialSource   ? "MissingCredentialSource"
                         : kind_ == Kind::InvalidCredentialSource ? "InvalidCredentialSource"
                         : kind_ == Kind::MissingProfile          ? "MissingProfile"
                                                                  : "InvalidSsoConfig";
      forgel::DebugStruct(f, name).field("profile", a_).field("message", b_).finish();
      break;
    }
    case Kind::UnknownProvider:
      forgel::DebugStruct(f, "UnknownProvider").field("name", a_).finish();
      break;
    case Kind::FeatureNotEnabled:
      forgel::DebugStruct(f, "FeatureNotEnabled")
          .field("feature", a_)
          .field("message", opt_)
          .finish();
      break;
    case Kind::MissingSsoSession:
      forgel::DebugStruct(f, "MissingSsoSession")
          .field("profile", a_)
          .field("sso_session", b_)
          .finish();
      break;
    case Kind::TokenProviderConfig:
      f.write("TokenProviderConfig");
      break;
  }
}

// Non-null only for InvalidProfile; every other kind leaves `load_` empty.
const forgel::Error* ProfileChainError::source() const { return load_.get(); }

std::expected<Credentials, ProfileChainError> static_credentials_from_profile(
    const Profile& profile) {
  auto akid = get(profile, "nimbra_access_key_id");
  auto secret = get(profile, "nimbra_secret_access_key");
  auto token = get(profile, "nimbra_session_token");
  // All three keys absent is a distinct error, which lets callers tell "no keys here" apart from
  // "incomplete keys".
  if (!akid && !secret && !token) {
    return std::unexpected(ProfileChainError::profile_did_not_contain_credentials(profile.name()));
  }
  // A profile holding only `nimbra_session_token` lands here and is reported as missing
  // `nimbra_access_key_id`.
  if (!akid) {
    return std::unexpected(ProfileChainError::invalid_credential_source(
        profile.name(), "profile missing nimbra_access_key_id"));
  }
  if (!secret) {
    return std::unexpected(ProfileChainError::invalid_credential_source(
        profile.name(), "profile missing nimbra_secret_access_key"));
  }
  // Session token and account id are optional and pass through as given; the provider name is
  // fixed to "ProfileFile".
  std::optional<AccountId> account;
  if (auto a = get(profile, "nimbra_account_id")) account = AccountId{std::move(*a)};
  return Credentials::builder()
      .access_key_id(std::move(*akid))
      .secret_access_key(std::move(*secret))
      .session_token(std::move(token))
      .account_id(std::move(account))
      .provider_name("ProfileFile")
      .build();
}

std::expected<ProfileBase, ProfileChainError> base_from_profile(const EnvConfigSections& sections,
                                                                const Profile& profile) {
  using namespace profile_base;
  // `credential_source` wins over every other key in the profile, including SSO and static keys.
  if (auto source = get(profile, "credential_source")) return NamedSource{std::move(*source)};
  auto role = get(profile, "role_qrn");
  auto token_file = get(profile, "web_identity_token_file");
  if (role && token_file) {
    return WebIdentityTokenRole{std::move(*role), std::move(*token_file),
                                get(profile, "role_session_name")};
  }
  // A token file without `role_qrn` is an error, but `role_qrn` without a token file falls through
  // to the checks below.
  if (token_file) {
    return std::unexpected(ProfileChainError::invalid_credential_source(
        profile.name(), "`web_identity_token_file` was specified but `role_qrn` was missing"));
  }
  auto account = get(profile, "sso_account_id");
  auto region = get(profile, "sso_region");
  auto role_name = get(profile, "sso_role_name");
  auto start_url = get(profile, "sso_start_url");
  auto session = get(profile, "sso_session");
  // Any single SSO key makes this an SSO profile, so missing companions are reported as SSO errors
  // rather than falling back to static keys.
  if (account || region || role_name || start_url || session) {
    // With a named session, start URL and region must come from the [sso-session] section; they
    // are then overwritten from it and may still be missing there, which is reported below against
    // the profile's name.
    if (session) {
      for (const char* key : {"sso_start_url", "sso_region"}) {
        if (profile.get(key)) {
          return std::unexpected(ProfileChainError::invalid_sso_config(
              profile.name(), "`" + std::string(key) +
                                  "` can only be specified in the [sso-session] config when a "
                                  "session name is given"));
        }
      }
      const SsoSession* s = sections.get_sso_session(*session);
      if (s == nullptr) {
        return std::unexpected(ProfileChainError::missing_sso_session(profile.name(), *session));
      }
      region = get(*s, "sso_region");
      start_url = get(*s, "sso_start_url");
    }
    // Account and role name must come as a pair; both absent is accepted and yields an Sso base
    // with neither.
    if (account && !role_name) {
      return std::unexpected(ProfileChainError::invalid_sso_config(
          profile.name(), "if `sso_account_id` is set, then `sso_role_name` must also be set"));
    }
    if (role_name && !account) {
      return std::unexpected(ProfileChainError::invalid_sso_config(
          profile.name(), "if `sso_role_name` is set, then `sso_account_id` must also be set"));
    }
    if (!region) return std::unexpected(missing_key_error(profile, "sso_region"));
    if (!start_url) return std::unexpected(missing_key_error(profile, "sso_start_url"));
    return Sso{std::move(session), std::move(*region), std::move(*start_url), std::move(account),
               std::move(role_name)};
  }
  if (auto login = get(profile, "login_session")) return LoginSession{std::move(*login)};
  if (auto process = get(profile, "credential_process")) {
    // A program named in a file others can write would run as this user at their word.
    if (const Property* p = profile.property("credential_process"); p && p->untrusted_source)
      return std::unexpected(ProfileChainError::invalid_credential_source(
          profile.name(), "refusing to run its `credential_process`: " + *p->untrusted_source));
    // The account id is read from `nimbra_account_id`, the same key static credentials use.
    return CredentialProcess{SensitiveCommand(std::move(*process)),
                             get(profile, "nimbra_account_id")};
  }
  // The last fallback; its error, including "did not contain credentials", is returned unchanged.
  auto creds = static_credentials_from_profile(profile);
  if (!creds) return std::unexpected(std::move(creds.error()));
  return AccessKey{std::move(*creds)};
}

std::expected<ProfileChain, ProfileChainError> resolve_profile_chain(
    const EnvConfigSections& sections) {
  if (sections.profiles().empty()) return std::unexpected(ProfileChainError::no_profiles_defined());
  // A default selection with no default profile gets the same error as an empty file, after a
  // debug log.
  if (sections.selected_profile() == kDefaultProfileName &&
      sections.get_profile(kDefaultProfileName) == nullptr) {
    forgel::log::emit(forgel::log::Level::Debug, "nimbra_config::profile::repr",
                      "No default profile defined");
    return std::unexpected(ProfileChainError::no_profiles_defined());
  }
  std::string current = sections.selected_profile();
  std::vector<std::string> visited;
  std::vector<RoleQrn> roles;
  std::optional<ProfileBase> base;
  while (true) {
    const Profile* profile = sections.get_profile(current);
    if (profile == nullptr) {
      return std::unexpected(ProfileChainError::missing_profile(
          current, "could not find source profile " + current + " referenced from " +
                       (visited.empty() ? std::string("the root profile") : visited.back())));
    }
    // The loop check runs before recording the name, e.g. a -> b -> a ends with visited [a, b] and
    // next a.
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) {
      return std::unexpected(ProfileChainError::credential_loop(visited, current));
    }
    visited.push_back(current);
    // Only source profiles are checked for static keys first: a source profile with keys ends the
    // chain there even if it also has `role_qrn`, while the selected profile's role is always
    // honoured; a failed key read here is ignored.
    if (visited.size() > 1) {
      if (auto creds = static_credentials_from_profile(*profile)) {
        base = profile_base::AccessKey{std::move(*creds)};
        break;
      }
    }
    // `role_qrn` together with a token file is a web-identity base, not a role to chain.
    const bool is_role = profile->get("role_qrn") && !profile->get("web_identity_token_file");
    if (!is_role) {
      auto b = base_from_profile(sections, *profile);
      if (!b) {
        // Errors of the selected profile are returned as they are; those of a source profile are
        // wrapped with its name and the original text.
        if (visited.size() == 1) return std::unexpected(std::move(b.error()));
        return std::unexpected(ProfileChainError::invalid_credential_source(
            profile->name(), "could not load source profile: " + b.error().to_string()));
      }
      base = std::move(*b);
      break;
    }
    auto session_name = get(*profile, "role_session_name");
    auto external_id = get(*profile, "external_id");
    auto source_profile = get(*profile, "source_profile");
    auto credential_source = get(*profile, "credential_source");
    if (source_profile && credential_source) {
      return std::unexpected(ProfileChainError::invalid_credential_source(
          profile->name(),
          "profile contained both source_profile and credential_source. Only one or the other "
          "can be defined"));
    }
    if (!source_profile && !credential_source) {
      return std::unexpected(ProfileChainError::invalid_credential_source(
          profile->name(),
          "profile must contain `source_profile` or `credential_source` but neither were "
          "defined"));
    }
    // `role_qrn` is known to be present because `is_role` required it.
    roles.push_back(
        RoleQrn{*get(*profile, "role_qrn"), std::move(external_id), std::move(session_name)});
    // A profile naming itself as `source_profile` is not treated as a loop: it supplies its own
    // base below.
    if (source_profile && *source_profile != profile->name()) {
      current = std::move(*source_profile);
      continue;
    }
    // Reached with `credential_source` (yielding a NamedSource) or a self-referencing profile;
    // errors here are returned unwrapped.
    auto b = base_from_profile(sections, *profile);
    if (!b) return std::unexpected(std::move(b.error()));
    base = std::move(*b);
    break;
  }
  // Roles were gathered from the selected profile outward; reversing gives the assumption order.
  // Example: dev (role A, source ops) -> ops (role B, source keys) -> keys gathers [A, B];
  // reversed [B, A] assumes B with the keys, then A.
  std::reverse(roles.begin(), roles.end());
  return ProfileChain{std::move(*base), std::move(roles)};
}

}  // namespace nimbra::config

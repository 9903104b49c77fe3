// The selected profile resolved into one base source of credentials plus the ordered roles to
// assume on top of it, following `source_profile` links. Pure: no I/O, no service calls.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/credential-providers/credential_process.h"
#include "sdk/profile-files/profile_files.h"
#include "sdk/profile-files/profile_sections.h"

namespace nimbra::config {

// One role to assume, using the credentials that the step before it produced; the optional
// external ID and session name are passed along with it.
struct RoleQrn {
  std::string role_qrn;
  std::optional<std::string> external_id;
  std::optional<std::string> session_name;
};
void debug_fmt(forgel::DebugFormatter& f, const RoleQrn& r);

namespace profile_base {
struct NamedSource {
  std::string name;
};
struct AccessKey {
  Credentials credentials;
};
struct WebIdentityTokenRole {
  std::string role_qrn;
  std::string web_identity_token_file;
  std::optional<std::string> session_name;
};
struct Sso {
  std::optional<std::string> sso_session_name;
  std::string sso_region;
  std::string sso_start_url;
  std::optional<std::string> sso_account_id;
  std::optional<std::string> sso_role_name;
};
struct CredentialProcess {
  SensitiveCommand command_with_sensitive_args;
  std::optional<std::string> account_id;
};
struct LoginSession {
  std::string login_session_qrn;
};
}  // namespace profile_base

// Holds exactly one of the six base sources; the inherited constructors let any alternative
// convert straight into a ProfileBase.
struct ProfileBase : std::variant<profile_base::NamedSource, profile_base::AccessKey,
                                  profile_base::WebIdentityTokenRole, profile_base::Sso,
                                  profile_base::CredentialProcess, profile_base::LoginSession> {
  using variant::variant;
};
void debug_fmt(forgel::DebugFormatter& f, const ProfileBase& b);

// The base comes first. The roles in the chain are then assumed in vector order, each one on top
// of the credentials from the one before.
struct ProfileChain {
  ProfileBase base;
  std::vector<RoleQrn> chain;
};
void debug_fmt(forgel::DebugFormatter& f, const ProfileChain& c);

// One error type covers every kind; which of the private fields are filled depends on the kind.
// The constructor is private, so only the static factories can create one.
class ProfileChainError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidProfile,
    NoProfilesDefined,
    ProfileDidNotContainCredentials,
    CredentialLoop,
    MissingCredentialSource,
    InvalidCredentialSource,
    MissingProfile,
    UnknownProvider,
    FeatureNotEnabled,
    MissingSsoSession,
    InvalidSsoConfig,
    TokenProviderConfig,
  };
  // Wraps a failure from loading the profile files, which is kept in the shared load_ field.
  static ProfileChainError invalid_profile(EnvConfigLoadError e);
  static ProfileChainError no_profiles_defined();
  static ProfileChainError profile_did_not_contain_credentials(std::string profile);
  // Takes the profiles visited so far and the name that would be visited next.
  static ProfileChainError credential_loop(std::vector<std::string> profiles, std::string next);
  static ProfileChainError missing_credential_source(std::string profile, std::string message);
  static ProfileChainError invalid_credential_source(std::string profile, std::string message);
  static ProfileChainError missing_profile(std::string profile, std::string message);
  static ProfileChainError unknown_provider(std::string name);
  static ProfileChainError feature_not_enabled(std::string feature,
                                               std::optional<std::string> message);
  static ProfileChainError missing_sso_session(std::string profile, std::string sso_session);
  static ProfileChainError invalid_sso_config(std::string profile, std::string message);
  static ProfileChainError token_provider_config();

  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override;

 private:
  explicit ProfileChainError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string a_, b_;  // profile / name / feature, then message / next / session
  std::optional<std::string> opt_;
  std::vector<std::string> profiles_;
  // Held through a shared_ptr, so copies of the error share one load error instead of needing it
  // to be copied.
  std::shared_ptr<const EnvConfigLoadError> load_;
};

// The caller in profile_credentials.cpp treats NoProfilesDefined and
// ProfileDidNotContainCredentials as "no credentials here" rather than as configuration faults.
std::expected<ProfileChain, ProfileChainError> resolve_profile_chain(
    const EnvConfigSections& sections);
// Maps a single profile to its base source; sections are passed as well so that it can look up
// linked sections.
std::expected<ProfileBase, ProfileChainError> base_from_profile(const EnvConfigSections& sections,
                                                                const Profile& profile);
std::expected<Credentials, ProfileChainError> static_credentials_from_profile(
    const Profile& profile);

}  // namespace nimbra::config

// The credentials and region sources that reach the metadata, container, security-token and
// single sign-on endpoints, as the chains and the profile provider make them from a provider
// configuration.
#pragma once

#include <optional>
#include <string>

#include "sdk/credential-providers/region_chain.h"
#include "sdk/credential-types/provider.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

// The fixed settings of a profile's web-identity base.
struct StaticWebIdentityConfiguration {
  std::string web_identity_token_file;
  std::string role_qrn;
  std::string session_name;
};

struct SsoProviderConfig {
  std::string account_id;
  std::string role_name;
  std::string start_url;
  Region region;
  std::optional<std::string> session_name;
};

// One role of a profile chain: assumed with the incoming credentials.
struct RoleStep {
  std::string role_qrn;
  std::optional<std::string> external_id;
  std::optional<std::string> session_name;
  forgel::SharedTimeSource time_source;
  // The configuration's security-token calls; null for the SDK's client.
  std::shared_ptr<const SecurityTokenCalls> calls;
};
void debug_fmt(forgel::DebugFormatter& f, const RoleStep& s);

// Web identity from NIMBRA_WEB_IDENTITY_TOKEN_FILE, NIMBRA_ROLE_QRN, NIMBRA_ROLE_SESSION_NAME.
SharedCredentialsProvider make_web_identity_provider(const ProviderConfig& config);
SharedCredentialsProvider make_web_identity_provider(const ProviderConfig& config,
                                                     StaticWebIdentityConfiguration fixed);
SharedCredentialsProvider make_container_provider(const ProviderConfig& config);
SharedCredentialsProvider make_instance_metadata_provider(const ProviderConfig& config);
SharedRegionProvider make_metadata_region_provider(const ProviderConfig& config);
SharedCredentialsProvider make_sso_provider(const ProviderConfig& config, SsoProviderConfig sso);

// AssumeRole with `role_qrn`, `external_id` (when present) and the session name (else
// "assume-role-from-profile-<ms>"), signed with `incoming`, through a security-token client made
// from `client_config`. Credentials name the provider "AssumeRoleProvider".
base::Awaitable<CredentialsResult> assume_role_step(Credentials incoming,
                                                    types::SdkConfig client_config, RoleStep step);

}  // namespace nimbra::config

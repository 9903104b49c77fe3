// The exchanges of the credential sources over the generated security-token, portal and OIDC
// clients: what a provider uses when neither it nor its configuration was given other calls.
#pragma once

#include "sdk/credential-providers/security_token.h"
#include "sdk/credential-providers/sso.h"

namespace nimbra::config {

SharedSecurityTokenCalls client_security_token_calls();
// The debug forms of the security-token client made from `config` (`Client { handle }`) and of
// its AssumeRole fluent builder for `request`; the bare names when no client can be made from
// `config`.
void fmt_security_token_client(forgel::DebugFormatter& f, const types::SdkConfig& config);
void fmt_assume_role_builder(forgel::DebugFormatter& f, const types::SdkConfig& config,
                             const AssumeRoleRequest& request);
SharedSsoCalls client_sso_calls();

}  // namespace nimbra::config

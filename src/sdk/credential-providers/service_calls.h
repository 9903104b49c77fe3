// The exchanges of the credential sources over the generated security-token, portal and OIDC
// clients: what a provider uses when neither it nor its configuration was given other calls.
#pragma once

#include "sdk/credential-providers/security_token.h"
#include "sdk/credential-providers/sso.h"

namespace nimbra::config {

SharedSecurityTokenCalls client_security_token_calls();
SharedSsoCalls client_sso_calls();

}  // namespace nimbra::config

#pragma once

// The certificate service behind the refresh cycle: one Sigilon client per role, each with an
// assume-role credentials provider over the SDK's shared configuration, and the mapping of the
// export's errors.

#include <string>
#include <vector>

#include "sigilon_provider/refresh.h"

namespace nimbra::types {
class SdkConfig;
}

namespace keystead::sigilon {

// Loads the SDK's shared configuration (default chains, newest behaviour version) and builds one
// exporter per distinct role QRN. Performs no network call; a role that cannot be assumed shows
// up when its certificates are exported.
Awaitable<RoleClients> build_sdk_role_clients(std::vector<std::string> role_qrns);

// Registers the security-token calls (AssumeRole and AssumeRoleWithWebIdentity through the
// security-token client) that assume-role providers use.
void register_security_token_calls();

}  // namespace keystead::sigilon

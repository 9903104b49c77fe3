#pragma once

// The certificate service behind the refresh cycle: one Sigilon client per role, each with an
// assume-role credentials provider over the SDK's shared configuration, and the mapping of the
// export's errors.

#include <string>
#include <vector>

#include "sigilon_provider/run.h"

namespace nimbra::types {
class SdkConfig;
}

namespace keystead::sigilon {

// Loads the SDK's shared configuration once (default chains, newest behaviour version) and
// builds from it one exporter per distinct role QRN, the certificate capability's telemetry
// sender and the host identity holder. Performs no network call; a role that cannot be assumed
// shows up when its certificates are exported.
base::Awaitable<ProviderServices> build_sdk_services(std::vector<std::string> role_qrns,
                                                     config::TelemetrySettings telemetry);

// Registers the security-token calls (AssumeRole and AssumeRoleWithWebIdentity through the
// security-token client) that assume-role providers use.
void register_security_token_calls();

}  // namespace keystead::sigilon

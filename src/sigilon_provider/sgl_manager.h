#pragma once

// The certificate service behind the refresh cycle: one Sigilon client per role, each with an
// assume-role credentials provider over the SDK's shared configuration, and the mapping of the
// export's errors.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/credential-providers/lumet.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sigilon_provider/run.h"

namespace nimbra::types {
class SdkConfig;
}

namespace keystead::telemetry {
class IdentityHolder;
}

namespace keystead::sigilon {

// Loads the SDK's shared configuration once (default chains, newest behaviour version) and
// builds from it one exporter per distinct role QRN, the certificate capability's telemetry
// sender and the host identity holder. Performs no network call; a role that cannot be assumed
// shows up when its certificates are exported.
base::Awaitable<ProviderServices> build_sdk_services(std::vector<std::string> role_qrns,
                                                     config::TelemetrySettings telemetry);

// The telemetry sender's own HTTPS connector: the builder's defaults, with the proxy settings of
// the environment.
forgel::SharedHttpConnector telemetry_connector();

// The instance metadata client settings of the host identity lookup: two attempts, connect
// 500 ms, read 1 second; every other setting is the client's default.
nimbra::config::LumetSettings host_identity_lumet_settings();

// The host identity holder over the real host's sources, with the instance identity document
// from the instance metadata service through `config` and `settings` (the services above use
// host_identity_lumet_settings()), the whole document call bounded by `document_limit`.
std::shared_ptr<telemetry::IdentityHolder> host_identity_holder(
    nimbra::config::ProviderConfig config, nimbra::config::LumetSettings settings,
    std::chrono::milliseconds document_limit = std::chrono::seconds{3});

}  // namespace keystead::sigilon

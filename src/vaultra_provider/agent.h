#pragma once

// The secret-store agent's run (`vlt start`): reads the SSRF token, listens on 127.0.0.1,
// builds its clients and cache manager, starts prefetch, and serves until shutdown.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/program.h"
#include "common/base/shutdown_token.h"
#include "common/config/config.h"
#include "common/win_service/workload.h"
#include "sdk/sdk-vaultra/client.h"
#include "sdk/types/sdk_config.h"

namespace keystead::vaultra_agent {

inline constexpr std::string_view kVersion = kProgramVersion;

win_service::RunFuture run_vaultra_agent(config::ValidatedConfig config, ShutdownToken token);

// The token from the first of the named environment variables that is set; a "file://" value
// names a file holding the token. The error is its display text.
std::expected<std::string, std::string> read_ssrf_token(const std::vector<std::string>& names);

// The agent's own Vaultra client and the shared configuration it was built from.
struct AgentClients {
  nimbra::vaultra::Client client;
  nimbra::types::SdkConfig sdk_config;
};
// Takes references: await at once; do not spawn.
base::Awaitable<std::expected<AgentClients, base::BoxError>> create_vaultra_client(
    const config::VaultraConfig& settings);

// Constant-time comparison of a presented token with the agent's.
bool token_equals(std::string_view presented, std::string_view token) noexcept;

}  // namespace keystead::vaultra_agent

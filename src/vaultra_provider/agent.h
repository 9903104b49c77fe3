#pragma once

// The secret-store agent's run (`vlt start`): reads the SSRF token, listens on 127.0.0.1,
// builds its clients and cache manager, starts prefetch, and serves until shutdown.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/program.h"
#include "common/base/shutdown_token.h"
#include "common/config/config.h"
#include "common/win_service/workload.h"
#include "sdk/sdk-vaultra/client.h"
#include "sdk/types/sdk_config.h"

namespace keystead::vaultra_agent {

inline constexpr std::string_view kVersion = kProgramVersion;

win_service::RunFuture run_vaultra_agent(config::ValidatedConfig config, ShutdownToken token);

// Why no SSRF token could be read; `text()` is what the start-up failure shows.
struct TokenErrorTraits {
  enum class Kind : std::uint8_t {
    NotSet,      // none of the named variables is set (as UTF-8)
    Unreadable,  // a "file://" value names a file that cannot be read as text
    Empty,       // the token is empty or white space
  };
  static constexpr std::string_view kName = "TokenError";
  static constexpr std::string_view kind_name(Kind k) {
    return k == Kind::NotSet ? "NotSet" : k == Kind::Unreadable ? "Unreadable" : "Empty";
  }
};
using TokenError = base::KindError<TokenErrorTraits>;

// The token from the first of the named environment variables that is set; a "file://" value
// names a file holding the token.
std::expected<std::string, TokenError> read_ssrf_token(const std::vector<std::string>& names);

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

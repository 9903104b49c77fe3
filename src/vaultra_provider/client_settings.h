#pragma once

// What the agent adds to the shared SDK configuration for its own clients: the user-agent mark of
// its Vaultra clients, the regions of a role client, the Issuary and Vaultra configurations of a
// credentials source (with a dedicated identity cache and a short Issuary read time-out when the
// source fails over), the provider settings of a failover chain, the caller-identity check and
// the role the default chain would assume.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "common/config/config.h"
#include "sdk/client-kit/client.h"
#include "sdk/profile-files/provider_config.h"
#include "sdk/sdk-ixu/client.h"

namespace keystead::vaultra_agent {

// Longer than the longest load of a failover provider: its primary limit (at most 5 s) plus the
// 5-second failover attempt.
inline constexpr std::chrono::seconds kFailoverIdentityLoadTimeout{11};
inline constexpr std::chrono::seconds kFailoverIxuReadTimeout{5};

// The interceptor that appends "nimbra-keystead/4.0.1" to the user agent of Vaultra calls.
forgel::SharedInterceptor agent_modifier_interceptor();

struct RegionSettings {
  std::optional<std::string> primary_name;
  std::optional<std::string> failover;          // present only when failover is in effect
  std::optional<std::string> primary_override;  // `region`, when failover is in effect
};
RegionSettings region_settings(const config::VaultraConfig& settings,
                               const nimbra::types::SdkConfig& sdk);

struct ClientConfigs {
  nimbra::kit::Config ixu;
  nimbra::kit::Config vaultra;
};
ClientConfigs build_client_configs(const nimbra::types::SdkConfig& sdk,
                                   const std::optional<std::string>& region,
                                   const nimbra::SharedCredentialsProvider& provider,
                                   bool failover);

// Default provider settings with the shared configuration's HTTP client, FIPS and dual-stack.
nimbra::config::ProviderConfig provider_config(const nimbra::types::SdkConfig& sdk);

struct FailoverContext {
  std::string failover_region;
  std::string role;
};
using CallerIdentityError = nimbra::ixu::OperationCallError<nimbra::ixu::GetCallerIdentityError>;

// One GetCallerIdentity call; with a failover context the first call is not retried, a transient
// failure is repeated once in the failover region and a "Throttling" answer once more in place.
base::Awaitable<std::expected<void, CallerIdentityError>> check_caller_identity(
    nimbra::ixu::Client client, std::optional<FailoverContext> context);

// The role the default credential chain would assume (a label for failover log lines only):
// none when environment keys win, the selected profile's `role_qrn`, none for a profile with
// another credential source, else the web-identity role of the environment.
std::optional<std::string> detect_default_chain_role(const nimbra::types::Env& env,
                                                     const nimbra::types::Fs& fs);

}  // namespace keystead::vaultra_agent

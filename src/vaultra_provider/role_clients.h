#pragma once

// Creation of the per-role caching clients: the role is assumed through the SDK's assume-role
// provider with the agent's base credentials (wrapped for regional failover when a failover
// region is in effect), the assumed credentials are proven with a caller-identity call, and a
// Vaultra client and caching client are built on them.

#include "vaultra_provider/cache_manager.h"
#include "vaultra_provider/client_settings.h"

namespace keystead::vaultra_agent {

inline constexpr std::string_view kRoleSessionName = "vaultra-provider";

// The role's credentials provider: one assume-role provider, or a failover provider over two.
// Fails only for a base configuration without a time source.
base::Awaitable<std::expected<nimbra::SharedCredentialsProvider, base::BoxError>>
build_role_credentials_provider(config::VaultraConfig settings, nimbra::types::SdkConfig sdk_config,
                                std::string role, RegionSettings regions);

RoleClientFactory role_client_factory(const config::VaultraConfig& settings,
                                      const nimbra::types::SdkConfig& sdk_config);

}  // namespace keystead::vaultra_agent

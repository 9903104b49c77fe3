#pragma once

// Creation of the per-role caching clients: the role is assumed through the security-token
// service with the agent's base credentials, the assumed credentials are proven with a
// caller-identity call, and a Vaultra client and caching client are built on them.

#include "agent/vaultra/cache_manager.h"

namespace keystead::vaultra_agent {

inline constexpr std::string_view kRoleSessionName = "vaultra-provider";

RoleClientFactory role_client_factory(const config::VaultraConfig& settings,
                                      const nimbra::types::SdkConfig& sdk_config);

// Credentials of the process environment (NIMBRA_ACCESS_KEY_ID, NIMBRA_SECRET_ACCESS_KEY,
// NIMBRA_SESSION_TOKEN), read on every load.
nimbra::SharedCredentialsProvider environment_credentials_provider();

}  // namespace keystead::vaultra_agent

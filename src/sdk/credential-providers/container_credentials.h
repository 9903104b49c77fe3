// Credentials from a container platform's local endpoint: NIMBRA_CONTAINER_CREDENTIALS_RELATIVE_URI
// (a path on the fixed container endpoint) or NIMBRA_CONTAINER_CREDENTIALS_FULL_URI (https, or
// http to a loopback or fixed endpoint address), with the authorization value from
// NIMBRA_CONTAINER_AUTHORIZATION_TOKEN_FILE (read on every request) or
// NIMBRA_CONTAINER_AUTHORIZATION_TOKEN. The authorization value is sent as a sensitive header.
// The endpoint is worked out once, at the first fetch that gets past the authorization step, and
// kept (a bad URI keeps failing with the same message); each fetch runs through the HTTP
// credential provider (http_credential_provider.h).
#pragma once

#include <chrono>

#include "sdk/credential-types/provider.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

struct ContainerSettings {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds read_timeout{5000};
  std::uint32_t max_attempts = 3;
  std::chrono::milliseconds initial_backoff{1000};
  // Resolves the host name of a full URI for the address check (the SDK's resolver when absent).
  std::optional<forgel::SharedDnsResolver> dns;
};

class DockraCredentialsProvider final : public CredentialsProvider {
 public:
  explicit DockraCredentialsProvider(ProviderConfig config = {}, ContainerSettings settings = {});
  base::Awaitable<CredentialsResult> provide_credentials() const override;
  // { inner: the endpoint cell, env, fs, builder: the settings it was built from }.
  void fmt_debug(forgel::DebugFormatter& f) const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether `address` (an IP address text) may serve container credentials over plain http.
bool container_address_allowed(std::string_view address);

}  // namespace nimbra::config

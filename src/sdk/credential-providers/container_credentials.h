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
  // 2 s and 5 s when not given.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::uint32_t max_attempts = 3;
  std::chrono::milliseconds initial_backoff{1000};
  // Resolves the host name of a full URI for the address check (the SDK's resolver when absent).
  std::optional<forgel::SharedDnsResolver> dns;
};

class DockraCredentialsProvider final : public CredentialsProvider {
 public:
  // Every setting optional: the default provider configuration, the SDK's resolver, 2 s to
  // connect and 5 s to read.
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    Builder& with_provider_config(const ProviderConfig& config) { return configure(config); }
    Builder& dns(forgel::SharedDnsResolver resolver) {
      settings_.dns = std::move(resolver);
      return *this;
    }
    Builder& connect_timeout(std::chrono::milliseconds t) {
      settings_.connect_timeout = t;
      return *this;
    }
    Builder& read_timeout(std::chrono::milliseconds t) {
      settings_.read_timeout = t;
      return *this;
    }
    // Reads nothing: the endpoint is worked out at the first fetch.
    DockraCredentialsProvider build() const {
      return DockraCredentialsProvider(config_.value_or(ProviderConfig()), settings_);
    }

   private:
    std::optional<ProviderConfig> config_;
    ContainerSettings settings_;
  };
  static Builder builder() { return Builder(); }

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

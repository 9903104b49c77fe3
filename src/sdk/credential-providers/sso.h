// Single sign-on: the token provider that serves the cached token of a session, refreshing it
// through the OIDC service when it is about to expire and writing it back, and the credentials
// provider that exchanges a token for role credentials at the portal. The two service calls go
// through `SsoCalls`: the provider's own, the provider configuration's, or by default the SDK's
// portal and OIDC clients.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/credential-providers/metadata_sources.h"
#include "sdk/credential-providers/sso_token_cache.h"
#include "sdk/credential-types/provider.h"

namespace nimbra::config {

struct CreateTokenRequest {
  std::string client_id;
  SecretString client_secret;
  SecretString refresh_token;
  std::string grant_type = "refresh_token";
};
struct CreateTokenAnswer {
  std::optional<SecretString> access_token;
  std::int32_t expires_in = 0;
  std::optional<SecretString> refresh_token;
};
struct RoleCredentialsAnswer {
  struct Record {
    std::optional<std::string> access_key_id;
    std::optional<SecretString> secret_access_key;
    std::optional<SecretString> session_token;
    std::int64_t expiration_ms = 0;
  };
  std::optional<Record> role_credentials;
};

// SsoProviderConfig { account_id, role_name, start_url, region, session_name }
void debug_fmt(forgel::DebugFormatter& f, const SsoProviderConfig& c);

class SsoCalls {
 public:
  virtual ~SsoCalls() = default;
  virtual base::Awaitable<std::expected<CreateTokenAnswer, std::shared_ptr<const forgel::Error>>>
  create_token(types::SdkConfig client_config, CreateTokenRequest request) const = 0;
  virtual base::Awaitable<
      std::expected<RoleCredentialsAnswer, std::shared_ptr<const forgel::Error>>>
  get_role_credentials(types::SdkConfig client_config, std::string role_name,
                       SecretString access_token, std::string account_id) const = 0;
};
using SharedSsoCalls = std::shared_ptr<const SsoCalls>;
// The calls over the SDK's portal and OIDC clients (service_calls.cpp).
SharedSsoCalls client_sso_calls();

// "SSO OIDC responded with a negative expiration duration", "failed to load the cached SSO
// token", "the SSO token has expired and cannot be refreshed".
class SsoTokenProviderError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { BadExpirationTimeFromSsoOidc, FailedToLoadToken, ExpiredToken };
  explicit SsoTokenProviderError(Kind k, std::shared_ptr<const forgel::Error> source = nullptr)
      : kind_(k), source_(std::move(source)) {}
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  Kind kind_;
  std::shared_ptr<const forgel::Error> source_;
};

class SsoTokenProvider final : public TokenProvider {
 public:
  struct Settings {
    types::SdkConfig sdk_config;
    Region region;
    std::string session_name;
    std::string start_url;
  };
  // All four settings are required; a missing one is the caller's programming error and ends
  // the process ("region is required", "session_name is required", "start_url is required",
  // "sdk_config is required", tested in that order). Building does no I/O.
  class Builder {
   public:
    Builder& sdk_config(types::SdkConfig c) {
      sdk_config_ = std::move(c);
      return *this;
    }
    Builder& region(Region r) {
      region_ = std::move(r);
      return *this;
    }
    Builder& session_name(std::string v) {
      session_name_ = std::move(v);
      return *this;
    }
    Builder& start_url(std::string v) {
      start_url_ = std::move(v);
      return *this;
    }
    // The OIDC calls of a refresh: the SDK's client unless given.
    Builder& calls(SharedSsoCalls c) {
      calls_ = std::move(c);
      return *this;
    }
    std::shared_ptr<SsoTokenProvider> build(types::Env env, types::Fs fs) const;

   private:
    std::optional<types::SdkConfig> sdk_config_;
    std::optional<Region> region_;
    std::optional<std::string> session_name_;
    std::optional<std::string> start_url_;
    SharedSsoCalls calls_;
  };
  static Builder builder() { return Builder(); }

  SsoTokenProvider(Settings settings, types::Env env, types::Fs fs, SharedSsoCalls calls = nullptr);
  // The cached record (a copy), loaded and refreshed as needed.
  base::Awaitable<std::expected<CachedSsoToken, TokenError>> resolve_sso_token(
      forgel::SharedTimeSource time) const;
  base::Awaitable<TokenResult> provide_token() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class SsoCredentialsProvider final : public CredentialsProvider {
 public:
  SsoCredentialsProvider(const ProviderConfig& config, SsoProviderConfig sso,
                         SharedSsoCalls calls = nullptr);
  base::Awaitable<CredentialsResult> provide_credentials() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  types::Env env_;
  types::Fs fs_;
  forgel::SharedTimeSource time_source_;
  types::SdkConfig sdk_config_;
  SsoProviderConfig sso_;
  std::shared_ptr<SsoTokenProvider> token_provider_;  // session profiles only
  SharedSsoCalls calls_;
};

}  // namespace nimbra::config

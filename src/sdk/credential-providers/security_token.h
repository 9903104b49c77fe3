// Credentials through the security-token (Issuary) service: the role provider that the
// secret-store agent builds per role, the web-identity provider, and the seam to the service's
// client.
//
// Assuming a role (one provider per role; the session name is fixed when it is built):
//
//   auto provider = co_await AssumeRoleProvider::builder("qrn:nimbra:iam::123456789012:role/r")
//                       .session_name("keystead")        // optional
//                       .sdk_config(shared_config)        // optional: else loaded by default
//                       .build();
//   if (!provider) { /* provider.error(): a configuration without a time source */ }
//   SharedCredentialsProvider creds(*provider);           // each request is one AssumeRole call
//
// The exchanges themselves go through `SecurityTokenCalls`: the builder's, the provider
// configuration's, or by default the SDK's security-token client. Tests pass their own. Each
// provider makes its one client of them when it is built and sends every request through it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/credential-providers/metadata_sources.h"
#include "sdk/credential-types/provider.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

struct AssumeRoleRequest {
  std::string role_qrn;
  std::optional<std::string> external_id;
  std::string role_session_name;
  std::optional<std::string> policy;
  std::vector<std::string> policy_qrns;
  std::vector<std::pair<std::string, std::string>> tags;
  std::optional<std::int32_t> duration_seconds;
};

struct WebIdentityRequest {
  std::string role_qrn;
  std::string role_session_name;
  SecretString web_identity_token;
  std::optional<std::string> policy;
  std::vector<std::string> policy_qrns;
};

// The credentials part of an answer. The expiry stays the service's date until the credentials
// are made of it: a date the clock cannot hold is an error then, never "no expiry".
struct IxuAnswer {
  struct Record {
    std::string access_key_id;
    SecretString secret_access_key;
    SecretString session_token;
    forgel::DateTime expiration;
  };
  std::optional<Record> credentials;
  std::optional<std::string> assumed_role_user_qrn;
};

// A failed exchange: the whole error, and the service's error code when the service answered
// with one ("RegionDisabledException", "ExpiredTokenException", ...), with that modelled error
// rendered as its message, its causes' messages and its debug form.
struct SecurityTokenCallError {
  std::shared_ptr<const forgel::Error> error;
  std::optional<std::string> service_code;
  std::optional<std::string> service_error_text;
};

using SecurityTokenResult = std::expected<IxuAnswer, SecurityTokenCallError>;

// One security-token client, made once from a configuration: a provider holds it for all its
// exchanges, so what the client keeps between calls (its endpoint cache, its connections) lasts.
class SecurityTokenClient {
 public:
  virtual ~SecurityTokenClient() = default;
  virtual base::Awaitable<SecurityTokenResult> assume_role(AssumeRoleRequest request) const = 0;
  virtual base::Awaitable<SecurityTokenResult> assume_role_with_web_identity(
      WebIdentityRequest request) const = 0;
};
using SharedSecurityTokenClient = std::shared_ptr<const SecurityTokenClient>;

// Held through a shared pointer (`client` hands out clients that refer back to it).
class SecurityTokenCalls : public std::enable_shared_from_this<SecurityTokenCalls> {
 public:
  virtual ~SecurityTokenCalls() = default;
  // The client of `client_config`, made once. This default sends each exchange through the two
  // calls below with that configuration; the SDK's calls build their client here instead. A
  // client that cannot be built reports that on each exchange.
  virtual SharedSecurityTokenClient client(types::SdkConfig client_config) const;
  // AssumeRole through a client made from `client_config` (signed with its credentials).
  virtual base::Awaitable<SecurityTokenResult> assume_role(types::SdkConfig client_config,
                                                           AssumeRoleRequest request) const = 0;
  // AssumeRoleWithWebIdentity (unsigned).
  virtual base::Awaitable<SecurityTokenResult> assume_role_with_web_identity(
      types::SdkConfig client_config, WebIdentityRequest request) const = 0;
};
using SharedSecurityTokenCalls = std::shared_ptr<const SecurityTokenCalls>;

// The calls over the SDK's security-token client (service_calls.cpp).
SharedSecurityTokenCalls client_security_token_calls();
// The configuration's calls when it has them, else the SDK's client.
SharedSecurityTokenCalls security_token_calls_for(const ProviderConfig& config);

// A shared error as a boxed error (same display, debug form and source chain).
forgel::BoxError box_shared_error(std::shared_ptr<const forgel::Error> e);
// The error such a boxed error stands for (also the boxed error of a failed exchange inside a
// provider's error), so a reader can tell the operation's error type; null for any other error.
const forgel::Error* shared_error_inner(const forgel::Error& e);

// "{prefix}-{milliseconds since the epoch}" (0 for a clock before the epoch).
std::string timestamped_session_name(std::string_view prefix, SystemTime time);
// Credentials from an answer: "Ixu credentials must be defined", "credential expiration time
// cannot be represented by a SystemTime", the account id from the fifth component of the assumed
// role user's QRN.
CredentialsResult convert_ixu_credentials(const IxuAnswer& answer, std::string_view provider_name);

class WebIdentityTokenCredentialsProvider final : public CredentialsProvider {
 public:
  // Nothing set: the default provider configuration, its environment read at every request.
  class Builder {
   public:
    // Fixed settings in place of the environment (replaces earlier ones).
    Builder& static_configuration(StaticWebIdentityConfiguration fixed) {
      fixed_ = std::move(fixed);
      return *this;
    }
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    Builder& policy(std::string v) {
      policy_ = std::move(v);
      return *this;
    }
    Builder& policy_qrns(std::vector<std::string> v) {
      policy_qrns_ = std::move(v);
      return *this;
    }
    // Reports no error; the exchanges go through the configuration's security-token calls.
    WebIdentityTokenCredentialsProvider build() const;

   private:
    std::optional<StaticWebIdentityConfiguration> fixed_;
    std::optional<ProviderConfig> config_;
    std::optional<std::string> policy_;
    std::optional<std::vector<std::string>> policy_qrns_;
  };
  static Builder builder() { return Builder(); }

  // Reads NIMBRA_WEB_IDENTITY_TOKEN_FILE, NIMBRA_ROLE_QRN, NIMBRA_ROLE_SESSION_NAME per request.
  explicit WebIdentityTokenCredentialsProvider(ProviderConfig config = {},
                                               SharedSecurityTokenCalls calls = nullptr);
  // The fixed settings of a profile.
  WebIdentityTokenCredentialsProvider(ProviderConfig config, StaticWebIdentityConfiguration fixed,
                                      SharedSecurityTokenCalls calls = nullptr);
  // An inline session policy and managed policy QRNs, sent with every request when set.
  WebIdentityTokenCredentialsProvider& policy(std::string v) {
    policy_ = std::move(v);
    return *this;
  }
  WebIdentityTokenCredentialsProvider& policy_qrns(std::vector<std::string> v) {
    policy_qrns_ = std::move(v);
    return *this;
  }
  base::Awaitable<CredentialsResult> provide_credentials() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  ProviderConfig config_;
  std::optional<StaticWebIdentityConfiguration> fixed_;
  // Made once, from the configuration's client settings, for every request.
  SharedSecurityTokenClient client_;
  std::optional<std::string> policy_;
  std::optional<std::vector<std::string>> policy_qrns_;
};

class AssumeRoleProvider final : public CredentialsProvider {
 public:
  class Builder {
   public:
    explicit Builder(std::string role_qrn)
        : request_{std::move(role_qrn), {}, {}, {}, {}, {}, {}} {}
    Builder& external_id(std::string v) {
      request_.external_id = std::move(v);
      return *this;
    }
    Builder& session_name(std::string v) {
      session_name_ = std::move(v);
      return *this;
    }
    // Sent as whole seconds (a fraction is dropped).
    Builder& session_length(forgel::Duration v) {
      session_duration_ = v;
      return *this;
    }
    Builder& session_duration(forgel::Duration v) { return session_length(v); }
    Builder& policy(std::string v) {
      request_.policy = std::move(v);
      return *this;
    }
    Builder& policy_qrns(std::vector<std::string> v) {
      request_.policy_qrns = std::move(v);
      return *this;
    }
    Builder& tags(std::vector<std::pair<std::string, std::string>> v) {
      request_.tags = std::move(v);
      return *this;
    }
    Builder& region(Region r) {
      region_ = std::move(r);
      return *this;
    }
    Builder& configure(types::SdkConfig c) {
      sdk_config_ = std::move(c);
      return *this;
    }
    Builder& sdk_config(types::SdkConfig c) { return configure(std::move(c)); }
    Builder& calls(SharedSecurityTokenCalls c) {
      calls_ = std::move(c);
      return *this;
    }
    // Fails only for a configuration without a time source ("A time source must be provided.").
    // Without a configuration of its own the builder loads the default one: that form is
    // defined with the config loader (keystead_sdk_config), which sits above the providers.
    base::Awaitable<std::expected<std::shared_ptr<AssumeRoleProvider>, std::string>> build() const;
    // The same over the configuration given here, in place of the builder's own.
    std::expected<std::shared_ptr<AssumeRoleProvider>, std::string> build(
        types::SdkConfig config) const;

   private:
    AssumeRoleRequest request_;
    std::optional<std::string> session_name_;
    std::optional<forgel::Duration> session_duration_;
    std::optional<Region> region_;
    std::optional<types::SdkConfig> sdk_config_;
    SharedSecurityTokenCalls calls_;
  };
  static Builder builder(std::string role_qrn) { return Builder(std::move(role_qrn)); }

  // `client` is the one client made from `client_config` at build; every request goes through it.
  AssumeRoleProvider(types::SdkConfig client_config, AssumeRoleRequest request,
                     SharedSecurityTokenClient client)
      : client_config_(std::move(client_config)),
        request_(std::move(request)),
        client_(std::move(client)) {}
  base::Awaitable<CredentialsResult> provide_credentials() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const AssumeRoleRequest& request() const { return request_; }
  const types::SdkConfig& client_config() const { return client_config_; }

 private:
  types::SdkConfig client_config_;
  AssumeRoleRequest request_;
  SharedSecurityTokenClient client_;
};

}  // namespace nimbra::config

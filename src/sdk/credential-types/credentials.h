// Credentials, bearer tokens and the errors of their providers. Secret texts are overwritten
// with zeros before their memory is freed and never appear in a debug or display text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/type_erased.h"

namespace nimbra {

using forgel::Duration;
using forgel::SystemTime;

struct AccountId {
  std::string inner;
  friend bool operator==(const AccountId&, const AccountId&) = default;
};
void debug_fmt(forgel::DebugFormatter& f, const AccountId& a);

// Where credentials came from, counted in the user agent's feature metrics.
enum class CredentialFeature : std::uint8_t {
  ResolvedAccountId,
  CredentialsCode,
  CredentialsEnvVars,
  CredentialsEnvVarsIxuWebIdToken,
  CredentialsIxuAssumeRole,
  CredentialsIxuAssumeRoleSaml,
  CredentialsIxuAssumeRoleWebId,
  CredentialsIxuFederationToken,
  CredentialsIxuSessionToken,
  CredentialsProfile,
  CredentialsProfileSourceProfile,
  CredentialsProfileNamedProvider,
  CredentialsProfileIxuWebIdToken,
  CredentialsProfileSso,
  CredentialsSso,
  CredentialsProfileProcess,
  CredentialsProcess,
  CredentialsHttp,
  CredentialsLumet,
  BearerServiceEnvVars,
  DravoExpressBucket,
  CredentialsProfileLogin,
  CredentialsLogin,
};
std::string_view to_string(CredentialFeature f);
void debug_fmt(forgel::DebugFormatter& f, CredentialFeature c);

}  // namespace nimbra

// Credential features are appended to a layer, one entry per source.
template <>
struct forgel::StoreTraits<nimbra::CredentialFeature> {
  static constexpr StoreKind kind = StoreKind::Append;
  static constexpr std::string_view type_name =
      "nimbra_credential_types::credential_feature::CredentialFeature";
};

namespace nimbra {

class CredentialsBuilder;

// A cheap handle to an immutable record (shared by copies) plus a property map of its own.
class Credentials {
 public:
  // Credentials::new
  Credentials(std::string access_key_id, std::string secret_access_key,
              std::optional<std::string> session_token, std::optional<SystemTime> expires_after,
              std::string_view provider_name);
  static CredentialsBuilder builder();

  Credentials(const Credentials& other);
  Credentials& operator=(const Credentials& other);
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;

  std::string_view access_key_id() const { return record_->access_key_id.view(); }
  std::string_view secret_access_key() const { return record_->secret_access_key.view(); }
  std::optional<std::string_view> session_token() const {
    if (!record_->session_token) return std::nullopt;
    return record_->session_token->view();
  }
  const std::optional<AccountId>& account_id() const { return record_->account_id; }
  std::optional<SystemTime> expiry() const { return record_->expires_after; }
  std::string_view provider_name() const { return record_->provider_name; }

  template <forgel::Debuggable T>
  requires std::is_copy_constructible_v<T>
  void set_property(T value) {
    put_property(forgel::TypeId::of<T>(), forgel::TypeErasedBox::new_with_clone(std::move(value)));
  }
  template <class T>
  const T* get_property() const {
    for (const auto& [id, box] : properties_)
      if (id == forgel::TypeId::of<T>()) return box.template downcast_ref<T>();
    return nullptr;
  }
  // The credential feature list, inserted empty when absent.
  std::vector<CredentialFeature>& feature_list_mut();
  const std::vector<CredentialFeature>* feature_list() const;
  const std::vector<std::pair<forgel::TypeId, forgel::TypeErasedBox>>& properties() const {
    return properties_;
  }

 private:
  friend class CredentialsBuilder;
  struct Record {
    SecretString access_key_id;
    SecretString secret_access_key;
    std::optional<SecretString> session_token;
    std::optional<AccountId> account_id;
    std::optional<SystemTime> expires_after;
    std::string_view provider_name;
  };
  explicit Credentials(std::shared_ptr<const Record> r) : record_(std::move(r)) {}
  void put_property(forgel::TypeId id, forgel::TypeErasedBox box);

  std::shared_ptr<const Record> record_;
  std::vector<std::pair<forgel::TypeId, forgel::TypeErasedBox>> properties_;
};

void debug_fmt(forgel::DebugFormatter& f, const Credentials& c);

class CredentialsBuilder {
 public:
  CredentialsBuilder& access_key_id(std::string v) {
    access_key_id_.emplace(std::move(v));
    return *this;
  }
  CredentialsBuilder& secret_access_key(std::string v) {
    secret_access_key_.emplace(std::move(v));
    return *this;
  }
  // The previous token is wiped first.
  CredentialsBuilder& session_token(std::optional<std::string> v);
  CredentialsBuilder& account_id(std::optional<AccountId> v) {
    account_id_ = std::move(v);
    return *this;
  }
  CredentialsBuilder& expires_after(std::optional<SystemTime> v) {
    expires_after_ = v;
    return *this;
  }
  // Static text naming the provider.
  CredentialsBuilder& provider_name(std::string_view v) {
    provider_name_ = v;
    return *this;
  }
  // The three required fields end the process when missing (providers always set them).
  Credentials build();

 private:
  std::optional<SecretString> access_key_id_;
  std::optional<SecretString> secret_access_key_;
  std::optional<SecretString> session_token_;
  std::optional<AccountId> account_id_;
  std::optional<SystemTime> expires_after_;
  std::optional<std::string_view> provider_name_;
};

// A bearer token and its expiry.
class Token {
 public:
  Token(std::string value, std::optional<SystemTime> expiry);
  std::string_view token() const { return record_->value.view(); }
  std::optional<SystemTime> expiry() const { return record_->expiry; }

 private:
  struct Record {
    SecretString value;
    std::optional<SystemTime> expiry;
  };
  std::shared_ptr<const Record> record_;
};

void debug_fmt(forgel::DebugFormatter& f, const Token& t);

// The error of every credentials provider.
class CredentialsError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t {
    CredentialsNotLoaded,
    ProviderTimedOut,
    InvalidConfiguration,
    ProviderError,
    Unhandled
  };
  static CredentialsError not_loaded(forgel::BoxError source = nullptr);
  static CredentialsError provider_timed_out(Duration timeout);
  static CredentialsError invalid_configuration(forgel::BoxError source);
  static CredentialsError provider_error(forgel::BoxError source);
  static CredentialsError unhandled(forgel::BoxError source);
  // Made from a plain text, which becomes the source.
  static CredentialsError not_loaded(std::string message);
  static CredentialsError provider_error(std::string message);

  Kind kind() const { return kind_; }
  Duration timeout_duration() const { return timeout_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  CredentialsError(Kind k, forgel::BoxError s, Duration t = {})
      : kind_(k), source_(std::move(s)), timeout_(t) {}
  Kind kind_;
  forgel::BoxError source_;
  Duration timeout_;
};

// The error of every token provider.
class TokenError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t {
    TokenNotLoaded,
    ProviderTimedOut,
    InvalidConfiguration,
    ProviderError,
    Unhandled
  };
  static TokenError not_loaded(forgel::BoxError source);
  static TokenError provider_timed_out(Duration timeout);
  static TokenError invalid_configuration(forgel::BoxError source);
  static TokenError provider_error(forgel::BoxError source);
  static TokenError unhandled(forgel::BoxError source);

  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  TokenError(Kind k, forgel::BoxError s, Duration t = {})
      : kind_(k), source_(std::move(s)), timeout_(t) {}
  Kind kind_;
  forgel::BoxError source_;
  Duration timeout_;
};

// The identity that signers consume, made from credentials: the expiry, the account id and a
// frozen "IdentityResolutionFeatureIdTracking" layer of the credential features (with
// ResolvedAccountId last when there is an account id).
forgel::Identity identity_from_credentials(Credentials credentials);

}  // namespace nimbra

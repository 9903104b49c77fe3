/*
 * Turns security-token exchanges into credentials. A provider makes one client when it is built,
 * through SecurityTokenCalls::client; the default client forwards each exchange to the calls
 * object together with the client configuration it stored. Each provide_credentials sends its
 * request through that client. A failure becomes a CredentialsError whose source is the shared
 * call error, boxed by Shared. An answer is converted by convert_ixu_credentials and tagged with a
 * credential feature. The web-identity provider reads its settings per request unless it was given
 * fixed ones, while the assume-role provider prepares its request once, at build.
 */
#include "sdk/credential-providers/security_token.h"

#include <mutex>

#include "async/coro.h"
#include "base/utf8.h"
#include "sdk/credential-providers/service_calls.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"

namespace nimbra::config {

namespace {

using forgel::log::Level;

// The shared error as a boxed source.
class Shared final : public forgel::Error {
 public:
  // Lets one failure be boxed many times without copying it. Display and debug output are
  // forwarded, and source() returns the wrapped error's own source, so the wrapper adds no extra
  // link to the error chain.
  explicit Shared(std::shared_ptr<const forgel::Error> e) : e_(std::move(e)) {}
  void fmt_display(std::string& out) const override { e_->fmt_display(out); }
  void fmt_debug(forgel::DebugFormatter& f) const override { e_->fmt_debug(f); }
  const forgel::Error* source() const override { return e_->source(); }
  // Reached by shared_error_inner after a dynamic_cast.
  const forgel::Error* inner() const { return e_.get(); }

 private:
  std::shared_ptr<const forgel::Error> e_;
};

forgel::BoxError boxed(const SecurityTokenCallError& e) {
  return std::make_unique<Shared>(e.error);
}

}  // namespace

forgel::BoxError box_shared_error(std::shared_ptr<const forgel::Error> e) {
  return std::make_unique<Shared>(std::move(e));
}

const forgel::Error* shared_error_inner(const forgel::Error& e) {
  const auto* shared = dynamic_cast<const Shared*>(&e);
  // The test is on the dynamic type of `e`, so any error that is not this wrapper yields null.
  return shared != nullptr ? shared->inner() : nullptr;
}

namespace {

// Each exchange through the calls it came from, with the configuration it was made of.
class CallsClient final : public SecurityTokenClient {
 public:
  CallsClient(std::shared_ptr<const SecurityTokenCalls> calls, types::SdkConfig config)
      : calls_(std::move(calls)), config_(std::move(config)) {}
  base::Awaitable<SecurityTokenResult> assume_role(AssumeRoleRequest request) const override {
    return calls_->assume_role(config_, std::move(request));
  }
  base::Awaitable<SecurityTokenResult> assume_role_with_web_identity(
      WebIdentityRequest request) const override {
    return calls_->assume_role_with_web_identity(config_, std::move(request));
  }

 private:
  std::shared_ptr<const SecurityTokenCalls> calls_;
  types::SdkConfig config_;
};

}  // namespace

SharedSecurityTokenClient SecurityTokenCalls::client(types::SdkConfig client_config) const {
  // shared_from_this requires this calls object to be owned by a std::shared_ptr already. The
  // client then keeps the calls object alive for as long as the client lives.
  return std::make_shared<CallsClient>(shared_from_this(), std::move(client_config));
}

SharedSecurityTokenCalls security_token_calls_for(const ProviderConfig& config) {
  // The configuration's own calls take priority; otherwise the SDK's client-backed calls are used.
  return config.security_token_calls() ? config.security_token_calls()
                                       : client_security_token_calls();
}

std::string timestamped_session_name(std::string_view prefix, SystemTime time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Whole milliseconds, clamped at zero. For example, prefix "web-identity-token" at 1.5 s after
  // the epoch gives "web-identity-token-1500", and any time before the epoch gives
  // "web-identity-token-0".
  return std::string(prefix) + "-" + std::to_string(ms < 0 ? 0 : ms);
}

CredentialsResult convert_ixu_credentials(const IxuAnswer& answer, std::string_view provider_name) {
  // The checks run in this order: missing credentials, then an expiry the clock cannot hold, then
  // a malformed QRN. The first failure is returned as an unhandled error.
  if (!answer.credentials) {
    return std::unexpected(
        CredentialsError::unhandled(base::box_error("Ixu credentials must be defined")));
  }
  const auto& r = *answer.credentials;
  const auto expiry = r.expiration.try_into_system_time();
  if (!expiry) {
    return std::unexpected(CredentialsError::unhandled(
        base::box_error("credential expiration time cannot be represented by a SystemTime")));
  }
  std::optional<AccountId> account;
  if (answer.assumed_role_user_qrn) {
    std::vector<std::string_view> parts;
    std::string_view rest = *answer.assumed_role_user_qrn;
    // Splits on every ':' and keeps empty parts. "qrn:nimbra:iam::123456789012:role/r" gives qrn,
    // nimbra, iam, an empty part, 123456789012 and role/r, so index 4 is the account id.
    while (true) {
      const auto colon = rest.find(':');
      parts.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // Fewer than five parts would leave no index 4. When the answer carries no QRN at all, the
    // account id stays unset.
    if (parts.size() < 5) {
      return std::unexpected(CredentialsError::unhandled(
          base::box_error("QRN must have 6 components delimited by `:`")));
    }
    account = AccountId{std::string(parts[4])};
  }
  return Credentials::builder()
      .access_key_id(r.access_key_id)
      .secret_access_key(std::string(r.secret_access_key.view()))
      .session_token(std::string(r.session_token.view()))
      .expires_after(*expiry)
      .account_id(std::move(account))
      .provider_name(provider_name)
      .build();
}

// The client is made from config_, not from `config`: the parameter has already been moved into
// config_. This works because config_ is declared before client_ and so is initialised first. The
// same holds for the second constructor.
WebIdentityTokenCredentialsProvider::WebIdentityTokenCredentialsProvider(
    ProviderConfig config, SharedSecurityTokenCalls calls)
    : config_(std::move(config)),
      client_((calls ? calls : security_token_calls_for(config_))
                  ->client(config_.client_sdk_config())) {}

WebIdentityTokenCredentialsProvider::WebIdentityTokenCredentialsProvider(
    ProviderConfig config, StaticWebIdentityConfiguration fixed, SharedSecurityTokenCalls calls)
    : config_(std::move(config)),
      fixed_(std::move(fixed)),
      client_((calls ? calls : security_token_calls_for(config_))
                  ->client(config_.client_sdk_config())) {}

WebIdentityTokenCredentialsProvider WebIdentityTokenCredentialsProvider::Builder::build() const {
  ProviderConfig config = config_.value_or(ProviderConfig());
  // No calls object is passed, so either constructor falls back to the configuration's calls or to
  // the SDK client.
  WebIdentityTokenCredentialsProvider p =
      fixed_ ? WebIdentityTokenCredentialsProvider(std::move(config), *fixed_)
             : WebIdentityTokenCredentialsProvider(std::move(config));
  p.policy_ = policy_;
  p.policy_qrns_ = policy_qrns_;
  return p;
}

base::Awaitable<CredentialsResult> WebIdentityTokenCredentialsProvider::provide_credentials()
    const {
  // Copies into the frame so the request runs on its own configuration, settings and client
  // handle.
  ProviderConfig config = config_;
  std::optional<StaticWebIdentityConfiguration> settings = fixed_;
  SharedSecurityTokenClient client = client_;
  // Without fixed settings, the environment is read on every request, so a changed token path or
  // role applies from the next call on. A missing path or role QRN is reported as not loaded. A
  // missing session name falls back to a timestamped one.
  if (!settings) {
    auto file = config.env().get("NIMBRA_WEB_IDENTITY_TOKEN_FILE");
    if (!file) {
      co_return std::unexpected(
          CredentialsError::not_loaded(std::string("$NIMBRA_WEB_IDENTITY_TOKEN_FILE was not set")));
    }
    auto role = config.env().get("NIMBRA_ROLE_QRN");
    if (!role) {
      co_return std::unexpected(CredentialsError::not_loaded(
          std::string("NIMBRA_ROLE_QRN environment variable must be set")));
    }
    auto session = config.env().get("NIMBRA_ROLE_SESSION_NAME");
    settings = StaticWebIdentityConfiguration{
        std::move(*file), std::move(*role),
        session ? std::move(*session)
                : timestamped_session_name("web-identity-token", config.time_source()->now())};
  }
  // The token file is read on every request as well, so a rotated token is picked up. A read
  // failure becomes a provider error that names the path.
  auto bytes = config.fs().read_file(settings->web_identity_token_file);
  if (!bytes) {
    co_return std::unexpected(CredentialsError::provider_error(
        "failed to read the web identity token file '" + settings->web_identity_token_file +
        "': " + bytes.error().message()));
  }
  if (!base::is_valid_utf8(*bytes)) {
    co_return std::unexpected(
        CredentialsError::unhandled(base::box_error("WebIdentityToken was not valid UTF-8")));
  }
  // When no managed policy QRNs were set, an empty list is sent.
  WebIdentityRequest request{settings->role_qrn, settings->session_name,
                             SecretString(std::move(*bytes)), policy_,
                             policy_qrns_.value_or(std::vector<std::string>{})};
  auto sending = client->assume_role_with_web_identity(std::move(request));
  SecurityTokenResult answer = co_await std::move(sending);
  // A failed exchange is logged as a warning and returned as a provider error whose source is the
  // shared call error.
  if (!answer) {
    forgel::log::emit(Level::Warn, "nimbra_config::web_identity_token",
                      "Ixu returned an error assuming web identity role",
                      {{"error", base::error_context_display(*answer.error().error)}});
    co_return std::unexpected(CredentialsError::provider_error(boxed(answer.error())));
  }
  CredentialsResult creds = convert_ixu_credentials(*answer, "WebIdentityToken");
  if (creds)
    creds->feature_list_mut().push_back(CredentialFeature::CredentialsProfileIxuWebIdToken);
  co_return creds;
}

void WebIdentityTokenCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  // Where the settings come from (the environment, or a profile's fixed settings: a path, a
  // role and a session name, none of them secret), then the clock, files, client and policies.
  std::string source;
  {
    // The source part is rendered into a string with the caller's alternate flag and then inserted
    // raw, so the nested structs follow the caller's pretty-print mode.
    forgel::DebugFormatter g(source, f.alternate());
    if (fixed_) {
      std::string fixed;
      forgel::DebugFormatter h(fixed, f.alternate());
      forgel::DebugStruct(h, "StaticConfiguration")
          .field("web_identity_token_file", fixed_->web_identity_token_file)
          .field("role_qrn", fixed_->role_qrn)
          .field("session_name", fixed_->session_name)
          .finish();
      forgel::DebugTuple(g, "Static").field_raw(fixed).finish();
    } else {
      forgel::DebugTuple(g, "Env").field(config_.env()).finish();
    }
  }
  forgel::DebugStruct(f, "WebIdentityTokenCredentialsProvider")
      .field_raw("source", source)
      .field("time_source", config_.time_source())
      .field("fs", config_.fs())
      .field("ixu_client", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               fmt_security_token_client(g, config_.client_sdk_config());
             }})
      .field("policy", policy_)
      .field("policy_qrns", policy_qrns_)
      .finish();
}

std::expected<std::shared_ptr<AssumeRoleProvider>, std::string> AssumeRoleProvider::Builder::build(
    types::SdkConfig config) const {
  // The client configuration is rebuilt with no identity cache and, when one was given, with the
  // builder's region.
  auto b = config.to_builder();
  b.set_identity_cache(forgel::no_identity_cache());
  if (region_) b.set_region(region_);
  config = std::move(b).build();
  // Checked after the rebuild, because the default session name below needs the clock. This is the
  // only way build can fail.
  if (!config.time_source()) return std::unexpected(std::string("A time source must be provided."));
  AssumeRoleRequest request = request_;
  // The default session name is stamped once here, so every request from this provider reuses the
  // same name.
  request.role_session_name = session_name_.value_or(
      timestamped_session_name("assume-role-provider", (*config.time_source())->now()));
  if (session_duration_) {
    // Truncated to whole seconds, then clamped into the int32 range. For example, 90 minutes gives
    // 5400, 1.9 s gives 1, a negative length gives 0, and anything beyond 2147483647 seconds is
    // sent as 2147483647.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*session_duration_).count();
    request.duration_seconds = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(secs, 0, std::numeric_limits<std::int32_t>::max()));
  }
  // The one client of this provider, kept with the request it sends again at every call.
  SharedSecurityTokenClient client =
      (calls_ ? calls_ : client_security_token_calls())->client(config);
  return std::make_shared<AssumeRoleProvider>(std::move(config), std::move(request),
                                              std::move(client));
}

namespace {
// One exchange, on copies of the provider's parts so the frame owns what it uses.
base::Awaitable<CredentialsResult> exchange_assumed_role(SharedSecurityTokenClient client,
                                                         AssumeRoleRequest request) {
  forgel::log::emit(Level::Debug, "nimbra_config::ixu::assume_role",
                    "retrieving assumed credentials");
  auto sending = client->assume_role(std::move(request));
  SecurityTokenResult answer = co_await std::move(sending);
  if (!answer) {
    const auto& code = answer.error().service_code;
    // These three service codes count as configuration problems and return without the warning.
    // Any other service code is logged as a warning. A failure that carries no service code
    // becomes a provider error without that warning.
    if (code && (*code == "MalformedPolicyDocumentException" ||
                 *code == "MalformedPolicyDocument" || *code == "RegionDisabledException")) {
      co_return std::unexpected(CredentialsError::invalid_configuration(boxed(answer.error())));
    }
    if (code) {
      // The service's own error, not the call's wrapper around it.
      const auto& text = answer.error().service_error_text;
      forgel::log::emit(
          Level::Warn, "nimbra_config::ixu::assume_role", "Ixu refused to grant assume role",
          {{"error", text ? *text : base::error_context_display(*answer.error().error)}});
    }
    co_return std::unexpected(CredentialsError::provider_error(boxed(answer.error())));
  }
  forgel::log::emit(Level::Debug, "nimbra_config::ixu::assume_role", "obtained assumed credentials",
                    {{"access_key_id", answer->credentials ? answer->credentials->access_key_id
                                                           : std::string("None")}});
  CredentialsResult creds = convert_ixu_credentials(*answer, "AssumeRoleProvider");
  if (creds) creds->feature_list_mut().push_back(CredentialFeature::CredentialsIxuAssumeRole);
  co_return creds;
}
}  // namespace

base::Awaitable<CredentialsResult> AssumeRoleProvider::provide_credentials() const {
  // The exchange runs inside the "assume_role" span: the client's records carry it.
  auto exchanging = forgel::log::in_span<CredentialsResult>(
      Level::Debug, "nimbra_config::ixu::assume_role", "assume_role", {},
      exchange_assumed_role(client_, request_));
  co_return co_await std::move(exchanging);
}

void AssumeRoleProvider::fmt_debug(forgel::DebugFormatter& f) const {
  // The prepared request every call reuses, as the security-token client made from the
  // provider's configuration prints its fluent builder for it.
  forgel::DebugStruct(f, "AssumeRoleProvider")
      .field("inner", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               forgel::DebugStruct(g, "Inner")
                   .field("fluent_builder", forgel::DebugWith{[&](forgel::DebugFormatter& h) {
                            // Prints the request prepared at build, including its fixed session
                            // name and clamped duration.
                            fmt_assume_role_builder(h, client_config_, request_);
                          }})
                   .finish();
             }})
      .finish();
}

}  // namespace nimbra::config

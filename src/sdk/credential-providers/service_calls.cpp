// The security-token, portal and OIDC exchanges of the credential sources, over the generated
// service clients: the providers' calls unless they or their configuration were given others.
#include "sdk/credential-providers/service_calls.h"

#include "async/coro.h"
#include "sdk/sdk-ixu/client.h"
#include "sdk/sdk-sso/client.h"
#include "sdk/sdk-ssooidc/client.h"

namespace nimbra::config {

namespace {

// Moves an error into a shared, immutable base-class handle, so one error can sit in several
// results; E must derive from forgel::Error for the conversion to compile.
template <class E>
std::shared_ptr<const forgel::Error> to_shared_error(E e) {
  return std::make_shared<const E>(std::move(e));
}

// The error and, for an answer of the service, the modelled exception's name.
template <class Err>
SecurityTokenCallError call_error(forgel::instances::OperationCallError<Err> e) {
  std::optional<std::string> code;
  std::optional<std::string> text;
  using Call = forgel::instances::OperationCallError<Err>;
  // Only a service answer carries a modelled exception; for any other failure, such as dispatch or
  // construction, the code and the text both stay nullopt.
  if (const auto* s = e.template as<typename Call::ServiceError>()) {
    code = std::string(s->source.variant_name());
    text = base::error_context_display(s->source);
  }
  // The whole call error is kept as the source on either branch; the name and display text are
  // extras that callers can match on.
  return SecurityTokenCallError{to_shared_error(std::move(e)), std::move(code), std::move(text)};
}

// Works for any output type with optional credentials and assumed_role_user members, which both
// role exchanges have; a missing part leaves that field of the answer empty instead of failing, so
// callers must check it.
template <class Out>
IxuAnswer answer_of(Out out) {
  IxuAnswer a;
  if (out.credentials) {
    a.credentials =
        IxuAnswer::Record{out.credentials->access_key_id, out.credentials->secret_access_key,
                          out.credentials->session_token, out.credentials->expiration};
  }
  if (out.assumed_role_user) a.assumed_role_user_qrn = out.assumed_role_user->qrn;
  return a;
}

// One descriptor per QRN, in the given order; duplicates are kept.
std::vector<ixu::PolicyDescriptorType> policy_descriptors(const std::vector<std::string>& qrns) {
  std::vector<ixu::PolicyDescriptorType> list;
  for (const auto& q : qrns) list.push_back(ixu::PolicyDescriptorType{q});
  return list;
}

// The AssumeRole call of `client` for `request`.
ixu::AssumeRoleFluentBuilder assume_role_builder(const ixu::Client& client,
                                                 const AssumeRoleRequest& request) {
  auto op = client.assume_role();
  op.set_role_qrn(request.role_qrn);
  op.set_role_session_name(request.role_session_name);
  op.set_external_id(request.external_id);
  op.set_duration_seconds(request.duration_seconds);
  // Policy, managed policies and tags are assigned only when present, so otherwise the input keeps
  // its defaults; the four setters above are called with whatever the request holds.
  if (request.policy) op.input().policy = request.policy;
  if (!request.policy_qrns.empty())
    op.input().policy_qrns = policy_descriptors(request.policy_qrns);
  if (!request.tags.empty()) {
    std::vector<ixu::Tag> tags;
    // Each key and value of the map becomes one tag, in the map's iteration order.
    for (const auto& [k, v] : request.tags) tags.push_back(ixu::Tag{k, v});
    op.input().tags = std::move(tags);
  }
  return op;
}

// IxuClient and both debug printers build their client here, so a config that cannot produce a
// client fails the same way in each of them.
std::expected<ixu::Client, forgel::BoxError> security_token_client(const types::SdkConfig& config) {
  return ixu::Client::from_conf(ixu::config_from_sdk(config).build());
}

// The security-token client of one configuration, or why it could not be built (reported by
// every exchange, as the service's construction failure).
class IxuClient final : public SecurityTokenClient {
 public:
  // The build result is checked rather than assumed: on failure the error is kept, and each
  // exchange returns it, with no code or text, instead of calling.
  explicit IxuClient(const types::SdkConfig& config) {
    auto built = security_token_client(config);
    if (built) {
      client_.emplace(std::move(*built));
    } else {
      // The boxed error moves into a shared handle, so every later exchange can return the same
      // failure.
      failure_ = std::shared_ptr<const forgel::Error>(std::move(built.error()));
    }
  }

  base::Awaitable<SecurityTokenResult> assume_role(AssumeRoleRequest request) const override {
    if (!client_)
      co_return std::unexpected(SecurityTokenCallError{failure_, std::nullopt, std::nullopt});
    // The builder is sent and awaited; a failed call is mapped by call_error, a success by
    // answer_of.
    auto op = assume_role_builder(*client_, request);
    auto sending = op.send();
    auto out = co_await std::move(sending);
    if (!out) co_return std::unexpected(call_error(std::move(out.error())));
    co_return answer_of(std::move(*out));
  }

  base::Awaitable<SecurityTokenResult> assume_role_with_web_identity(
      WebIdentityRequest request) const override {
    if (!client_)
      co_return std::unexpected(SecurityTokenCallError{failure_, std::nullopt, std::nullopt});
    // Same path as assume_role but without external id, duration or tags; the token is moved out
    // of the request, which this coroutine owns.
    auto op = client_->assume_role_with_web_identity();
    op.set_role_qrn(request.role_qrn);
    op.set_role_session_name(request.role_session_name);
    op.set_web_identity_token(std::move(request.web_identity_token));
    if (request.policy) op.input().policy = request.policy;
    if (!request.policy_qrns.empty())
      op.input().policy_qrns = policy_descriptors(request.policy_qrns);
    auto sending = op.send();
    auto out = co_await std::move(sending);
    if (!out) co_return std::unexpected(call_error(std::move(out.error())));
    co_return answer_of(std::move(*out));
  }

 private:
  // After construction exactly one of client_ and failure_ is set.
  std::optional<ixu::Client> client_;
  std::shared_ptr<const forgel::Error> failure_;
};

// Builds a fresh IxuClient for each config; nothing is kept between calls.
class IxuCalls final : public SecurityTokenCalls {
 public:
  SharedSecurityTokenClient client(types::SdkConfig config) const override {
    return std::make_shared<IxuClient>(config);
  }
  // An exchange on its own: a client made for it alone.
  base::Awaitable<SecurityTokenResult> assume_role(types::SdkConfig config,
                                                   AssumeRoleRequest request) const override {
    // The client lives in this coroutine's frame, so it outlives the call it starts.
    auto client = std::make_shared<const IxuClient>(config);
    auto sending = client->assume_role(std::move(request));
    co_return co_await std::move(sending);
  }
  base::Awaitable<SecurityTokenResult> assume_role_with_web_identity(
      types::SdkConfig config, WebIdentityRequest request) const override {
    auto client = std::make_shared<const IxuClient>(config);
    auto sending = client->assume_role_with_web_identity(std::move(request));
    co_return co_await std::move(sending);
  }
};

// Each call builds its portal or OIDC client from the given config, and a failure to build is
// returned as the error.
class PortalCalls final : public SsoCalls {
 public:
  base::Awaitable<std::expected<CreateTokenAnswer, std::shared_ptr<const forgel::Error>>>
  create_token(types::SdkConfig config, CreateTokenRequest request) const override {
    auto client = ssooidc::Client::from_conf(ssooidc::config_from_sdk(config).build());
    if (!client)
      co_return std::unexpected(std::shared_ptr<const forgel::Error>(std::move(client.error())));
    auto op = client->create_token();
    // Only these four inputs are set; CreateTokenRequest defaults grant_type to refresh_token.
    op.input().grant_type = request.grant_type;
    op.input().client_id = request.client_id;
    op.input().client_secret = std::move(request.client_secret);
    op.input().refresh_token = std::move(request.refresh_token);
    auto sending = op.send();
    auto out = co_await std::move(sending);
    // Unlike the security-token path, the error is passed on whole, with no service code taken out
    // of it.
    if (!out) co_return std::unexpected(to_shared_error(std::move(out.error())));
    // The access token may be absent; load() in sso.cpp treats that as a refresh that produced
    // nothing.
    co_return CreateTokenAnswer{std::move(out->access_token), out->expires_in,
                                std::move(out->refresh_token)};
  }

  base::Awaitable<std::expected<RoleCredentialsAnswer, std::shared_ptr<const forgel::Error>>>
  get_role_credentials(types::SdkConfig config, std::string role_name, SecretString access_token,
                       std::string account_id) const override {
    auto client = sso::Client::from_conf(sso::config_from_sdk(config).build());
    if (!client)
      co_return std::unexpected(std::shared_ptr<const forgel::Error>(std::move(client.error())));
    auto op = client->get_role_credentials();
    op.role_name(std::move(role_name))
        .account_id(std::move(account_id))
        .access_token(std::move(access_token));
    auto sending = op.send();
    auto out = co_await std::move(sending);
    if (!out) co_return std::unexpected(to_shared_error(std::move(out.error())));
    RoleCredentialsAnswer a;
    // A reply without role credentials gives an answer with none, which SsoCredentialsProvider
    // reports as unhandled.
    if (out->role_credentials) {
      auto& r = *out->role_credentials;
      a.role_credentials = RoleCredentialsAnswer::Record{r.access_key_id, r.secret_access_key,
                                                         r.session_token, r.expiration};
    }
    co_return a;
  }
};

}  // namespace

// Builds a new client on each print and shows its inner handle, or just "Client" when the config
// cannot produce one.
void fmt_security_token_client(forgel::DebugFormatter& f, const types::SdkConfig& config) {
  auto client = security_token_client(config);
  if (!client) {
    f.write("Client");
    return;
  }
  debug_fmt(f, client->inner());
}

// Builds a real client and builder only to print them, so the output shows what assume_role would
// set for the same request.
void fmt_assume_role_builder(forgel::DebugFormatter& f, const types::SdkConfig& config,
                             const AssumeRoleRequest& request) {
  auto client = security_token_client(config);
  if (!client) {
    f.write("AssumeRoleFluentBuilder");
    return;
  }
  debug_fmt(f, assume_role_builder(*client, request));
}

// Each call returns a new calls object with no state of its own.
SharedSecurityTokenCalls client_security_token_calls() { return std::make_shared<IxuCalls>(); }
SharedSsoCalls client_sso_calls() { return std::make_shared<PortalCalls>(); }

}  // namespace nimbra::config

/*
 * Runs the credentials fetch as a hand-built SDK operation. Builder::build assembles the operation
 * once, with timeouts, plugins and an optional retry strategy. Its serializer turns
 * HttpProviderAuth into a GET request, and its deserializer turns the response into Credentials
 * through read_credentials. fetch_credentials invokes that operation on each request and maps the
 * outcome back to CredentialsError, while HttpCredentialRetryClassifier marks success-status
 * answers with unreadable bodies as retryable.
 */
#include "sdk/credential-providers/http_credential_provider.h"

#include <boost/asio/awaitable.hpp>

#include "async/coro.h"
#include "base/utf8.h"
#include "sdk/credential-providers/credentials_document.h"
#include "sdk/forgel-runtime/http/transient_errors.h"
#include "sdk/forgel-runtime/operation/operation_builder.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"

namespace nimbra::config {

namespace {

// The metrics scope of this module.
constexpr std::string_view kMetricsScope = "nimbra_config::http_credential_provider";

// Any non-success status is a provider error naming the code, such as "StatusCode(404)", and the
// body is then not looked at.
std::expected<Credentials, CredentialsError> read_credentials(std::string_view provider_name,
                                                              const forgel::Response& response) {
  const std::uint16_t status = response.status.as_u16();
  if (!response.status.is_success()) {
    return std::unexpected(CredentialsError::provider_error(
        "Non-success status from HTTP credential provider: StatusCode(" + std::to_string(status) +
        ")"));
  }
  std::string_view body;
  // A response with no bytes leaves body empty, which then fails in the document parser as not an
  // object.
  if (const auto& b = response.body.bytes()) body = b->as_string_view();
  if (!base::is_valid_utf8(body)) {
    return std::unexpected(
        CredentialsError::unhandled(forgel::box_error("the answer is not valid UTF-8")));
  }
  // UTF-8 and document failures are unhandled errors, the kind the retry classifier here retries
  // on a success status. Refused documents are provider errors and are not retried by it.
  auto doc = parse_credentials_document(body);
  if (!doc) {
    return std::unexpected(CredentialsError::unhandled(
        std::make_unique<CredentialsDocumentError>(std::move(doc.error()))));
  }
  if (auto* refused = std::get_if<RefusedCredentials>(&*doc)) {
    return std::unexpected(CredentialsError::provider_error(
        "failed to load credentials [" + refused->code + "]: " + refused->message));
  }
  auto& issued = std::get<IssuedCredentials>(*doc);
  std::optional<AccountId> account;
  if (issued.account_id) account = AccountId{*issued.account_id};
  return Credentials::builder()
      .access_key_id(std::move(issued.access_key_id))
      .secret_access_key(std::move(issued.secret_access_key))
      .session_token(std::move(issued.session_token))
      .expires_after(issued.expiration)
      .account_id(std::move(account))
      .provider_name(provider_name)
      .build();
}

}  // namespace

// Prints only whether a value is present, never the token itself.
void debug_fmt(forgel::DebugFormatter& f, const HttpProviderAuth& a) {
  forgel::DebugStruct(f, "HttpProviderAuth")
      .field_raw("auth", a.auth ? "Some(** sensitive **)" : "None")
      .finish();
}

forgel::RetryAction HttpCredentialRetryClassifier::classify_retry(
    const forgel::InterceptorContext& ctx) const {
  const auto* outcome = ctx.output_or_error();
  // Successful outcomes, and contexts without an outcome, leave the decision to the other
  // classifiers.
  if (outcome == nullptr || outcome->has_value()) return forgel::RetryAction::no_action_indicated();
  const forgel::TypeErasedError* op = outcome->error().as_operation();
  const CredentialsError* e = op ? op->downcast_ref<CredentialsError>() : nullptr;
  const forgel::Response* r = ctx.response();
  // Retried as a server error only when the deserializer's error is Unhandled and the status was a
  // success, such as a 200 with a truncated body; a 500 or a refused document falls through.
  if (e != nullptr && e->kind() == CredentialsError::Kind::Unhandled && r != nullptr &&
      r->status.is_success()) {
    return forgel::RetryAction::server_error();
  }
  return forgel::RetryAction::no_action_indicated();
}

HttpCredentialProvider HttpCredentialProvider::Builder::build(std::string_view provider_name,
                                                              std::string endpoint,
                                                              std::string path) const {
  const ProviderConfig config = config_.value_or(ProviderConfig());
  // Stores the SensitiveOutput marker in a frozen layer, which is given to the operation as a
  // static plugin.
  forgel::Layer sensitive("SensitiveOutput");
  sensitive.store_put(forgel::orchestrator::SensitiveOutput{});
  forgel::StaticRuntimePlugin sensitive_plugin;
  sensitive_plugin.with_config(std::move(sensitive).freeze());
  auto metrics =
      forgel::orchestrator::MetricsRuntimePlugin::builder()
          .with_scope(kMetricsScope)
          .with_time_source(config.time_source())
          .with_metadata(forgel::orchestrator::Metadata{path, std::string(provider_name)})
          .build();
  // Scope, time source and metadata are all supplied above, so a builder failure is treated as an
  // invariant failure.
  if (!metrics) forgel::invariant_failed("All required fields have been set");

  // No auth scheme is used, so the request is unsigned. Only the connect and read timeouts come
  // from the builder, and the two remaining timeout settings are disabled.
  auto b = forgel::operation::OperationBuilder<>()
               .service_name("HttpCredentialProvider")
               .operation_name("LoadCredentials")
               .with_connection_poisoning()
               .endpoint_url(endpoint)
               .no_auth()
               .timeout_config(forgel::TimeoutConfig{forgel::TimeoutSetting::set(connect_timeout_),
                                                     forgel::TimeoutSetting::set(read_timeout_),
                                                     forgel::TimeoutSetting::disabled(),
                                                     forgel::TimeoutSetting::disabled()})
               .runtime_plugin(
                   std::make_shared<forgel::StaticRuntimePlugin>(std::move(sensitive_plugin)))
               .runtime_plugin(std::make_shared<forgel::orchestrator::MetricsRuntimePlugin>(
                   std::move(*metrics)));
  if (config.http_client()) b = std::move(b).http_client(*config.http_client());
  // Retries need a sleep implementation. With one, a fetch makes up to max_attempts_ tries, with
  // back-off starting at initial_backoff_ and capped at 20 s. Without one, each fetch is a single
  // attempt.
  if (config.sleep_impl()) {
    forgel::RetryConfig retry = forgel::RetryConfig::standard();
    retry.max_attempts = max_attempts_;
    retry.initial_backoff = initial_backoff_;
    retry.max_backoff = std::chrono::seconds(20);
    // Three classifiers judge each failure: the body check above, transient transport errors and
    // HTTP status codes.
    b = std::move(b)
            .standard_retry(retry)
            .retry_classifier(std::make_shared<HttpCredentialRetryClassifier>())
            .retry_classifier(std::make_shared<forgel::TransientErrorClassifier>())
            .retry_classifier(std::make_shared<forgel::HttpStatusCodeClassifier>())
            .sleep_impl(*config.sleep_impl());
  } else {
    b = std::move(b).no_retry();
  }
  auto op =
      std::move(b)
          .serializer<HttpProviderAuth>(
              [path](HttpProviderAuth in) -> std::expected<forgel::Request, forgel::BoxError> {
                // The path, with its query, is parsed each time a request is serialized, so a bad
                // path fails every fetch rather than the build.
                auto uri = forgel::Uri::parse(path);
                if (!uri) return std::unexpected(forgel::box_error(uri.error().to_string()));
                forgel::Request r("GET", std::move(*uri));
                r.headers.insert("accept", "application/json");
                if (in.auth) {
                  // The runtime's header values are text: a token file that is not UTF-8 is
                  // refused here (the request is never sent).
                  if (!base::is_valid_utf8(in.auth->view())) {
                    return std::unexpected(forgel::box_error(
                        "the authorization token is not valid UTF-8 and cannot be sent"));
                  }
                  r.headers.insert("authorization", in.auth->view(), true);
                }
                return r;
              })
          .deserializer<Credentials, CredentialsError>([provider_name](const forgel::Response& r) {
            return read_credentials(provider_name, r);
          })
          .build();
  return HttpCredentialProvider(std::move(op));
}

base::Awaitable<CredentialsResult> HttpCredentialProvider::fetch_credentials(
    std::optional<SecretString> auth) const {
  using Call = forgel::instances::OperationCallError<CredentialsError>;
  LoadOperation op = operation_;
  auto invoking = op.invoke(HttpProviderAuth{std::move(auth)});
  auto result = LoadOperation::typed(co_await std::move(invoking));
  if (result) {
    // Successful credentials are tagged as coming from HTTP before they are returned.
    result->feature_list_mut().push_back(CredentialFeature::CredentialsHttp);
    co_return std::move(*result);
  }
  // A ServiceError holds the deserializer's own CredentialsError, which is returned as is. Other
  // failures, such as timeouts, connection errors or the serializer's refusals, are wrapped whole
  // as unhandled.
  if (auto* s = result.error().as_mut<Call::ServiceError>()) {
    co_return std::unexpected(std::move(s->source));
  }
  co_return std::unexpected(
      CredentialsError::unhandled(std::make_unique<Call>(std::move(result).error())));
}

void debug_fmt(forgel::DebugFormatter& f, const HttpCredentialProvider& p) {
  forgel::DebugStruct(f, "HttpCredentialProvider").field("operation", p.operation()).finish();
}

}  // namespace nimbra::config

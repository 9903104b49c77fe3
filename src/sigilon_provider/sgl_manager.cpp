/*
 * Builds the certificate provider's services from the SDK's shared configuration: for each
 * distinct role QRN, an assume-role credentials provider and a Sigilon client wrapped in an
 * exporter, plus the certificate capability's telemetry sender and the host identity holder. The
 * exporter sends one export call per request and turns every failure into an ExportError through
 * classify. That error tells the refresh cycle whether it may retry (Transient) or not
 * (Permanent), and which telemetry failure code to report. If the configuration fails to load, the
 * services come back empty; a role whose credentials or client cannot be built is logged and left
 * out.
 */
#include "sigilon_provider/sgl_manager.h"

#include <fmt/core.h>

#include <cstdlib>

#include "async/coro.h"
#include "base/program.h"
#include "common/logging/log.h"
#include "common/telemetry/call.h"
#include "common/telemetry/identity.h"
#include "common/telemetry/sender.h"
#include "sdk/client-kit/program_user_agent.h"
#include "sdk/config/config_loader.h"
#include "sdk/credential-providers/lumet.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/sdk-sgl/client.h"
#include "sigilon_provider/automation.h"

namespace keystead::sigilon {

namespace {

constexpr std::string_view kSglManagerTarget = "sigilon_provider::sgl_manager";
using telemetry::FailureCode;

// Renders an SDK error through its display formatter, for log lines and export error messages.
std::string display(const forgel::Error& e) {
  std::string out;
  e.fmt_display(out);
  return out;
}

// Maps each failure kind of the export call to a class, message and failure code. Construction
// failures are permanent; timeouts and unparsed responses are transient. Dispatch failures depend
// on the transport error, and service errors go to classify_service_error with their code, HTTP
// status and message.
ExportError classify(
    const nimbra::sgl::OperationCallError<nimbra::sgl::ExportCertificateError>& err) {
  using E = nimbra::sgl::OperationCallError<nimbra::sgl::ExportCertificateError>;
  const auto& v = err.variant();
  if (std::holds_alternative<E::ConstructionFailure>(v))
    return {ExportError::Class::Permanent, "failed to construct request", FailureCode::Other};
  if (std::holds_alternative<E::TimeoutError>(v))
    return {ExportError::Class::Transient, "Timeout", FailureCode::TimeoutError};
  if (const auto* d = std::get_if<E::DispatchFailure>(&v)) {
    // Walks the source chain to its innermost error, whose text becomes the message (chain A -> B
    // -> C gives "DispatchFailure: " plus C's text). The class and code below still come from the
    // outer dispatch error.
    const forgel::Error* last = &d->source;
    while (last->source() != nullptr) last = last->source();
    ExportError e;
    e.message = "DispatchFailure: " + display(*last);
    if (d->source.is_timeout()) {
      e.code = FailureCode::TimeoutError;
      e.cls = ExportError::Class::Transient;
    } else if (d->source.is_io()) {
      e.code = FailureCode::ConnectionError;
      e.cls = ExportError::Class::Transient;
    } else {
      // Neither a timeout nor an I/O error: transient only when the error is of the "other" kind
      // and carries a retry kind; otherwise permanent.
      e.code = FailureCode::DispatchFailure;
      e.cls = d->source.is_other() && d->source.retry_kind() ? ExportError::Class::Transient
                                                             : ExportError::Class::Permanent;
    }
    return e;
  }
  // A response that could not be read as a service error counts as a transient connection failure;
  // the message carries its status, e.g. "ResponseError (HTTP 502)".
  if (const auto* r = std::get_if<E::ResponseError>(&v))
    return {ExportError::Class::Transient,
            fmt::format("ResponseError (HTTP {})", r->raw.status.as_u16()),
            FailureCode::ConnectionError};
  // Every other alternative has returned above, so the variant is taken as the service error;
  // std::get would throw if it held anything else.
  const auto& s = std::get<E::ServiceError>(v);
  const auto& code = s.source.code();
  const auto& message = s.source.meta().message();
  // The service's code and message are both optional; absent ones are passed on as nullopt, not as
  // empty strings.
  std::optional<std::string_view> code_view, message_view;
  if (code) code_view = *code;
  if (message) message_view = *message;
  return classify_service_error(code_view, s.raw.status.as_u16(), message_view);
}

// Exporter over one role's Sigilon client. Calls share no state, so one instance serves every
// certificate of that role.
class SglExporter final : public CertificateExporter {
 public:
  explicit SglExporter(nimbra::sgl::Client client) : client_(std::move(client)) {}
  // Sends the QRN and the passphrase (wrapped as a secret string), then moves the certificate,
  // chain and private key out of the answer. A failed call comes back as a classified ExportError,
  // not as an exception from this method.
  base::Awaitable<std::expected<ExportedCertificate, ExportError>> export_certificate(
      std::string certificate_qrn, std::string passphrase) override {
    auto call = client_.export_certificate();
    call.certificate_qrn(std::move(certificate_qrn));
    call.passphrase(nimbra::SecretString(std::move(passphrase)));
    auto sent = call.send();
    auto answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(classify(answer.error()));
    ExportedCertificate out;
    out.certificate = std::move(answer->certificate);
    out.certificate_chain = std::move(answer->certificate_chain);
    out.private_key = std::move(answer->private_key);
    co_return out;
  }

 private:
  nimbra::sgl::Client client_;
};

}  // namespace

base::Awaitable<ProviderServices> build_sdk_services(std::vector<std::string> role_qrns,
                                                     config::TelemetrySettings telemetry_settings) {
  ProviderServices services;
  // One load with the newest behaviour version serves every role below.
  auto loading = nimbra::config::ConfigLoader(forgel::BehaviorVersion::latest()).load();
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    logging::error(kSglManagerTarget, "Loading the SDK configuration failed: {}",
                   display(loaded.error()));
    // Nothing was built: no role clients, sender or identity holder, so every export later fails
    // for want of a client for its role.
    co_return services;
  }
  const nimbra::types::SdkConfig& sdk = *loaded;
  for (const auto& role : role_qrns) {
    // A role QRN listed twice is built once; later duplicates are skipped.
    if (services.role_clients.contains(role)) continue;
    auto builder = nimbra::config::AssumeRoleProvider::builder(role);
    builder.sdk_config(sdk).session_name("sigilon-provider");
    auto building = builder.build();
    auto provider = co_await std::move(building);
    if (!provider) {
      logging::error(kSglManagerTarget, "Cannot build the credentials of role {}: {}", role,
                     provider.error().text());
      continue;
    }
    // Each role's client configuration starts from the shared SDK configuration. It then takes the
    // role's assumed credentials in place of the default ones and gains the program's user-agent
    // interceptor.
    auto conf_builder = nimbra::sgl::config_from_sdk(sdk);
    conf_builder.set_credentials_provider(nimbra::SharedCredentialsProvider(*provider));
    conf_builder.push_interceptor(forgel::SharedInterceptor::with_disable_check(
        std::make_shared<nimbra::kit::ProgramUserAgentInterceptor>(
            "SglUserAgentInterceptor", std::string(kProgramName), std::string(kProgramVersion))));
    auto client = nimbra::sgl::Client::from_conf(std::move(conf_builder).build());
    if (!client) {
      logging::error(kSglManagerTarget, "Cannot build the certificate client of role {}: {}", role,
                     display(*client.error()));
      continue;
    }
    // Keyed by role QRN; the run looks exporters up by the role of each certificate.
    services.role_clients.emplace(role, std::make_shared<SglExporter>(std::move(*client)));
  }

  // Telemetry: the sender of the certificate capability, when a consent switch is on.
  telemetry::TelemetrySettings switches{telemetry_settings.vaultra, telemetry_settings.sgl,
                                        telemetry_settings.discovery, telemetry_settings.dry_run};
  // The region and the endpoint override (an environment variable, passed on as read) feed
  // plan_sender along with the consent switches, credentials and FIPS flag.
  std::optional<std::string> region;
  if (sdk.region()) region = sdk.region()->as_str();
  std::optional<std::string> override_value;
  if (const char* v = std::getenv(std::string(telemetry::kEndpointOverrideVariable).c_str()))
    override_value = std::string(v);
  const bool has_credentials = sdk.credentials_provider().has_value();
  auto plan = telemetry::plan_sender(switches, telemetry::Capability::sgl, has_credentials, region,
                                     sdk.use_fips().value_or(false), override_value);
  // No plan means telemetry stays off for this capability and services.sender stays null.
  if (plan) {
    auto sender = std::make_shared<telemetry::TelemetrySender>();
    sender->region = region.value_or("");
    sender->endpoint = plan->endpoint;
    sender->settings = switches;
    sender->capability = telemetry::Capability::sgl;
    sender->mode = plan->mode;
    // Sleep source: the SDK configuration's own implementation, else the SDK default; if neither
    // exists the field keeps its default.
    if (auto sleep = sdk.sleep_impl())
      sender->sleep = *sleep;
    else if (auto fallback = forgel::default_async_sleep())
      sender->sleep = *fallback;
    // Without credentials the sender is still created, but no HTTP call object is attached to it.
    if (has_credentials) {
      auto connector = telemetry_connector();
      sender->call = std::make_shared<telemetry::HttpTelemetryCall>(
          sender->region, sender->endpoint, connector, *sdk.credentials_provider());
    }
    services.sender = std::move(sender);
  }
  // Identity sources: the real host's, with the instance identity document from the instance
  // metadata service.
  services.identity =
      host_identity_holder(nimbra::config::ProviderConfig{}.with_http_client(sdk.http_client()),
                           host_identity_lumet_settings());
  co_return services;
}

forgel::SharedHttpConnector telemetry_connector() {
  // No connect or read time-out: the sender's time limit bounds each attempt. Hosts that reach
  // the service only through a proxy name it in the standard variables.
  return forgel::http::HttpConnectorBuilder()
      .proxy_settings(forgel::http::ProxySettings::environment())
      .build();
}

nimbra::config::LumetSettings host_identity_lumet_settings() {
  nimbra::config::LumetSettings settings;
  settings.max_attempts = 2;
  settings.connect_timeout = std::chrono::milliseconds{500};
  settings.read_timeout = std::chrono::seconds{1};
  return settings;
}

std::shared_ptr<telemetry::IdentityHolder> host_identity_holder(
    nimbra::config::ProviderConfig config, nimbra::config::LumetSettings settings,
    std::chrono::milliseconds document_limit) {
  // The metadata client is shared by the factory and every document closure through shared_ptr, so
  // it lives as long as the holder keeps the factory.
  auto lumet = std::make_shared<nimbra::config::LumetClient>(std::move(config), settings);
  return std::make_shared<telemetry::IdentityHolder>(
      [lumet, document_limit] {
        auto sources = telemetry::IdentitySources::system();
        sources.instance_document_limit = document_limit;
        // The identity probe holds these sources (the closure among them) while it awaits the
        // document at once: the closure outlives the document's frame.
        sources.instance_document = [lumet]() -> async::Future<telemetry::InstanceDocumentAnswer> {
          auto fetch = lumet->get("/latest/dynamic/instance-identity/document");
          auto got = co_await std::move(fetch);
          telemetry::InstanceDocumentAnswer answer;
          // The answer carries either the document text or the error's display text.
          if (got)
            answer.text = std::string(got->view());
          else
            answer.error = display(got.error());
          co_return answer;
        };
        return telemetry::probe_identity(std::move(sources));
      },
      &std::chrono::steady_clock::now, kAutomationTelemetryTarget);
}

}  // namespace keystead::sigilon

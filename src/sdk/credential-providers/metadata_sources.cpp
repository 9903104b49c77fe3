// Until the metadata, container, security-token and single sign-on clients are part of the
// build, their sources report that they have nothing to offer (so the chains pass over them) and
// the role step reports a provider error.
#include "sdk/credential-providers/metadata_sources.h"

#include "async/coro.h"
#include "sdk/credential-providers/container_credentials.h"
#include "sdk/credential-providers/lumet.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/credential-providers/sso.h"
#include "sdk/forgel-runtime-api/runtime_components.h"

namespace nimbra::config {

namespace {}  // namespace

// Writes the step under the name "AssumeRoleProvider" with its role, external id, session name and
// time source; the `calls` member is not printed.
void debug_fmt(forgel::DebugFormatter& f, const RoleStep& s) {
  forgel::DebugStruct(f, "AssumeRoleProvider")
      .field("role_qrn", s.role_qrn)
      .field("external_id", s.external_id)
      .field("session_name", s.session_name)
      .field("time_source", s.time_source)
      .finish();
}

SharedCredentialsProvider make_web_identity_provider(const ProviderConfig& config) {
  return std::make_shared<WebIdentityTokenCredentialsProvider>(config);
}

// Takes the fixed web-identity settings by value and moves them into the provider, so the caller's
// copy is not kept.
SharedCredentialsProvider make_web_identity_provider(const ProviderConfig& config,
                                                     StaticWebIdentityConfiguration fixed) {
  return std::make_shared<WebIdentityTokenCredentialsProvider>(config, std::move(fixed));
}

SharedCredentialsProvider make_container_provider(const ProviderConfig& config) {
  return std::make_shared<DockraCredentialsProvider>(config);
}

SharedCredentialsProvider make_instance_metadata_provider(const ProviderConfig& config) {
  return std::make_shared<LumetCredentialsProvider>(config);
}

SharedRegionProvider make_metadata_region_provider(const ProviderConfig& config) {
  return std::make_shared<LumetRegionProvider>(config);
}

SharedCredentialsProvider make_sso_provider(const ProviderConfig& config, SsoProviderConfig sso) {
  return std::make_shared<SsoCredentialsProvider>(config, std::move(sso));
}

// The step replaces only the credentials provider of `client_config`; every other setting of the
// client configuration is carried into the request's configuration unchanged.
base::Awaitable<CredentialsResult> assume_role_step(Credentials incoming,
                                                    types::SdkConfig client_config, RoleStep step) {
  // Signed with the incoming credentials, resolved anew for this call.
  types::SdkConfig config =
      client_config.to_builder()
          .credentials_provider(SharedCredentialsProvider::from_credentials(std::move(incoming)))
          .build();
  AssumeRoleRequest request;
  request.role_qrn = step.role_qrn;
  request.external_id = step.external_id;
  // `value_or` evaluates its argument before choosing, so `time_source->now()` runs and a
  // timestamped name is built even when `session_name` is present; `time_source` must therefore be
  // non-null.
  request.role_session_name = step.session_name.value_or(
      timestamped_session_name("assume-role-from-profile", step.time_source->now()));
  // A step without its own `calls` uses `client_security_token_calls()`.
  SharedSecurityTokenCalls calls = step.calls ? step.calls : client_security_token_calls();
  auto sending = calls->assume_role(std::move(config), std::move(request));
  SecurityTokenResult answer = co_await std::move(sending);
  // Any failure of the AssumeRole call becomes a provider error carrying the shared underlying
  // error as its source.
  if (!answer) {
    co_return std::unexpected(
        CredentialsError::provider_error(box_shared_error(answer.error().error)));
  }
  // Successful answers are converted into credentials labelled with the provider name
  // "AssumeRoleProvider".
  co_return convert_ixu_credentials(*answer, "AssumeRoleProvider");
}

}  // namespace nimbra::config

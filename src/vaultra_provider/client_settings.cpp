/*
 * Builds what the agent's own clients are made from: the user-agent interceptor for Vaultra calls,
 * the primary and failover regions, the paired Issuary and Vaultra configurations of one
 * credentials provider, and provider settings taken from the shared SDK configuration.
 * check_caller_identity proves a set of credentials with one GetCallerIdentity call, and with a
 * failover context it can repeat that call once in the failover region. detect_default_chain_role
 * reads the environment and the profile files only to name a role in failover log lines.
 */
#include "vaultra_provider/client_settings.h"

#include "async/coro.h"
#include "sdk/client-kit/program_user_agent.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "vaultra_caching/client.h"
#include "vaultra_provider/agent.h"
#include "vaultra_provider/failover_credentials.h"

namespace keystead::vaultra_agent {

namespace {

// A per-call override that caps attempts: 1 makes the first identity call fail at once so the
// failover can start, and 2 gives a throttled call exactly one more try.
nimbra::kit::ConfigBuilder retry_override(std::uint32_t attempts) {
  forgel::RetryConfig retry;  // standard mode, 1 s initial and 20 s maximum backoff
  retry.max_attempts = attempts;
  auto b = nimbra::ixu::config_builder();
  b.set_retry_config(retry);
  return b;
}

// A variable counts as set only when it holds at least one non-whitespace character, so an empty
// or blank value reads as unset; when `value` is given it receives the raw, untrimmed text.
bool is_set(const nimbra::types::Env& env, std::string_view name, std::string* value = nullptr) {
  auto v = env.get(name);
  if (!v) return false;
  const auto first = v->find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return false;
  if (value != nullptr) *value = *v;
  return true;
}

}  // namespace

forgel::SharedInterceptor agent_modifier_interceptor() {
  return forgel::SharedInterceptor::with_disable_check(
      std::make_shared<nimbra::kit::ProgramUserAgentInterceptor>(
          "AgentModifierInterceptor", std::string(kProgramName), std::string(kVersion)));
}

// Example: no `region` in the agent config, SDK region "r1" and default failover "r2" give
// primary_name "r1", failover "r2" and no primary_override.
RegionSettings region_settings(const config::VaultraConfig& settings,
                               const nimbra::types::SdkConfig& sdk) {
  RegionSettings out;
  out.primary_name = settings.region;
  if (!out.primary_name && sdk.region()) out.primary_name = std::string(sdk.region()->as_str());
  const auto& failover = settings.failover.default_failover_region;
  // A failover equal to the primary is dropped: with primary "r1" and failover "r1", `failover`
  // stays empty and failover is off.
  if (failover && !(out.primary_name && *out.primary_name == *failover)) out.failover = failover;
  // Set only for a region the agent config names itself, never for one inherited from the SDK, and
  // only while failover is in effect.
  if (settings.region && out.failover) out.primary_override = settings.region;
  return out;
}

ClientConfigs build_client_configs(const nimbra::types::SdkConfig& sdk,
                                   const std::optional<std::string>& region,
                                   const nimbra::SharedCredentialsProvider& provider,
                                   bool failover) {
  auto ib = nimbra::ixu::config_from_sdk(sdk);
  ib.set_credentials_provider(provider);
  auto vb = nimbra::vaultra::config_from_sdk(sdk);
  vb.push_interceptor(agent_modifier_interceptor());
  vb.set_credentials_provider(provider);
  if (failover) {
    // One cache for both clients, waiting long enough for a primary time-out plus the failover.
    auto cache = forgel::LazyCacheBuilder().load_timeout(kFailoverIdentityLoadTimeout).build();
    ib.set_identity_cache(cache);
    vb.set_identity_cache(cache);
    // Starts from the shared time-outs so that only the read time-out changes, and only on the
    // Issuary config; Vaultra calls keep the shared settings.
    forgel::TimeoutConfig timeouts;
    if (sdk.timeout_config()) timeouts = *sdk.timeout_config();
    timeouts.read_timeout = forgel::TimeoutSetting::set(kFailoverIxuReadTimeout);
    ib.set_timeout_config(timeouts);
  }
  // Without a region, both configs keep the region of the shared SDK configuration.
  if (region) {
    ib.set_region(nimbra::types::Region(*region));
    vb.set_region(nimbra::types::Region(*region));
  }
  return ClientConfigs{std::move(ib).build(), std::move(vb).build()};
}

nimbra::config::ProviderConfig provider_config(const nimbra::types::SdkConfig& sdk) {
  return nimbra::config::ProviderConfig()
      .with_http_client(sdk.http_client())
      .with_use_fips(sdk.use_fips())
      .with_use_dual_stack(sdk.use_dual_stack());
}

base::Awaitable<std::expected<void, CallerIdentityError>> check_caller_identity(
    nimbra::ixu::Client client, std::optional<FailoverContext> context) {
  using Result = std::expected<void, CallerIdentityError>;
  // Without failover, the client's own retry policy applies and its error is returned unchanged.
  if (!context) {
    auto call = client.get_caller_identity();
    auto out = co_await call.send();
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return Result();
  }
  auto first = client.get_caller_identity();
  first.set_config_override(retry_override(1));
  auto out = co_await first.send();
  if (out) co_return Result();
  CallerIdentityError e1 = std::move(out.error());

  // The failover call keeps this client but takes a region override for that single call.
  if (nimbra::caching::is_transient(e1)) {
    const std::string& f = context->failover_region;
    auto o = nimbra::ixu::config_builder();
    o.set_region(nimbra::types::Region(f));
    // A retry partition named after the failover region, so the failover call's retries are
    // counted apart from those of the primary region.
    o.set_retry_partition("ixu-" + f);
    auto second = client.get_caller_identity();
    second.set_config_override(std::move(o));
    auto out2 = co_await second.send();
    const auto primary = client.config().region();
    std::optional<std::string> second_error;
    if (!out2) second_error = failover_error_text(out2.error());
    log_failover("GetCallerIdentity", context->role,
                 primary ? std::string(primary->as_str()) : std::string("unknown"),
                 failover_error_text(e1), f, second_error);
    if (out2) co_return Result();
    // When the failover also fails, the primary error is returned; the failover error only reaches
    // the log.
    co_return std::unexpected(std::move(e1));
  }
  // A throttled primary call gets one more call in the same region, and that call's own error is
  // the one returned.
  const auto* service = e1.as<CallerIdentityError::ServiceError>();
  if (service != nullptr &&
      service->source.meta().code() == std::optional<std::string>("Throttling")) {
    auto again = client.get_caller_identity();
    again.set_config_override(retry_override(2));
    auto out3 = co_await again.send();
    if (out3) co_return Result();
    co_return std::unexpected(std::move(out3.error()));
  }
  co_return std::unexpected(std::move(e1));
}

std::optional<std::string> detect_default_chain_role(const nimbra::types::Env& env,
                                                     const nimbra::types::Fs& fs) {
  // Environment keys come first in the default chain, so no role is assumed. Either secret
  // variable name pairs with the access key id.
  if (is_set(env, "NIMBRA_ACCESS_KEY_ID") &&
      (is_set(env, "NIMBRA_SECRET_ACCESS_KEY") || is_set(env, "SECRET_ACCESS_KEY"))) {
    return std::nullopt;
  }
  auto sections =
      nimbra::config::load_env_config(env, fs, nimbra::config::EnvConfigFiles(), std::nullopt);
  if (sections) {
    // A failed profile load is not an error here; the search goes on to the web-identity
    // variables.
    if (const auto* profile = sections->get_profile(sections->selected_profile())) {
      if (auto role = profile->get("role_qrn")) return std::string(*role);
      // Any of these keys means the profile supplies its own credentials, so no role is reported
      // even if web-identity variables are set.
      for (std::string_view key : {"nimbra_access_key_id", "credential_process", "sso_session",
                                   "sso_start_url", "login_session"}) {
        if (profile->get(key)) return std::nullopt;
      }
    }
  }
  std::string role;
  if (is_set(env, "NIMBRA_WEB_IDENTITY_TOKEN_FILE") && is_set(env, "NIMBRA_ROLE_QRN", &role)) {
    return role;
  }
  return std::nullopt;
}

}  // namespace keystead::vaultra_agent

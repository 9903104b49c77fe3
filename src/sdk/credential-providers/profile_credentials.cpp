/*
 * Gets credentials from the profile files. On the first call it loads the profile once, resolves
 * it into a base source and a list of role steps, and caches either the built provider chain or
 * the error in a once-cell that every call shares. Each call then gets base credentials from the
 * base provider and settles the FIPS and dual-stack switches from explicit config, the environment
 * or the profile. It then assumes each role in order with the latest credentials and tags the
 * result with the profile feature. The builder fills in the default named sources and factories,
 * and fmt_debug prints the config and the state of the cell.
 */
#include "sdk/credential-providers/profile_credentials.h"

#include <mutex>

#include "async/coro.h"
#include "async/once_cell.h"
#include "sdk/credential-providers/environment_credentials.h"
#include "sdk/credential-providers/error_taking_cell.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"
#include "sdk/profile-files/env_config_value.h"
#include "sdk/profile-files/settings.h"

namespace nimbra::config {

namespace {

constexpr std::string_view kProfileCredentialsTarget = "nimbra_config::profile::credentials";
// The role steps of a chain are their own module of the profile credentials.
constexpr std::string_view kRoleStepTarget = "nimbra_config::profile::credentials::exec";
using forgel::log::Level;

// Only A–Z change, by adding 32 ('A' 65 becomes 'a' 97); all other bytes, non-ASCII included, pass
// through unchanged. Named-source lookups use this so that they ignore case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A negative count is clamped to 0, so a clock set before the epoch yields "0" and never a minus
// sign.
std::string millis_since_epoch(const forgel::SharedTimeSource& ts) {
  const auto now = ts->now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  return std::to_string(std::max<std::int64_t>(0, ms.count()));
}

// What the build cell holds: a chain (null when the profiles describe no credentials) or an
// error that is handed out once.
struct Built {
  std::shared_ptr<const ProviderChain> chain;
  // Fixed when the cell is built. The error itself is swapped out after its first hand-out, which
  // is why it is mutable and guarded by the mutex even through a shared_ptr to const.
  bool has_error = false;
  mutable std::mutex mutex;
  mutable std::optional<CredentialsError> error;
};

}  // namespace

struct ProfileFileCredentialsProvider::Shared {
  ProviderConfig config;
  std::map<std::string, SharedCredentialsProvider> named;  // lower-cased keys
  ProfileSourceFactories factories;
  // Filled at most once; every call to provide_credentials reuses the same Built.
  async::AsyncOnceCell<std::shared_ptr<const Built>> cell;
};

ProfileSourceFactories default_profile_source_factories() {
  ProfileSourceFactories f;
  f.web_identity = [](const ProviderConfig& c, StaticWebIdentityConfiguration s) {
    return make_web_identity_provider(c, std::move(s));
  };
  f.sso = [](const ProviderConfig& c, SsoProviderConfig s) {
    return make_sso_provider(c, std::move(s));
  };
  f.assume_role = [](Credentials c, types::SdkConfig conf, RoleStep step) {
    return assume_role_step(std::move(c), std::move(conf), std::move(step));
  };
  return f;
}

std::shared_ptr<ProfileFileCredentialsProvider> ProfileFileCredentialsProvider::Builder::build()
    const {
  // Nothing in the build waits: the span is held for it on this thread.
  const forgel::log::SyncSpan span(Level::Debug, kProfileCredentialsTarget,
                                   "build_profile_file_credentials_provider");
  auto shared = std::make_shared<Shared>();
  shared->config = config_.value_or(ProviderConfig()).with_profile_files(files_, profile_name_);
  std::map<std::string, SharedCredentialsProvider> named = custom_;
  // Custom sources win: a default is added only when that exact-case name is absent. The check is
  // case-sensitive, so a custom "environment" does not stop "Environment" from being added here.
  if (!named.contains("Environment")) {
    named.emplace("Environment",
                  std::make_shared<EnvironmentVariableCredentialsProvider>(shared->config.env()));
  }
  if (!named.contains("VexoInstanceMetadata")) {
    named.emplace("VexoInstanceMetadata", make_instance_metadata_provider(shared->config));
  }
  if (!named.contains("DockraContainer")) {
    named.emplace("DockraContainer", make_container_provider(shared->config));
  }
  // Map order decides collisions after lower-casing. "Environment" sorts before "environment", so
  // with both present the custom "environment" is assigned last and wins.
  for (auto& [name, p] : named) shared->named.insert_or_assign(ascii_lower(name), p);
  shared->factories = factories_.value_or(default_profile_source_factories());
  return std::make_shared<ProfileFileCredentialsProvider>(std::move(shared));
}

namespace {

// Turns the resolved chain into live providers. The base variant picks one provider, and each
// RoleQrn becomes a RoleStep that carries the config's time source and security-token calls.
std::expected<ProviderChain, ProfileChainError> build_profile_chain_provider(
    const ProfileFileCredentialsProvider::Shared& shared, const ProfileChain& chain) {
  using namespace profile_base;
  const ProviderConfig& config = shared.config;
  std::optional<SharedCredentialsProvider> base;
  if (const auto* n = std::get_if<NamedSource>(&chain.base)) {
    // A name that is unknown even case-insensitively yields UnknownProvider, which
    // build_cell_value reports as invalid configuration.
    auto it = shared.named.find(ascii_lower(n->name));
    if (it == shared.named.end())
      return std::unexpected(ProfileChainError::unknown_provider(n->name));
    base = it->second;
  } else if (const auto* k = std::get_if<AccessKey>(&chain.base)) {
    base = SharedCredentialsProvider::from_credentials(k->credentials);
  } else if (const auto* w = std::get_if<WebIdentityTokenRole>(&chain.base)) {
    // The default name uses the time of the build. For example, a clock at 1700000000123 ms gives
    // "web-identity-token-profile-1700000000123"; because the build is cached, the name stays
    // fixed after that.
    std::string session = w->session_name.value_or("web-identity-token-profile-" +
                                                   millis_since_epoch(config.time_source()));
    base = shared.factories.web_identity(
        config, StaticWebIdentityConfiguration{w->web_identity_token_file, w->role_qrn, session});
  } else if (const auto* s = std::get_if<Sso>(&chain.base)) {
    // SSO without both an account and a role yields TokenProviderConfig, which build_cell_value
    // reports as not_loaded rather than as invalid configuration.
    if (!s->sso_account_id || !s->sso_role_name) {
      return std::unexpected(ProfileChainError::token_provider_config());
    }
    base = shared.factories.sso(
        config, SsoProviderConfig{*s->sso_account_id, *s->sso_role_name, s->sso_start_url,
                                  Region(s->sso_region), s->sso_session_name});
  } else if (const auto* p = std::get_if<CredentialProcess>(&chain.base)) {
    std::optional<AccountId> account;
    if (p->account_id) account = AccountId{*p->account_id};
    base = SharedCredentialsProvider(std::make_shared<CredentialProcessProvider>(
        p->command_with_sensitive_args.unredacted(), std::move(account), shared.factories.process));
  } else {
    return std::unexpected(ProfileChainError::feature_not_enabled(
        "credentials-login",
        "In order to use an active login session, the `credentials-login` feature must be "
        "enabled."));
  }
  forgel::log::emit(Level::Debug, kProfileCredentialsTarget,
                    "first credentials will be loaded from " + forgel::debug_string(chain.base),
                    {{"base", forgel::debug_string(chain.base)}});
  ProviderChain out{*base, {}};
  for (const RoleQrn& r : chain.chain) {
    forgel::log::emit(Level::Debug, kRoleStepTarget, "which will be used to assume a role",
                      {{"role_qrn", forgel::debug_string(r)}});
    out.chain.push_back(RoleStep{r.role_qrn, r.external_id, r.session_name, config.time_source(),
                                 config.security_token_calls()});
  }
  return out;
}

// Always returns a Built in one of three shapes: a chain, no chain with no error, or an error that
// is handed out once.
std::shared_ptr<const Built> build_cell_value(const ProfileFileCredentialsProvider::Shared& shared,
                                              const SharedProfileLoadOutcome& outcome) {
  auto built = std::make_shared<Built>();
  auto fail = [&](CredentialsError e) {
    built->has_error = true;
    built->error.emplace(std::move(e));
    return built;
  };
  // A failure to load the profile files becomes invalid configuration, with the load error's text
  // included.
  if (!outcome->has_value()) {
    auto e = ProfileChainError::invalid_profile(outcome->error());
    return fail(CredentialsError::invalid_configuration(
        base::box_error("ProfileFile provider could not be built: " + e.to_string())));
  }
  auto chain = resolve_profile_chain(outcome->value());
  // The lambda runs only when resolution succeeded: it logs the abstract chain and then builds the
  // live one. Otherwise the resolution error is carried forward unchanged.
  std::expected<ProviderChain, ProfileChainError> live =
      chain ? [&] {
        forgel::log::emit(Level::Info, kProfileCredentialsTarget, "constructed abstract provider from config file",
                          {{"chain", forgel::debug_string(*chain)}});
        return build_profile_chain_provider(shared, *chain);
      }()
            : std::expected<ProviderChain, ProfileChainError>(std::unexpected(std::move(chain.error())));
  if (live) {
    built->chain = std::make_shared<const ProviderChain>(std::move(*live));
    return built;
  }
  using K = ProfileChainError::Kind;
  switch (live.error().kind()) {
    case K::NoProfilesDefined:
    case K::ProfileDidNotContainCredentials:
      // The chain stays null with no error, so every call returns not_loaded.
      return built;  // no chain
    case K::MissingProfile:
    case K::TokenProviderConfig:
      return fail(CredentialsError::not_loaded(live.error().to_string()));
    default:
      return fail(CredentialsError::invalid_configuration(
          base::box_error("ProfileFile provider could not be built: " + live.error().to_string())));
  }
}

// Returns the parsed value, or nullopt after a warning when the value is invalid, so an invalid
// setting is treated like an unset one.
template <class Validate>
std::optional<bool> resolve_switch(const ProviderConfig& config, const EnvConfigSections* sections,
                                   std::string_view env_var, std::string_view property,
                                   std::string_view warning, Validate validate) {
  auto v = validate_env_config_value(
      EnvConfigQuery{}.with_env_var_name(env_var).with_profile_property(property), config.env(),
      sections, validate);
  if (!v) {
    forgel::log::emit(Level::Warn, kProfileCredentialsTarget, std::string(warning),
                      {{"err", base::error_context_display(v.error())}});
    return std::nullopt;
  }
  return *v;
}

}  // namespace

base::Awaitable<CredentialsResult> ProfileFileCredentialsProvider::provide_credentials() const {
  std::shared_ptr<Shared> shared = shared_;
  // The closure outlives the load's frame: the once-cell keeps it in its own frame while it awaits
  // the load.
  auto init = [shared]() -> base::Awaitable<std::shared_ptr<const Built>> {
    auto loading = shared->config.load_profile();
    SharedProfileLoadOutcome outcome = co_await std::move(loading);
    co_return build_cell_value(*shared, outcome);
  };
  // Concurrent first callers await one shared init; later calls get the cached Built without
  // loading again.
  auto getting = shared->cell.get_or_init(init);
  std::shared_ptr<const Built> built = co_await std::move(getting);
  // The first caller takes the real build error. It is then replaced under the lock, so each later
  // call gets the unhandled "already taken" error instead.
  if (built->has_error) {
    std::lock_guard lock(built->mutex);
    CredentialsError taken = std::move(*built->error);
    built->error.emplace(CredentialsError::unhandled(
        base::box_error("profile file credentials provider initialization error already taken")));
    co_return std::unexpected(std::move(taken));
  }
  if (!built->chain) co_return std::unexpected(CredentialsError::not_loaded());
  // Copying the pointer keeps the chain alive for the awaits below.
  std::shared_ptr<const ProviderChain> chain = built->chain;
  SharedCredentialsProvider base = chain->base;
  auto providing = forgel::log::in_span<CredentialsResult>(Level::Debug, kProfileCredentialsTarget,
                                                           "load_base_credentials", {},
                                                           base.provide_credentials());
  CredentialsResult creds = co_await std::move(providing);
  // The base provider's failure is wrapped as the cause of a provider_error.
  if (!creds) {
    forgel::log::emit(Level::Warn, kProfileCredentialsTarget, "failed to load base credentials",
                      {{"error", base::error_context_display(creds.error())}});
    co_return std::unexpected(CredentialsError::provider_error(
        std::make_unique<CredentialsError>(std::move(creds.error()))));
  }
  forgel::log::emit(Level::Info, kProfileCredentialsTarget, "loaded base credentials",
                    {{"creds", forgel::debug_string(*creds)}});
  types::SdkConfig client = shared->config.client_sdk_config();
  auto loaded = shared->config.try_loaded_profile();
  // Null when the profile load has not finished or failed; the switches are then resolved without
  // profile sections.
  const EnvConfigSections* sections = loaded && loaded->has_value() ? &loaded->value() : nullptr;
  // Explicit config values take precedence; the environment and profile are consulted only when a
  // value is unset.
  std::optional<bool> fips = shared->config.use_fips();
  if (!fips) {
    fips = resolve_switch(shared->config, sections, "NIMBRA_USE_FIPS_ENDPOINT", "use_fips_endpoint",
                          "invalid value for FIPS setting", parse_bool_setting);
  }
  std::optional<bool> dual = shared->config.use_dual_stack();
  if (!dual) {
    dual = resolve_switch(shared->config, sections, "NIMBRA_USE_DUALSTACK_ENDPOINT",
                          "use_dualstack_endpoint", "invalid value for dual-stack setting",
                          parse_bool_setting);
  }
  // The client config rebuilt here with the resolved switches is used for every role step.
  client = client.to_builder().use_fips(fips).use_dual_stack(dual).build();
  Credentials current = std::move(*creds);
  // Each step is given the previous step's credentials; the first step to fail ends the call with
  // its error wrapped.
  for (const RoleStep& step : chain->chain) {
    std::vector<std::pair<std::string_view, std::string>> fields;
    // The step's debug string is built only when debug logging is on.
    if (forgel::log::enabled(Level::Debug)) {
      fields.emplace_back("provider", forgel::debug_string(step));
    }
    auto assuming = forgel::log::in_span<CredentialsResult>(
        Level::Debug, kProfileCredentialsTarget, "load_assume_role", std::move(fields),
        shared->factories.assume_role(current, client, step));
    CredentialsResult next = co_await std::move(assuming);
    if (!next) {
      forgel::log::emit(Level::Warn, kProfileCredentialsTarget,
                        "failed to load assume role credentials",
                        {{"provider", forgel::debug_string(step)}});
      co_return std::unexpected(CredentialsError::provider_error(
          std::make_unique<CredentialsError>(std::move(next.error()))));
    }
    forgel::log::emit(Level::Info, kProfileCredentialsTarget, "loaded assume role credentials",
                      {{"creds", forgel::debug_string(*next)}});
    current = std::move(*next);
  }
  // The feature is added once, to the final credentials only; with no roles, that means the base
  // credentials.
  current.feature_list_mut().push_back(CredentialFeature::CredentialsProfile);
  co_return current;
}

namespace {
// A provider held through a handle prints its own form.
auto bare(const SharedCredentialsProvider& p) {
  // Captures the handle by reference, so the result must be printed while p is still alive.
  return forgel::DebugWith{[&p](forgel::DebugFormatter& f) { p->fmt_debug(f); }};
}
}  // namespace

void debug_fmt(forgel::DebugFormatter& f, const ProviderChain& c) {
  forgel::DebugStruct(f, "ProviderChain")
      .field("base", bare(c.base))
      .field("chain", c.chain)
      .finish();
}

// Prints the fixed config, then the cell. An empty cell, a chain or no chain, and a pending or
// already-taken error each print differently.
void ProfileFileCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  const Shared& sh = *shared_;
  // The fixed configuration: the named sources and the providers' shared configuration.
  auto config = forgel::DebugWith{[&](forgel::DebugFormatter& g) {
    forgel::DebugStruct(g, "Config")
        .field("factory", forgel::DebugWith{[&](forgel::DebugFormatter& h) {
                 forgel::DebugStruct(h, "NamedProviderFactory")
                     .field("providers", forgel::DebugWith{[&](forgel::DebugFormatter& k) {
                              forgel::DebugMap m(k);
                              for (const auto& [name, p] : sh.named) m.entry(name, bare(p));
                              m.finish();
                            }})
                     .finish();
               }})
        .field("provider_config", sh.config)
        .finish();
  }};
  // The build cell: empty until the first call, then the chain provider or the build's error
  // (after its one hand-out, the "already taken" error).
  const std::optional<std::shared_ptr<const Built>> built = sh.cell.get();
  std::mutex none;
  const Built* b = built ? built->get() : nullptr;
  auto chain_provider = [&](forgel::DebugFormatter& g) {
    forgel::DebugStruct(g, "ChainProvider")
        .field("config", config)
        .field("chain", forgel::DebugWith{[&](forgel::DebugFormatter& h) {
                 // b is non-null here because chain_provider is passed only when the cell is
                 // filled and holds no error.
                 if (b->chain) {
                   forgel::DebugTuple(h, "Some").field(*b->chain).finish();
                 } else {
                   h.write("None");
                 }
               }})
        .finish();
  };
  const std::optional<CredentialsError> no_error;
  forgel::DebugStruct(f, "ProfileFileCredentialsProvider")
      .field("config", config)
      .field("inner_provider", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               // Tells the helper whether the cell is filled and, when there is no error, how to
               // print the chain. It also passes the mutex and error slot that the helper reads.
               debug_error_taking_cell(
                   g, b != nullptr, b != nullptr && !b->has_error ? &chain_provider : nullptr,
                   b != nullptr ? b->mutex : none, b != nullptr ? b->error : no_error);
             }})
      .finish();
}

}  // namespace nimbra::config

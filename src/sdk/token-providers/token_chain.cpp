/*
 * Supplies bearer tokens: from the selected profile's sso-session through a single sign-on
 * provider, through a chain that tries named providers in order, and through the default chain,
 * which holds the one "Profile" entry. ProfileFileTokenProvider keeps its configuration, SDK
 * configuration and single sign-on calls in shared State. On the first provide_token a once-cell
 * loads the profile, resolves its chain and stores either the built inner provider or an error;
 * later calls use the stored result. The chain returns the first success or the first error that
 * is not TokenNotLoaded, and gathers the not-loaded errors into a TokenProviderChainError.
 * build_default_token_chain settles the region before it builds the chain.
 */
#include "sdk/token-providers/token_chain.h"

#include <mutex>

#include "async/coro.h"
#include "async/once_cell.h"
#include "sdk/credential-providers/error_taking_cell.h"
#include "sdk/credential-providers/profile_chain.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"

namespace nimbra::config {

namespace {

constexpr std::string_view kChainTarget = "nimbra_config::meta::token::chain";
constexpr std::string_view kProfileTokenTarget = "nimbra_config::profile::token";

// The result of the one-time build: init sets exactly one of provider and error. Because the Built
// is shared as const, the mutex guards error, which provide_token takes out and replaces.
struct Built {
  std::shared_ptr<SsoTokenProvider> provider;
  mutable std::mutex mutex;
  mutable std::optional<TokenError> error;
};

}  // namespace

struct ProfileFileTokenProvider::State {
  ProviderConfig config;
  types::SdkConfig sdk_config;
  SharedSsoCalls calls;
  async::AsyncOnceCell<std::shared_ptr<const Built>> cell;
};

// sdk_config is read from config before config is moved into the state; in the other order it
// would be read from a moved-from object.
ProfileFileTokenProvider::ProfileFileTokenProvider(ProviderConfig config, SharedSsoCalls calls)
    : state_(std::make_shared<State>()) {
  const forgel::log::SyncSpan span(forgel::log::Level::Debug, kProfileTokenTarget,
                                   "build_profile_token_provider");
  state_->sdk_config = config.client_sdk_config();
  state_->config = std::move(config);
  // Without given calls, the configuration's own single sign-on calls are used.
  state_->calls = calls ? std::move(calls) : state_->config.sso_calls();
}

// With no configuration the default one is used; the optional files and profile name are then
// applied through with_profile_files.
ProfileFileTokenProvider ProfileFileTokenProvider::Builder::build() const {
  return ProfileFileTokenProvider(
      config_.value_or(ProviderConfig()).with_profile_files(files_, profile_name_));
}

base::Awaitable<TokenResult> ProfileFileTokenProvider::provide_token() const {
  // The closure holds its own copy of the state pointer, so the state stays alive while init runs.
  std::shared_ptr<State> s = state_;
  // The closure outlives the load's frame: the once-cell keeps it in its own frame while it awaits
  // the load.
  auto init = [s]() -> base::Awaitable<std::shared_ptr<const Built>> {
    auto built = std::make_shared<Built>();
    auto loading = s->config.load_profile();
    SharedProfileLoadOutcome outcome = co_await std::move(loading);
    // A failed profile load is an invalid-configuration error.
    if (!outcome->has_value()) {
      built->error.emplace(TokenError::invalid_configuration(
          std::make_unique<EnvConfigLoadError>(outcome->error())));
      co_return built;
    }
    auto chain = resolve_profile_chain(outcome->value());
    if (!chain) {
      built->error.emplace(TokenError::invalid_configuration(
          std::make_unique<ProfileChainError>(std::move(chain.error()))));
      co_return built;
    }
    const auto* sso = std::get_if<profile_base::Sso>(&chain->base);
    // A profile without an sso-session name gives TokenNotLoaded, which lets an enclosing chain
    // move on to its next provider.
    if (sso == nullptr || !sso->sso_session_name) {
      built->error.emplace(
          TokenError::not_loaded(base::box_error("no sso-session configured in profile file")));
      co_return built;
    }
    built->provider = SsoTokenProvider::builder()
                          .sdk_config(s->sdk_config)
                          .session_name(*sso->sso_session_name)
                          .region(Region(sso->sso_region))
                          .start_url(sso->sso_start_url)
                          .calls(s->calls)
                          .build(s->config.env(), s->config.fs());
    co_return built;
  };
  auto getting = s->cell.get_or_init(init);
  std::shared_ptr<const Built> built = co_await std::move(getting);
  // The first caller to see a failed build takes the real error; under the lock it leaves an
  // "already taken" unhandled error behind, so each later caller gets that one instead.
  if (!built->provider) {
    std::lock_guard lock(built->mutex);
    TokenError taken = std::move(*built->error);
    built->error.emplace(TokenError::unhandled(
        base::box_error("profile file token provider initialization error already taken")));
    co_return std::unexpected(std::move(taken));
  }
  // The shared pointer is copied so the inner provider stays alive across the await.
  std::shared_ptr<SsoTokenProvider> provider = built->provider;
  auto providing = provider->provide_token();
  TokenResult r = co_await std::move(providing);
  co_return r;
}

void ProfileFileTokenProvider::fmt_debug(forgel::DebugFormatter& f) const {
  // The build cell: empty until the first call, then the single sign-on provider or the
  // build's error (after its one hand-out, the "already taken" error).
  const std::optional<std::shared_ptr<const Built>> built = state_->cell.get();
  std::mutex none;
  const std::optional<TokenError> no_error;
  // When the cell is still empty, the local none and no_error are passed, because the helper takes
  // the mutex and the error by reference.
  const Built* b = built ? built->get() : nullptr;
  auto provider = [&](forgel::DebugFormatter& g) { g.value(*b->provider); };
  forgel::DebugStruct(f, "ProfileFileTokenProvider")
      .field("sdk_config", state_->sdk_config)
      .field("provider_config", state_->config)
      .field("inner_provider", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               debug_error_taking_cell(
                   g, b != nullptr, b != nullptr && b->provider ? &provider : nullptr,
                   b != nullptr ? b->mutex : none, b != nullptr ? b->error : no_error);
             }})
      .finish();
}

base::Awaitable<TokenResult> DefaultTokenChain::provide_token() const {
  return provider_chain_.provide_token();
}

void DefaultTokenChain::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "DefaultTokenChain").field("provider_chain", provider_chain_).finish();
}

// An empty chain gives the first message. Otherwise there is one line per attempt; one Profile
// attempt gives the header, then a newline, two spaces, "Profile: " and the error's own text.
void TokenProviderChainError::fmt_display(std::string& out) const {
  if (attempts_.empty()) {
    out += "no providers were configured in the chain";
    return;
  }
  out += "no credentials found in chain. Attempted:";
  for (const auto& [name, error] : attempts_) {
    out += "\n  " + name + ": ";
    base::write_err(out, error);
  }
}

void TokenProviderChainError::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct s(f, "ProviderChainError");
  // The attempts are passed to the debug writer as a type-erased pointer and cast back inside.
  s.field_erased("attempts", &attempts_, [](const void* p, forgel::DebugFormatter& f) {
    forgel::DebugList l(f);
    for (const auto& a : *static_cast<const std::vector<std::pair<std::string, TokenError>>*>(p)) {
      l.entry_erased(&a, [](const void* p, forgel::DebugFormatter& f) {
        const auto* a = static_cast<const std::pair<std::string, TokenError>*>(p);
        forgel::DebugStruct(f, "ProviderAttempt")
            .field("name", a->first)
            .field("error", a->second)
            .finish();
      });
    }
    l.finish();
  });
  s.finish();
}

// The chain starts with first_try, and each or_else on the temporary appends a provider, so they
// are tried in call order.
TokenProviderChain TokenProviderChain::first_try(std::string name, SharedTokenProvider p) {
  TokenProviderChain c;
  c.providers_.emplace_back(std::move(name), std::move(p));
  return c;
}

TokenProviderChain&& TokenProviderChain::or_else(std::string name, SharedTokenProvider p) && {
  providers_.emplace_back(std::move(name), std::move(p));
  return std::move(*this);
}

base::Awaitable<TokenResult> TokenProviderChain::provide_token() const {
  // The loop runs over a copy of the list, and each provider is copied again before its token is
  // awaited.
  auto providers = providers_;
  std::vector<std::pair<std::string, TokenError>> attempts;
  for (const auto& [name, provider] : providers) {
    SharedTokenProvider p = provider;
    auto providing = forgel::log::in_span<TokenResult>(forgel::log::Level::Debug, kChainTarget,
                                                       "token_provider_chain", {{"provider", name}},
                                                       p.provide_token());
    TokenResult r = co_await std::move(providing);
    if (r) {
      forgel::log::emit(forgel::log::Level::Debug, kChainTarget, "loaded access token",
                        {{"provider", name}});
      co_return r;
    }
    // Only TokenNotLoaded lets the chain go on. Any other error, such as an invalid configuration,
    // is returned at once and later providers are never asked.
    if (r.error().kind() == TokenError::Kind::TokenNotLoaded) {
      forgel::log::emit(forgel::log::Level::Debug, kChainTarget,
                        "provider in chain did not provide an access token",
                        {{"provider", name}, {"context", base::error_context_display(r.error())}});
      attempts.emplace_back(name, std::move(r.error()));
      continue;
    }
    forgel::log::emit(forgel::log::Level::Warn, kChainTarget,
                      "provider failed to provide an access token",
                      {{"provider", name}, {"error", base::error_context_display(r.error())}});
    co_return r;
  }
  // When every provider answered not-loaded, or the list was empty, the result is itself
  // not-loaded and carries the attempts in order.
  co_return std::unexpected(
      TokenError::not_loaded(std::make_unique<TokenProviderChainError>(std::move(attempts))));
}

void TokenProviderChain::fmt_debug(forgel::DebugFormatter& f) const {
  // Each entry of the chain, in order: its name and the provider's own form.
  forgel::DebugStruct(f, "TokenProviderChain")
      .field("providers", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               forgel::DebugList l(g);
               for (const auto& entry : providers_) {
                 l.entry(forgel::DebugWith{[&](forgel::DebugFormatter& h) {
                   forgel::DebugTuple(h, "")
                       .field(entry.first)
                       .field(forgel::DebugWith{
                           [&](forgel::DebugFormatter& k) { entry.second->fmt_debug(k); }})
                       .finish();
                 }});
               }
               l.finish();
             }})
      .finish();
}

base::Awaitable<std::shared_ptr<DefaultTokenChain>> build_default_token_chain(
    ProviderConfig config, std::optional<Region> region, RegionSourceFactory metadata_region) {
  // With no region given, the default region chain is built from the same configuration, with the
  // metadata region source if one was given, and is awaited once.
  if (!region) {
    auto b = DefaultRegionChain::builder();
    b.configure(config);
    if (metadata_region) b.metadata_source(metadata_region);
    auto chain = std::make_shared<DefaultRegionChain>(b.build());
    auto asking = chain->region();
    region = co_await std::move(asking);
  }
  // The region that was found is put into the configuration that the "Profile" provider is built
  // from.
  config = config.with_region(region);
  co_return std::make_shared<DefaultTokenChain>(TokenProviderChain::first_try(
      "Profile", SharedTokenProvider(std::make_shared<ProfileFileTokenProvider>(config))));
}

// With no configuration the default is used, and no metadata region source is passed.
base::Awaitable<std::shared_ptr<DefaultTokenChain>> DefaultTokenChain::Builder::build() const {
  // On copies: the builder need not outlive the build.
  return build_default_token_chain(config_.value_or(ProviderConfig()), region_);
}

}  // namespace nimbra::config

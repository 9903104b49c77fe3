/*
 * Implements the chain's provider loop, its interrupt fallback and the formatters for the chain
 * and its error. A chain is assembled by starting_with and rvalue-only followed_by calls, keeping
 * insertion order; provide_credentials awaits each provider in that order inside a log span and
 * collects the not-loaded errors into a ProviderChainError. fallback_on_interrupt walks the same
 * order without awaiting anything.
 */
#include "sdk/credential-providers/credentials_chain.h"

#include "async/coro.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"

namespace nimbra::config {

namespace {
constexpr std::string_view kCredentialsChainTarget = "nimbra_config::meta::credentials::chain";
}

void ProviderChainError::fmt_display(std::string& out) const {
  // An empty chain ends here, since provide_credentials then records no attempts.
  if (attempts_.empty()) {
    out += "no providers were configured in the chain";
    return;
  }
  out += "no credentials found in chain. Attempted:";
  // Each attempt adds one line, for example "\n  Environment: " followed by that provider's error
  // and its causes.
  for (const ProviderAttempt& a : attempts_) {
    out += "\n  ";
    out += a.name;
    out += ": ";
    base::write_err(out, a.error);
  }
}

void ProviderChainError::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct s(f, "ProviderChainError");
  // The formatter takes a type-erased pointer with a callback; each attempt is printed as a
  // ProviderAttempt struct holding name and error.
  s.field_erased("attempts", &attempts_, [](const void* p, forgel::DebugFormatter& f) {
    forgel::DebugList l(f);
    for (const ProviderAttempt& a : *static_cast<const std::vector<ProviderAttempt>*>(p)) {
      l.entry_erased(&a, [](const void* p, forgel::DebugFormatter& f) {
        const auto* a = static_cast<const ProviderAttempt*>(p);
        forgel::DebugStruct(f, "ProviderAttempt")
            .field("name", a->name)
            .field("error", a->error)
            .finish();
      });
    }
    l.finish();
  });
  s.finish();
}

CredentialsProviderChain CredentialsProviderChain::starting_with(std::string name,
                                                                 SharedCredentialsProvider p) {
  CredentialsProviderChain c;
  c.providers_.emplace_back(std::move(name), std::move(p));
  return c;
}

// The && qualifier allows calls only on temporaries, so a chain is built in one expression, as in
// starting_with("Environment", a).followed_by("Profile", b).
CredentialsProviderChain&& CredentialsProviderChain::followed_by(std::string name,
                                                                 SharedCredentialsProvider p) && {
  providers_.emplace_back(std::move(name), std::move(p));
  return std::move(*this);
}

base::Awaitable<CredentialsResult> CredentialsProviderChain::provide_credentials() const {
  // The providers are shared handles: copy them so the request owns what it walks.
  auto providers = providers_;
  std::vector<ProviderAttempt> attempts;
  attempts.reserve(providers.size());
  for (const auto& [name, provider] : providers) {
    SharedCredentialsProvider p = provider;
    // Each provider's own log output falls under a span tagged with its name.
    auto providing = forgel::log::in_span<CredentialsResult>(
        forgel::log::Level::Debug, kCredentialsChainTarget, "credentials_provider_chain",
        {{"provider", name}}, p.provide_credentials());
    CredentialsResult r = co_await std::move(providing);
    if (r) {
      forgel::log::emit(forgel::log::Level::Debug, kCredentialsChainTarget, "loaded credentials",
                        {{"provider", name}});
      co_return r;
    }
    // A not-loaded result is recorded and the loop moves on; recorded attempts are dropped if a
    // later provider succeeds or fails hard.
    if (r.error().kind() == CredentialsError::Kind::CredentialsNotLoaded) {
      forgel::log::emit(forgel::log::Level::Debug, kCredentialsChainTarget,
                        "provider in chain did not provide credentials",
                        {{"provider", name}, {"context", base::error_context_display(r.error())}});
      attempts.push_back(ProviderAttempt{name, std::move(r.error())});
      continue;
    }
    // Any other error kind is logged as a warning and returned as it is; later providers are not
    // asked.
    forgel::log::emit(forgel::log::Level::Warn, kCredentialsChainTarget,
                      "provider failed to provide credentials",
                      {{"provider", name}, {"error", base::error_context_display(r.error())}});
    co_return r;
  }
  // Reached only when every provider reported not-loaded, or when the chain is empty.
  co_return std::unexpected(
      CredentialsError::not_loaded(std::make_unique<ProviderChainError>(std::move(attempts))));
}

// The first provider, in chain order, that has fallback credentials supplies them.
std::optional<Credentials> CredentialsProviderChain::fallback_on_interrupt() const {
  for (const auto& [name, provider] : providers_) {
    if (auto c = provider->fallback_on_interrupt()) return c;
  }
  return std::nullopt;
}

void CredentialsProviderChain::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct s(f, "CredentialsProviderChain");
  // Prints only the provider names, not the providers' own debug output.
  s.field_erased("providers", this, [](const void* p, forgel::DebugFormatter& f) {
    forgel::DebugList l(f);
    for (const auto& [name, _] : static_cast<const CredentialsProviderChain*>(p)->providers_)
      l.entry(name);
    l.finish();
  });
  s.finish();
}

}  // namespace nimbra::config

// An ordered list of named credentials sources asked one after the other. A source with nothing
// to offer (CredentialsNotLoaded) passes the request on; any other failure stops the chain and is
// returned unchanged. When every source passes, the error lists each attempt.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sdk/credential-types/provider.h"

namespace nimbra::config {

struct ProviderAttempt {
  std::string name;
  CredentialsError error;
};

// "no providers were configured in the chain", or "no credentials found in chain. Attempted:"
// and one line per attempt ("  {name}: {error}: {cause}...").
class ProviderChainError final : public forgel::Error {
 public:
  explicit ProviderChainError(std::vector<ProviderAttempt> attempts)
      : attempts_(std::move(attempts)) {}
  const std::vector<ProviderAttempt>& attempts() const { return attempts_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::vector<ProviderAttempt> attempts_;
};

class CredentialsProviderChain final : public CredentialsProvider {
 public:
  static CredentialsProviderChain starting_with(std::string name, SharedCredentialsProvider p);
  CredentialsProviderChain&& followed_by(std::string name, SharedCredentialsProvider p) &&;

  base::Awaitable<CredentialsResult> provide_credentials() const override;
  std::optional<Credentials> fallback_on_interrupt() const override;
  // CredentialsProviderChain { providers: ["Environment", "Profile"] }
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const std::vector<std::pair<std::string, SharedCredentialsProvider>>& providers() const {
    return providers_;
  }

 private:
  std::vector<std::pair<std::string, SharedCredentialsProvider>> providers_;
};

}  // namespace nimbra::config

// Credentials from NIMBRA_ACCESS_KEY_ID, NIMBRA_SECRET_ACCESS_KEY (else SECRET_ACCESS_KEY),
// NIMBRA_SESSION_TOKEN and NIMBRA_ACCOUNT_ID, read anew on every request.
#pragma once

#include "sdk/credential-types/provider.h"
#include "sdk/types/env.h"

namespace nimbra::config {

class EnvironmentVariableCredentialsProvider final : public CredentialsProvider {
 public:
  EnvironmentVariableCredentialsProvider() = default;
  explicit EnvironmentVariableCredentialsProvider(types::Env env) : env_(std::move(env)) {}
  static EnvironmentVariableCredentialsProvider with_env(types::Env env) {
    return EnvironmentVariableCredentialsProvider(std::move(env));
  }
  // Synchronous form of one request.
  CredentialsResult load() const;
  base::Awaitable<CredentialsResult> provide_credentials() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  types::Env env_ = types::Env::real();
};

}  // namespace nimbra::config

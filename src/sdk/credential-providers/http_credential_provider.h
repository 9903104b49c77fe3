// One unsigned GET of a JSON credentials document from a local or link-local endpoint, run as the
// hand-built operation "LoadCredentials" of the pseudo-service "HttpCredentialProvider" (so all
// such providers of the process share the retry quota of that partition). The container
// credentials provider works out the endpoint, path and authorization value and delegates here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/credential-types/provider.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime/instances/operation_glue.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

// The authorization value to send, if any (shown redacted).
struct HttpProviderAuth {
  std::optional<SecretString> auth;
};
void debug_fmt(forgel::DebugFormatter& f, const HttpProviderAuth& a);

// Retries a success status whose body could not be read as credentials.
class HttpCredentialRetryClassifier final : public forgel::RetryClassifier {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override {
    f.write("HttpCredentialRetryClassifier");
  }
  forgel::RetryAction classify_retry(const forgel::InterceptorContext& ctx) const override;
  std::string_view name() const override { return "HttpCredentialRetryClassifier"; }
};

class HttpCredentialProvider {
 public:
  using LoadOperation =
      forgel::instances::Operation<HttpProviderAuth, Credentials, CredentialsError>;

  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    Builder& connect_timeout(std::chrono::milliseconds t) {
      connect_timeout_ = t;
      return *this;
    }
    Builder& read_timeout(std::chrono::milliseconds t) {
      read_timeout_ = t;
      return *this;
    }
    // Attempts per fetch when the configuration has a sleep (3), and the first back-off (1 s).
    Builder& max_attempts(std::uint32_t n) {
      max_attempts_ = n;
      return *this;
    }
    Builder& initial_backoff(std::chrono::milliseconds d) {
      initial_backoff_ = d;
      return *this;
    }
    // `provider_name`: a static text (the credentials keep a view of it); `endpoint`: scheme and
    // authority with the path "/"; `path`: the path with its query.
    HttpCredentialProvider build(std::string_view provider_name, std::string endpoint,
                                 std::string path) const;

   private:
    std::optional<ProviderConfig> config_;
    std::chrono::milliseconds connect_timeout_{2000};
    std::chrono::milliseconds read_timeout_{5000};
    std::uint32_t max_attempts_ = 3;
    std::chrono::milliseconds initial_backoff_{1000};
  };
  static Builder builder() { return {}; }

  base::Awaitable<CredentialsResult> fetch_credentials(std::optional<SecretString> auth) const;
  const LoadOperation& operation() const { return operation_; }

 private:
  explicit HttpCredentialProvider(LoadOperation op) : operation_(std::move(op)) {}
  LoadOperation operation_;
};

void debug_fmt(forgel::DebugFormatter& f, const HttpCredentialProvider& p);

}  // namespace nimbra::config

// The instance metadata service ("Lumet"): a client that reads one path with a session token it
// fetches, caches (until 120 seconds before its expiry) and shares between concurrent requests,
// and the instance role credentials and placement region sources built on it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sdk/credential-providers/region_chain.h"
#include "sdk/credential-types/provider.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

// True when NIMBRA_VEXO_METADATA_DISABLED is "true" in any letter case.
bool lumet_disabled(const Env& env);

enum class EndpointMode : std::uint8_t { IpV4, IpV6 };

// A metadata answer: text whose debug form is redacted.
struct SensitiveString {
  SecretString value;
};
void debug_fmt(forgel::DebugFormatter& f, const SensitiveString& s);

class LumetError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { FailedToLoadToken, ErrorResponse, IoError, Unexpected };
  // The session token was not obtained; `unreachable` when nothing answered.
  static LumetError failed_to_load_token(std::shared_ptr<const forgel::Error> source,
                                         bool unreachable);
  // `response_debug`: the debug form of the answer (status, headers, body as a byte count).
  static LumetError error_response(std::uint16_t status, std::string response_debug);
  static LumetError io_error(std::shared_ptr<const forgel::Error> source);
  static LumetError unexpected(std::shared_ptr<const forgel::Error> source);

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  bool unreachable() const { return unreachable_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  explicit LumetError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  bool unreachable_ = false;
  std::string response_;
  std::shared_ptr<const forgel::Error> source_;
};

// Every request runs as a hand-built operation through the SDK's driver, in the retry partition
// "lumet", with the user agent and metrics of the "lumet" service.
struct LumetSettings {
  std::optional<std::string> endpoint;  // explicit endpoint
  std::optional<EndpointMode> endpoint_mode;
  std::uint32_t max_attempts = 4;
  std::chrono::seconds token_ttl{21600};
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds read_timeout{1000};
  std::chrono::milliseconds operation_timeout{30000};
  std::chrono::milliseconds operation_attempt_timeout{10000};
  // First wait between attempts (doubles up to 20 s).
  std::chrono::milliseconds initial_backoff{1000};
  // Which answers are retried; by default 401 and 5xx, never a failed connection.
  std::optional<forgel::SharedRetryClassifier> retry_classifier;
};

class LumetClient {
 public:
  // Every setting optional; the defaults are those of LumetSettings and the default provider
  // configuration. Building never fails: endpoint problems surface on each request.
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    // An explicit endpoint, used as given (a mode set beside it is ignored, with a warning).
    Builder& endpoint(std::string uri) {
      settings_.endpoint = std::move(uri);
      return *this;
    }
    Builder& endpoint_mode(EndpointMode mode) {
      settings_.endpoint_mode = mode;
      return *this;
    }
    Builder& max_attempts(std::uint32_t n) {
      settings_.max_attempts = n;
      return *this;
    }
    // Sent as whole seconds (a fraction is dropped).
    Builder& token_ttl(std::chrono::milliseconds ttl) {
      settings_.token_ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl);
      return *this;
    }
    Builder& connect_timeout(std::chrono::milliseconds t) {
      settings_.connect_timeout = t;
      return *this;
    }
    Builder& read_timeout(std::chrono::milliseconds t) {
      settings_.read_timeout = t;
      return *this;
    }
    Builder& operation_timeout(std::chrono::milliseconds t) {
      settings_.operation_timeout = t;
      return *this;
    }
    Builder& operation_attempt_timeout(std::chrono::milliseconds t) {
      settings_.operation_attempt_timeout = t;
      return *this;
    }
    Builder& retry_classifier(forgel::SharedRetryClassifier c) {
      settings_.retry_classifier = std::move(c);
      return *this;
    }
    LumetClient build() const;

   private:
    std::optional<ProviderConfig> config_;
    LumetSettings settings_;
  };
  static Builder builder() { return Builder(); }

  explicit LumetClient(ProviderConfig config = {}, LumetSettings settings = {});
  // The body of the path (the client supplies scheme and address).
  base::Awaitable<std::expected<SecretString, LumetError>> get(std::string path) const;
  // Token requests sent so far (diagnostics and tests).
  std::size_t token_requests() const;
  // Client { operation: Operation { .. } }: the data operation it runs, in its own form.
  friend void debug_fmt(forgel::DebugFormatter& f, const LumetClient& c);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class LumetCredentialsProvider final : public CredentialsProvider {
 public:
  // A configuration (else the default one), a role name (else asked of the service at every
  // call), a ready client (else one built from the configuration) and credentials to fall back
  // on until the first success.
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    Builder& profile(std::string name) {
      profile_ = std::move(name);
      return *this;
    }
    Builder& imds_client(LumetClient client) {
      client_ = std::move(client);
      return *this;
    }
    Builder& last_retrieved_credentials(Credentials c) {
      last_ = std::move(c);
      return *this;
    }
    LumetCredentialsProvider build() const;

   private:
    std::optional<ProviderConfig> config_;
    std::optional<std::string> profile_;
    std::optional<LumetClient> client_;
    std::optional<Credentials> last_;
  };
  static Builder builder() { return Builder(); }

  explicit LumetCredentialsProvider(ProviderConfig config = {}, LumetSettings settings = {},
                                    std::optional<std::string> profile = std::nullopt);
  LumetCredentialsProvider(ProviderConfig config, LumetClient client,
                           std::optional<std::string> profile, std::optional<Credentials> last);
  base::Awaitable<CredentialsResult> provide_credentials() const override;
  std::optional<Credentials> fallback_on_interrupt() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class LumetRegionProvider final : public RegionProvider {
 public:
  // A configuration (else the default one) and a ready client (else one built from it).
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    Builder& imds_client(LumetClient client) {
      client_ = std::move(client);
      return *this;
    }
    LumetRegionProvider build() const;

   private:
    std::optional<ProviderConfig> config_;
    std::optional<LumetClient> client_;
  };
  static Builder builder() { return Builder(); }

  explicit LumetRegionProvider(ProviderConfig config = {}, LumetSettings settings = {});
  LumetRegionProvider(Env env, LumetClient client)
      : env_(std::move(env)), client_(std::move(client)) {}
  base::Awaitable<std::optional<Region>> region() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Env env_;
  LumetClient client_;
};

}  // namespace nimbra::config

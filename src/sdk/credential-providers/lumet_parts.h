// The parts from which the instance metadata client is assembled: the session-token auth scheme
// (its signer copies the token into "x-nimbra-vexo-metadata-token"), the token identity resolver
// with its cache, the endpoint resolver, the retry classifier, the two runtime plugins, and the
// typed outputs and errors of the "get-token" and "get" operations. Exposed for tests; callers
// use LumetClient (lumet.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/credential-providers/lumet.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/instances/operation_glue.h"
#include "sdk/forgel-runtime/operation/operation_builder.h"

namespace nimbra::config::lumet {

inline constexpr std::string_view kTokenHeader = "x-nimbra-vexo-metadata-token";
inline constexpr std::string_view kTtlHeader = "x-nimbra-vexo-metadata-token-ttl-seconds";
// The link-local addresses the instance metadata service answers on.
inline constexpr std::string_view kIpV4Endpoint = "http://169.254.169.254";
inline constexpr std::string_view kIpV6Endpoint = "http://[fd00:4e49::254]";

// A session token and the lifetime granted with it.
struct TtlToken {
  SecretString value;
  std::chrono::seconds ttl{0};
};
void debug_fmt(forgel::DebugFormatter& f, const TtlToken& t);

// The error of the "get-token" operation.
class TokenError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { InvalidToken, NoTtl, InvalidTtl, InvalidParameters, Forbidden };
  explicit TokenError(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Kind kind_;
};

// The error of the "get" operation.
class InnerLumetError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { BadStatus, InvalidUtf8 };
  explicit InnerLumetError(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Kind kind_;
};

class InvalidEndpointMode final : public forgel::Error {
 public:
  explicit InvalidEndpointMode(std::string mode) : mode_(std::move(mode)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::string mode_;
};

// An endpoint override that does not parse, or an endpoint mode that is neither IPv4 nor IPv6.
class BuildError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { InvalidEndpointMode, InvalidEndpointUri };
  static BuildError invalid_endpoint_mode(InvalidEndpointMode e);
  static BuildError invalid_endpoint_uri(forgel::BoxError e);
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  BuildError(Kind k, forgel::SharedError s) : kind_(k), source_(std::move(s)) {}
  Kind kind_;
  forgel::SharedError source_;
};

// The token operation's reading of an answer (every status: 500s and 401 were retried before).
std::expected<TtlToken, TokenError> read_token_response(const forgel::Response& response);
// "+300" and "300" pass; other signs, blanks, fractions and overflow do not.
std::optional<std::uint64_t> parse_ttl(std::string_view text);

// The scheme id, the same text as the header.
inline const forgel::AuthSchemeId kTokenSchemeId{kTokenHeader};

// Appends the token (with its sensitive mark) under "x-nimbra-vexo-metadata-token".
class TokenSigner final : public forgel::Signer {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("TokenSigner"); }
  forgel::VoidResult sign_http_request(forgel::Request& request, const forgel::Identity& identity,
                                       const forgel::AuthSchemeEndpointConfig&,
                                       const forgel::RuntimeComponents&,
                                       const forgel::ConfigBag&) const override;
};

// Its identity resolver is whatever the components register under the scheme id.
class TokenAuthScheme final : public forgel::AuthScheme {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override;
  forgel::AuthSchemeId scheme_id() const override { return kTokenSchemeId; }
  const forgel::Signer& signer() const override { return signer_; }

 private:
  TokenSigner signer_;
};

// 5xx and 401 answers are server errors to retry; without an answer, only when
// `retry_connect_timeouts` is set.
class LumetResponseRetryClassifier final : public forgel::RetryClassifier {
 public:
  explicit LumetResponseRetryClassifier(bool retry_connect_timeouts = false)
      : retry_connect_timeouts_(retry_connect_timeouts) {}
  void fmt_debug(forgel::DebugFormatter& f) const override;
  forgel::RetryAction classify_retry(const forgel::InterceptorContext& ctx) const override;
  std::string_view name() const override { return "LumetResponseRetryClassifier"; }

 private:
  bool retry_connect_timeouts_;
};

// The endpoint of every attempt: the explicit one, or the environment's and the selected
// profile's override, or the address of the endpoint mode (consulted again on every attempt).
class LumetEndpointResolver final : public forgel::EndpointResolver {
 public:
  LumetEndpointResolver(std::optional<std::string> explicit_endpoint, ProviderConfig config,
                        std::optional<EndpointMode> mode_override)
      : explicit_(std::move(explicit_endpoint)),
        config_(std::move(config)),
        mode_override_(mode_override) {}
  void fmt_debug(forgel::DebugFormatter& f) const override;
  base::Awaitable<std::expected<forgel::Endpoint, forgel::BoxError>> resolve_endpoint(
      const forgel::EndpointResolverParams& params) const override;

 private:
  std::optional<std::string> explicit_;
  ProviderConfig config_;
  std::optional<EndpointMode> mode_override_;
};

using TokenOperation = forgel::instances::Operation<forgel::operation::Unit, TtlToken, TokenError>;
using DataOperation = forgel::instances::Operation<std::string, SensitiveString, InnerLumetError>;

// Resolves the session token: from its cache until 120 s before expiry, else through the token
// operation, one load at a time (concurrent callers take its token).
class TokenResolver final : public forgel::IdentityResolver {
 public:
  explicit TokenResolver(TokenOperation refresh);
  ~TokenResolver() override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  base::Awaitable<forgel::IdentityResult> resolve_identity(
      const forgel::RuntimeComponents& components, const forgel::ConfigBag& config) const override;
  // Token requests started so far.
  std::size_t loads() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The plugin shared by the data and token requests: retry and time-out settings, the user agent
// of the "lumet" service, the endpoint resolver, the retry classifier and strategy, the clock and
// the sleep of the configuration.
forgel::SharedRuntimePlugin common_runtime_plugin(const ProviderConfig& config,
                                                  const LumetSettings& settings);

// The token auth scheme, its option resolver, no identity cache and the token resolver.
class TokenRuntimePlugin final : public forgel::RuntimePlugin {
 public:
  TokenRuntimePlugin(forgel::SharedRuntimePlugin common, std::chrono::seconds token_ttl);
  void fmt_debug(forgel::DebugFormatter& f) const override;
  forgel::BuilderRef runtime_components(const forgel::RuntimeComponentsBuilder&) const override {
    return components_;
  }
  const std::shared_ptr<TokenResolver>& resolver() const { return resolver_; }

 private:
  forgel::RuntimeComponentsBuilder components_;
  std::shared_ptr<TokenResolver> resolver_;
};

}  // namespace nimbra::config::lumet

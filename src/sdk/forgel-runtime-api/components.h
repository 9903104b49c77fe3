// The pluggable parts of a cloud call other than interceptors, retries, time and identities:
// auth schemes and signers, the auth-scheme option resolver, the endpoint resolver, the HTTP
// client and connector, the request serializer and response deserializer, configuration
// validators and the DNS resolver, each with its shared handle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/auth.h"
#include "sdk/forgel-runtime-api/connector_settings.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/errors.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

class RuntimeComponents;
class RuntimeComponentsBuilder;
// Owned by the code that uses them (the orchestrator, the endpoint rules).
class Endpoint;
class EndpointResolverParams;
class AuthSchemeOptionResolverParams;

using VoidResult = std::expected<void, BoxError>;

// Hands out the identity resolver registered for a scheme; RuntimeComponents implements it.
class IdentityResolverLookup {
 public:
  virtual ~IdentityResolverLookup() = default;
  // This returns nullopt when no resolver is registered for the scheme.
  virtual std::optional<SharedIdentityResolver> identity_resolver(
      const AuthSchemeId& scheme_id) const = 0;
};

// A Signer changes the request in place, using the resolved identity and the endpoint's auth
// properties. It reports failure as a BoxError.
class Signer {
 public:
  virtual ~Signer() = default;
  // By default the debug form is just the type name. Overrides can add detail.
  virtual void fmt_debug(DebugFormatter& f) const { f.write("Signer"); }
  // endpoint_config can be empty() when the endpoint has no properties for the scheme, and its
  // document must then not be read.
  virtual VoidResult sign_http_request(Request& request, const Identity& identity,
                                       const AuthSchemeEndpointConfig& endpoint_config,
                                       const RuntimeComponents& components,
                                       const ConfigBag& config) const = 0;
};

// An AuthScheme ties a scheme id to its signer and to the way its identity resolver is found.
class AuthScheme {
 public:
  virtual ~AuthScheme() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("AuthScheme"); }
  virtual AuthSchemeId scheme_id() const = 0;
  // By default the resolver is looked up under this scheme's own id. An override can choose the
  // resolver another way.
  virtual std::optional<SharedIdentityResolver> identity_resolver(
      const IdentityResolverLookup& lookup) const {
    return lookup.identity_resolver(scheme_id());
  }
  // A reference is returned, so the signer must live at least as long as the scheme.
  virtual const Signer& signer() const = 0;
};

using SharedAuthScheme = std::shared_ptr<const AuthScheme>;

class AuthSchemeOptionResolver {
 public:
  virtual ~AuthSchemeOptionResolver() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("AuthSchemeOptionResolver"); }
  // Candidate options come back asynchronously as a list, or as an error.
  virtual base::Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>>
  resolve_auth_scheme_options_v2(const AuthSchemeOptionResolverParams& params,
                                 const ConfigBag& config) const = 0;
};

using SharedAuthSchemeOptionResolver = std::shared_ptr<const AuthSchemeOptionResolver>;

class EndpointResolver {
 public:
  virtual ~EndpointResolver() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("EndpointResolver"); }
  virtual base::Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
      const EndpointResolverParams& params) const = 0;
  // By default this does nothing and succeeds. The mutable reference lets an override adjust the
  // params.
  virtual VoidResult finalize_params(EndpointResolverParams& params) const { return {}; }
};

using SharedEndpointResolver = std::shared_ptr<const EndpointResolver>;

using ConnectorResult = std::expected<Response, ConnectorError>;

class HttpConnector {
 public:
  virtual ~HttpConnector() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("HttpConnector"); }
  // The connector takes the request by value. A transport failure comes back as a ConnectorError,
  // not as a Response.
  virtual base::Awaitable<ConnectorResult> call(Request request) const = 0;
};

using SharedHttpConnector = std::shared_ptr<const HttpConnector>;

// The name and optional version of an HTTP client; displays as "http#name[-version]".
struct ConnectorMetadata {
  std::string name;
  std::optional<std::string> version;
};
std::string to_string(const ConnectorMetadata& m);
void debug_fmt(DebugFormatter& f, const ConnectorMetadata& m);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("HttpClient"); }
  // This makes a connector from the given settings and the built components.
  virtual SharedHttpConnector http_connector(const HttpConnectorSettings& settings,
                                             const RuntimeComponents& components) const = 0;
  // The default accepts every configuration, and so does validate_final_config.
  virtual VoidResult validate_base_client_config(const RuntimeComponentsBuilder& components,
                                                 const ConfigBag& config) const {
    return {};
  }
  virtual VoidResult validate_final_config(const RuntimeComponents& components,
                                           const ConfigBag& config) const {
    return {};
  }
  // nullopt means the client reports no name or version.
  virtual std::optional<ConnectorMetadata> connector_metadata() const { return std::nullopt; }
};

using SharedHttpClient = std::shared_ptr<const HttpClient>;

class RequestSerializer {
 public:
  virtual ~RequestSerializer() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("RequestSerializer"); }
  // The input box is taken by value. The bag is mutable, so the serializer may record values in
  // it.
  virtual std::expected<Request, BoxError> serialize_input(TypeErasedBox input,
                                                           ConfigBag& config) const = 0;
};

using SharedRequestSerializer = std::shared_ptr<const RequestSerializer>;

class ResponseDeserializer {
 public:
  using Result = InterceptorContext::OutputOrError;
  // This is the interceptor context's output-or-error type.
  virtual ~ResponseDeserializer() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("ResponseDeserializer"); }
  // None: the operation does not stream its response.
  virtual std::optional<Result> deserialize_streaming(Response& response) const {
    return std::nullopt;
  }
  // This is a virtual of its own, separate from deserialize_streaming. Overriding one form leaves
  // the other returning nullopt.
  virtual std::optional<Result> deserialize_streaming_with_config(Response& response,
                                                                  const ConfigBag& config) const {
    return std::nullopt;
  }
  // Default: runs the config-taking form with a fresh bag.
  virtual Result deserialize_nonstreaming(const Response& response) const;
  // This is the one member every deserializer must override.
  virtual Result deserialize_nonstreaming_with_config(const Response& response,
                                                      const ConfigBag& config) const = 0;
};

using SharedResponseDeserializer = std::shared_ptr<const ResponseDeserializer>;

// The check has two phases. First the base client config is checked against the components
// builder, then the final config against the built components. Both default to success.
class ConfigValidator {
 public:
  virtual ~ConfigValidator() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("ConfigValidator"); }
  virtual VoidResult validate_base_client_config(const RuntimeComponentsBuilder& components,
                                                 const ConfigBag& config) const {
    return {};
  }
  virtual VoidResult validate_final_config(const RuntimeComponents& components,
                                           const ConfigBag& config) const {
    return {};
  }
};

// A validator object, or a plain function that takes part in the base-client check only.
class SharedConfigValidator {
 public:
  using BaseCheck = VoidResult (*)(const RuntimeComponentsBuilder&, const ConfigBag&);
  // The implicit conversion lets a shared validator object be passed wherever a
  // SharedConfigValidator is expected.
  SharedConfigValidator(std::shared_ptr<const ConfigValidator> v)
      : inner_(std::move(v)) {}  // NOLINT
  // This factory is the only way to wrap a plain function, because that constructor is private.
  static SharedConfigValidator base_client_config_fn(BaseCheck fn) {
    return SharedConfigValidator(fn);
  }

  bool is_function() const { return std::holds_alternative<BaseCheck>(inner_); }
  VoidResult validate_base_client_config(const RuntimeComponentsBuilder& components,
                                         const ConfigBag& config) const;
  // Always succeeds for the function form.
  VoidResult validate_final_config(const RuntimeComponents& components,
                                   const ConfigBag& config) const;

 private:
  explicit SharedConfigValidator(BaseCheck fn) : inner_(fn) {}
  // The order of the alternatives matters, because the .cpp reaches the shared object through
  // std::get<0>.
  std::variant<std::shared_ptr<const ConfigValidator>, BaseCheck> inner_;
};

void debug_fmt(DebugFormatter& f, const SharedConfigValidator& v);

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // By default the debug form is just the type name.
  virtual void fmt_debug(DebugFormatter& f) const { f.write("DnsResolver"); }
  // The IP addresses of the host (as text, each in its own version), in the system's order.
  virtual base::Awaitable<std::expected<std::vector<std::string>, ResolveDnsError>> resolve(
      std::string name) const = 0;
};

using SharedDnsResolver = std::shared_ptr<const DnsResolver>;

}  // namespace forgel

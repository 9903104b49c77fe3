#pragma once

// An operation assembled by hand for an endpoint without a service model (the instance metadata
// service, a container credentials endpoint): a service and operation name, a configuration
// layer and components named "operation", further runtime plugins, and two plain functions, one
// from the typed input to a request and one from the loaded response to the typed output or the
// operation's error. `build` freezes it into an immutable Operation that runs through the same
// driver as every generated operation (hooks, endpoint and auth, retries, time-outs).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/instances/operation_glue.h"
#include "sdk/forgel-types/behavior_version.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel::operation {

// The empty type: the input of an operation that needs none, and the parameters of the static
// resolvers.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};
void debug_fmt(DebugFormatter& f, Unit);

template <class I>
using SerializeFn = std::function<std::expected<Request, BoxError>(I)>;
template <class O, class E>
using DeserializeFn = std::function<std::expected<O, E>(const Response&)>;

// Turns the erased input back into I and calls the function; the bag is not passed on.
template <class I>
class FnSerializer final : public RequestSerializer {
 public:
  explicit FnSerializer(SerializeFn<I> f) : f_(std::move(f)) {}
  void fmt_debug(DebugFormatter& f) const override { f.write("FnSerializer"); }
  std::expected<Request, BoxError> serialize_input(TypeErasedBox input, ConfigBag&) const override {
    auto typed = std::move(input).template downcast<I>();
    if (!typed) invariant_failed("correct type");
    return f_(std::move(*typed));
  }

 private:
  SerializeFn<I> f_;
};

// Non-streaming only: the driver always loads the whole body first. An error of the function is
// the attempt's operation error.
template <class O, class E>
class FnDeserializer final : public ResponseDeserializer {
 public:
  explicit FnDeserializer(DeserializeFn<O, E> f) : f_(std::move(f)) {}
  void fmt_debug(DebugFormatter& f) const override { f.write("FnDeserializer"); }
  Result deserialize_nonstreaming(const Response& response) const override { return run(response); }
  Result deserialize_nonstreaming_with_config(const Response& response,
                                              const ConfigBag&) const override {
    return run(response);
  }

 private:
  Result run(const Response& response) const {
    auto out = f_(response);
    if (!out) {
      return std::unexpected(
          OrchestratorError::operation(TypeErasedError::make(std::move(out).error())));
    }
    return TypeErasedBox::make(std::move(*out));
  }
  DeserializeFn<O, E> f_;
};

// Answers "attempt" once and never retries.
class NeverRetryStrategy final : public RetryStrategy {
 public:
  void fmt_debug(DebugFormatter& f) const override { f.write("NeverRetryStrategy"); }
  std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
      const RuntimeComponents&, const ConfigBag&) const override {
    return AttemptDecision::attempt();
  }
  std::expected<AttemptDecision, BoxError> should_attempt_retry(const InterceptorContext&,
                                                                const RuntimeComponents&,
                                                                const ConfigBag&) const override {
    return AttemptDecision::do_not_attempt();
  }
};

// Resolves every request to one URL.
class StaticUriEndpointResolver final : public EndpointResolver {
 public:
  explicit StaticUriEndpointResolver(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  void fmt_debug(DebugFormatter& f) const override;
  base::Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
      const EndpointResolverParams& params) const override;
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
};

// Offers the same scheme ids, in order and without properties, for every request.
class StaticAuthSchemeOptionResolver final : public AuthSchemeOptionResolver {
 public:
  explicit StaticAuthSchemeOptionResolver(std::vector<AuthSchemeId> ids) : ids_(std::move(ids)) {}
  void fmt_debug(DebugFormatter& f) const override;
  const std::vector<AuthSchemeId>& auth_scheme_options() const { return ids_; }
  base::Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>>
  resolve_auth_scheme_options_v2(const AuthSchemeOptionResolverParams& params,
                                 const ConfigBag& config) const override;

 private:
  std::vector<AuthSchemeId> ids_;
};

// What the builder has collected; the typed builder below is a thin face over it.
struct OperationParts {
  std::optional<std::string> service_name;
  std::optional<std::string> operation_name;
  Layer config{"operation"};
  RuntimeComponentsBuilder components{"operation"};
  std::vector<SharedRuntimePlugin> runtime_plugins;
  std::optional<BehaviorVersion> behavior_version;

  void http_client(SharedHttpClient client);
  void endpoint_url(std::string_view url);
  void no_retry();
  void standard_retry(const RetryConfig& retry);
  void no_auth();
  void with_connection_poisoning();
  // The default plugins (retry partition = the service name), then the builder's own layer and
  // components, then the added plugins; ends the process without a service or operation name.
  RuntimePlugins build(std::string& service, std::string& operation) &&;
};

template <class I = Unit, class O = Unit, class E = Unit>
class OperationBuilder {
 public:
  OperationBuilder() = default;
  explicit OperationBuilder(OperationParts parts) : p_(std::move(parts)) {}

  OperationBuilder service_name(std::string name) && {
    p_.service_name = std::move(name);
    return std::move(*this);
  }
  OperationBuilder operation_name(std::string name) && {
    p_.operation_name = std::move(name);
    return std::move(*this);
  }
  OperationBuilder http_client(SharedHttpClient client) && {
    p_.http_client(std::move(client));
    return std::move(*this);
  }
  OperationBuilder endpoint_url(std::string_view url) && {
    p_.endpoint_url(url);
    return std::move(*this);
  }
  OperationBuilder retry_classifier(SharedRetryClassifier classifier) && {
    p_.components.push_retry_classifier(std::move(classifier));
    return std::move(*this);
  }
  OperationBuilder no_retry() && {
    p_.no_retry();
    return std::move(*this);
  }
  OperationBuilder standard_retry(const RetryConfig& retry) && {
    p_.standard_retry(retry);
    return std::move(*this);
  }
  OperationBuilder timeout_config(TimeoutConfig timeouts) && {
    p_.config.store_put(std::move(timeouts));
    return std::move(*this);
  }
  OperationBuilder no_auth() && {
    p_.no_auth();
    return std::move(*this);
  }
  OperationBuilder sleep_impl(SharedAsyncSleep sleep) && {
    p_.components.set_sleep_impl(std::move(sleep));
    return std::move(*this);
  }
  OperationBuilder interceptor(SharedInterceptor interceptor) && {
    p_.components.push_interceptor(std::move(interceptor));
    return std::move(*this);
  }
  OperationBuilder with_connection_poisoning() && {
    p_.with_connection_poisoning();
    return std::move(*this);
  }
  OperationBuilder runtime_plugin(SharedRuntimePlugin plugin) && {
    p_.runtime_plugins.push_back(std::move(plugin));
    return std::move(*this);
  }
  OperationBuilder behavior_version(BehaviorVersion version) && {
    p_.behavior_version = version;
    return std::move(*this);
  }
  // The input type becomes I2.
  template <class I2>
  OperationBuilder<I2, O, E> serializer(SerializeFn<I2> f) && {
    p_.config.store_put(SharedRequestSerializer(std::make_shared<FnSerializer<I2>>(std::move(f))));
    return OperationBuilder<I2, O, E>(std::move(p_));
  }
  // The output and error types become O2 and E2.
  template <class O2, class E2>
  OperationBuilder<I, O2, E2> deserializer(DeserializeFn<O2, E2> f) && {
    p_.config.store_put(
        SharedResponseDeserializer(std::make_shared<FnDeserializer<O2, E2>>(std::move(f))));
    return OperationBuilder<I, O2, E2>(std::move(p_));
  }

  instances::Operation<I, O, E> build() && {
    static_assert(std::is_base_of_v<Error, E>, "an operation's error type is an Error");
    std::string service, operation;
    RuntimePlugins plugins = std::move(p_).build(service, operation);
    return instances::Operation<I, O, E>(std::move(service), std::move(operation),
                                         std::move(plugins));
  }

 private:
  OperationParts p_;
};

}  // namespace forgel::operation

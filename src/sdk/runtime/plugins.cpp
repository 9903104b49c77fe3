#include "sdk/runtime/plugins.h"

#include <memory>

#include "sdk/runtime/auth_schemes.h"
#include "sdk/runtime/invocation_id.h"
#include "sdk/runtime/request_info.h"
#include "sdk/runtime/user_agent.h"

namespace nimbra::runtime {

void push_standard_interceptors(forgel::RuntimeComponentsBuilder& builder) {
  using forgel::SharedInterceptor;
  builder.push_interceptor(
      SharedInterceptor::permanent(std::make_shared<ServiceClockSkewInterceptor>()));
  builder.push_interceptor(
      SharedInterceptor::permanent(std::make_shared<RequestInfoInterceptor>()));
  builder.push_interceptor(SharedInterceptor::permanent(std::make_shared<UserAgentInterceptor>()));
  builder.push_interceptor(
      SharedInterceptor::permanent(std::make_shared<InvocationIdInterceptor>()));
  builder.push_interceptor(
      SharedInterceptor::permanent(std::make_shared<RecursionDetectionInterceptor>()));
}

void push_auth_schemes(forgel::RuntimeComponentsBuilder& builder) {
  builder.push_auth_scheme(std::make_shared<const Nim4AuthScheme>());
  builder.push_auth_scheme(std::make_shared<const Nim4aAuthScheme>());
}

forgel::SharedRuntimePlugin signing_and_interceptors_plugin() {
  forgel::RuntimeComponentsBuilder b("nimbra_signing_and_interceptors");
  push_auth_schemes(b);
  push_standard_interceptors(b);
  forgel::StaticRuntimePlugin p;
  p.with_order(forgel::Order::Defaults);
  p.with_runtime_components(std::move(b));
  return std::make_shared<forgel::StaticRuntimePlugin>(std::move(p));
}

std::vector<forgel::SharedRuntimePlugin> default_plugins(
    forgel::orchestrator::DefaultPluginSettings settings) {
  auto plugins = forgel::orchestrator::default_plugins(std::move(settings));
  plugins.push_back(signing_and_interceptors_plugin());
  return plugins;
}

}  // namespace nimbra::runtime

/*
 * Registers the SDK's standard interceptors and its two signing auth schemes on a runtime
 * components builder. It also implements the interceptor that turns the configured retry mode into
 * a runtime feature. That tracker only reads the bag before serialization and appends the feature
 * to interceptor state. UserAgentInterceptor later collects runtime features from there into its
 * business metrics before signing.
 */
#include "sdk/runtime/plugins.h"

#include <memory>

#include "sdk/forgel-types/retry_config.h"
#include "sdk/runtime/auth_schemes.h"
#include "sdk/runtime/features.h"
#include "sdk/runtime/invocation_id.h"
#include "sdk/runtime/request_info.h"
#include "sdk/runtime/user_agent.h"

namespace nimbra::runtime {

forgel::HookResult RetryModeFeatureTrackerInterceptor::read_before_serialization(
    const forgel::InterceptorContext&, const forgel::RuntimeComponents&,
    forgel::ConfigBag& config) {
  // With no RetryConfig in the bag nothing is recorded, and any mode other than Adaptive is
  // recorded as Standard.
  if (const auto* retry = config.load<forgel::RetryConfig>()) {
    config.interceptor_state().store_append(retry->mode == forgel::RetryMode::Adaptive
                                                ? RuntimeFeature::RetryModeAdaptive
                                                : RuntimeFeature::RetryModeStandard);
  }
  return {};
}

void push_standard_interceptors(forgel::RuntimeComponentsBuilder& builder) {
  using forgel::SharedInterceptor;
  // Interceptors are pushed in this order. ServiceClockSkewInterceptor is pushed as permanent
  // because the skew it stores is what gives RequestInfoInterceptor's header its ttl part.
  builder.push_interceptor(
      SharedInterceptor::permanent(std::make_shared<ServiceClockSkewInterceptor>()));
  // A caller may switch these three off for a call (their disable markers); the others always run.
  builder.push_interceptor(
      SharedInterceptor::with_disable_check(std::make_shared<RequestInfoInterceptor>()));
  builder.push_interceptor(
      SharedInterceptor::with_disable_check(std::make_shared<UserAgentInterceptor>()));
  builder.push_interceptor(
      SharedInterceptor::with_disable_check(std::make_shared<InvocationIdInterceptor>()));
  builder.push_interceptor(
      SharedInterceptor::permanent(std::make_shared<RecursionDetectionInterceptor>()));
}

// Each call creates fresh scheme objects, nim4 before nim4a.
void push_auth_schemes(forgel::RuntimeComponentsBuilder& builder) {
  builder.push_auth_scheme(std::make_shared<const Nim4AuthScheme>());
  builder.push_auth_scheme(std::make_shared<const Nim4aAuthScheme>());
}

}  // namespace nimbra::runtime

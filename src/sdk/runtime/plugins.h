// What a cloud service client registers beyond the generic runtime's defaults: the "nim4" and
// "nim4a" auth schemes and the SDK's standard interceptors, in their fixed order.
#pragma once

#include <vector>

#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/defaults/default_plugins.h"

namespace nimbra::runtime {

// Records the retry mode of the bag's RetryConfig as a runtime feature (RetryModeStandard or
// RetryModeAdaptive) at read_before_serialization, so that the user agent reports it.
class RetryModeFeatureTrackerInterceptor final : public forgel::Interceptor {
 public:
  std::string_view name() const override { return "RetryModeFeatureTrackerInterceptor"; }
  std::uint32_t implemented_hooks() const override {
    return forgel::hook_bit(forgel::Hook::ReadBeforeSerialization);
  }
  forgel::HookResult read_before_serialization(const forgel::InterceptorContext& ctx,
                                               const forgel::RuntimeComponents& components,
                                               forgel::ConfigBag& config) override;
};

// Adds ServiceClockSkewInterceptor, RequestInfoInterceptor, UserAgentInterceptor,
// InvocationIdInterceptor (with a new generator) and RecursionDetectionInterceptor, in this order;
// the second to the fourth can be switched off per call by their disable markers.
void push_standard_interceptors(forgel::RuntimeComponentsBuilder& builder);
// Adds the auth schemes "nim4" and "nim4a".
void push_auth_schemes(forgel::RuntimeComponentsBuilder& builder);

}  // namespace nimbra::runtime

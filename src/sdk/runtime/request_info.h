// The attempt header ("qel-sdk-request": give-up time, attempt, maximum attempts) and the
// measurement of how far the service's clock runs ahead of ours, which feeds the give-up time.
#pragma once

#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/forgel-types/duration.h"

namespace nimbra::runtime {

// How far the service clock ran ahead of the local clock at the last measured response, never
// negative. ServiceClockSkewInterceptor stores it in interceptor state, and the ttl computation
// reads it.
struct ServiceClockSkew {
  forgel::Duration inner{};
  static constexpr std::string_view kTypeName =
      "nimbra_runtime::service_clock_skew::ServiceClockSkew";
};
void debug_fmt(forgel::DebugFormatter& f, const ServiceClockSkew& s);

// Writes "qel-sdk-request" on every transmit, so each retry carries its own attempt number. It
// fails the attempt when the runtime components have no time source.
class RequestInfoInterceptor final : public forgel::Interceptor {
 public:
  std::string_view name() const override { return "RequestInfoInterceptor"; }
  std::uint32_t implemented_hooks() const override {
    return forgel::hook_bit(forgel::Hook::ModifyBeforeTransmit);
  }
  forgel::HookResult modify_before_transmit(forgel::InterceptorContext& ctx,
                                            const forgel::RuntimeComponents& components,
                                            forgel::ConfigBag& config) override;
};

// Measures skew from each response's Date header. A failure to measure is only logged, but a
// missing time source is an error.
class ServiceClockSkewInterceptor final : public forgel::Interceptor {
 public:
  std::string_view name() const override { return "ServiceClockSkewInterceptor"; }
  std::uint32_t implemented_hooks() const override {
    return forgel::hook_bit(forgel::Hook::ModifyBeforeDeserialization);
  }
  forgel::HookResult modify_before_deserialization(forgel::InterceptorContext& ctx,
                                                   const forgel::RuntimeComponents& components,
                                                   forgel::ConfigBag& config) override;
};

}  // namespace nimbra::runtime

// Marks the connection of an attempt that failed with a transient error so that the HTTP
// client's pool does not hand it out again: a broken or half-closed connection is likely to fail
// the retry too.
#pragma once

#include "sdk/forgel-runtime-api/interceptor.h"

namespace forgel {

class ConnectionPoisoningInterceptor final : public Interceptor {
 public:
  std::string_view name() const override { return "ConnectionPoisoningInterceptor"; }
  void fmt_debug(DebugFormatter& f) const override { f.write("ConnectionPoisoningInterceptor"); }
  std::uint32_t implemented_hooks() const override {
    return hook_bit(Hook::ModifyBeforeTransmit) | hook_bit(Hook::ReadAfterDeserialization);
  }

  // Plants an empty connection capture in the request (and in the bag for the later hook).
  HookResult modify_before_transmit(InterceptorContext& ctx, const RuntimeComponents& components,
                                    ConfigBag& config) override;
  // Asks the retry classifiers; a plain transient-error verdict poisons the captured connection.
  HookResult read_after_deserialization(const InterceptorContext& ctx,
                                        const RuntimeComponents& components,
                                        ConfigBag& config) override;
};

}  // namespace forgel

// Switches stalled-stream protection on for one operation: wraps the request body before
// transmission and the response body before deserialization in minimum-throughput bodies, and
// puts the request body's upload log into the bag for the transmit step's upload checker.
#pragma once

#include <functional>

#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/forgel-runtime-api/stalled_stream.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/throughput/throughput.h"
#include "sdk/forgel-types/body.h"

namespace forgel {

// The minimum-throughput body wrappers of the HTTP layer: each turns the inner body into the
// stream that records (upload) or checks (download) its progress.
struct MinimumThroughputBodies {
  std::function<SdkBody::StreamPtr(SdkBody&& inner, const SharedAsyncSleep&,
                                   const SharedTimeSource&, const SharedUploadLog&)>
      upload;
  std::function<SdkBody::StreamPtr(SdkBody&& inner, const SharedAsyncSleep&,
                                   const SharedTimeSource&, const StalledStreamProtectionConfig&)>
      download;
};

class StalledStreamProtectionInterceptor final : public Interceptor {
 public:
  explicit StalledStreamProtectionInterceptor(MinimumThroughputBodies bodies)
      : bodies_(std::move(bodies)) {}

  std::string_view name() const override { return "StalledStreamProtectionInterceptor"; }
  void fmt_debug(DebugFormatter& f) const override {
    f.write("StalledStreamProtectionInterceptor");
  }
  std::uint32_t implemented_hooks() const override {
    return hook_bit(Hook::ModifyBeforeTransmit) | hook_bit(Hook::ModifyBeforeDeserialization);
  }

  HookResult modify_before_transmit(InterceptorContext& ctx, const RuntimeComponents& components,
                                    ConfigBag& config) override;
  HookResult modify_before_deserialization(InterceptorContext& ctx,
                                           const RuntimeComponents& components,
                                           ConfigBag& config) override;

 private:
  MinimumThroughputBodies bodies_;
};

}  // namespace forgel

#pragma once

// Two small behaviours beside the operations: the retry classifier for operation errors without
// a retryable modelled variant, and the interceptor that records in the bag that the process-wide
// telemetry provider is the SDK's OpenTelemetry provider.

#include <cstdint>
#include <string_view>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-types/config_bag.h"

namespace forgel::instances {

// The SDK features recorded in a request's user agent (kept in the interceptor-state layer as a
// list).
enum class SdkFeature : std::uint8_t {
  Waiter,
  Paginator,
  GzipRequestCompression,
  ProtocolRpcV2Cbor,
  RetryModeStandard,
  RetryModeAdaptive,
  FlexibleChecksumsReqCrc32,
  FlexibleChecksumsReqCrc32c,
  FlexibleChecksumsReqCrc64,
  FlexibleChecksumsReqSha1,
  FlexibleChecksumsReqSha256,
  FlexibleChecksumsReqWhenSupported,
  FlexibleChecksumsReqWhenRequired,
  FlexibleChecksumsResWhenSupported,
  FlexibleChecksumsResWhenRequired,
  ObservabilityOtelMetrics,
};
std::string_view to_string(SdkFeature f);
void debug_fmt(DebugFormatter& f, SdkFeature v);

}  // namespace forgel::instances

template <>
struct forgel::StoreTraits<forgel::instances::SdkFeature> {
  static constexpr StoreKind kind = StoreKind::Append;
  static constexpr std::string_view type_name = "nimbra_forgel_runtime::sdk_feature::SdkFeature";
};

namespace forgel::instances {

// Judges only the operation's own errors: a variant modelled as retryable asks for a retry of
// its kind; every other error gets no opinion.
template <class Err>
class ModeledAsRetryableClassifier final : public RetryClassifier {
 public:
  // `error_path` is the error type's full path, shown in the marker of the debug form.
  explicit ModeledAsRetryableClassifier(std::string error_path = {})
      : marker_(error_path.empty() ? std::string("PhantomData")
                                   : "PhantomData<" + error_path + ">") {}
  void fmt_debug(DebugFormatter& f) const override {
    DebugStruct(f, "ModeledAsRetryableClassifier").field_raw("_inner", marker_).finish();
  }
  RetryAction classify_retry(const InterceptorContext& ctx) const override {
    const auto* outcome = ctx.output_or_error();
    if (outcome == nullptr || outcome->has_value()) return RetryAction::no_action_indicated();
    const TypeErasedError* err = outcome->error().as_operation();
    if (err == nullptr) return RetryAction::no_action_indicated();
    const Err* typed = err->downcast_ref<Err>();
    if (typed == nullptr) return RetryAction::no_action_indicated();
    if (auto kind = typed->retryable_error_kind()) return RetryAction::retryable_error(*kind);
    return RetryAction::no_action_indicated();
  }
  std::string_view name() const override { return "Errors Modeled As Retryable"; }
  RetryClassifierPriority priority() const override {
    return RetryClassifierPriority::modeled_as_retryable_classifier();
  }

 private:
  std::string marker_;
};

class ObservabilityFeatureTrackerInterceptor final : public Interceptor {
 public:
  std::string_view name() const override { return "ObservabilityFeatureTrackerInterceptor"; }
  void fmt_debug(DebugFormatter& f) const override {
    f.write("ObservabilityFeatureTrackerInterceptor");
  }
  std::uint32_t implemented_hooks() const override { return hook_bit(Hook::ReadBeforeExecution); }
  HookResult read_before_execution(const InterceptorContext& ctx, ConfigBag& config) override;
};

}  // namespace forgel::instances

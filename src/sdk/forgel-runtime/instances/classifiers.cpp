/*
 * Gives each SdkFeature its printed name, and before each execution appends the OpenTelemetry
 * metrics feature to the config bag when the process-wide telemetry provider's meter provider
 * carries the SDK's provider name. The name table and the interceptor share no state; the
 * interceptor only reads the global provider and writes the bag.
 */
#include "sdk/forgel-runtime/instances/classifiers.h"

#include "sdk/forgel-runtime/observability/telemetry.h"

namespace forgel::instances {

std::string_view to_string(SdkFeature f) {
  // Indexed by the enum's underlying value, so the names must stay in the enum's declaration
  // order; a new variant needs its name at the same position.
  static constexpr std::string_view kNames[] = {"Waiter",
                                                "Paginator",
                                                "GzipRequestCompression",
                                                "ProtocolRpcV2Cbor",
                                                "RetryModeStandard",
                                                "RetryModeAdaptive",
                                                "FlexibleChecksumsReqCrc32",
                                                "FlexibleChecksumsReqCrc32c",
                                                "FlexibleChecksumsReqCrc64",
                                                "FlexibleChecksumsReqSha1",
                                                "FlexibleChecksumsReqSha256",
                                                "FlexibleChecksumsReqWhenSupported",
                                                "FlexibleChecksumsReqWhenRequired",
                                                "FlexibleChecksumsResWhenSupported",
                                                "FlexibleChecksumsResWhenRequired",
                                                "ObservabilityOtelMetrics"};
  return kNames[static_cast<int>(f)];
}

void debug_fmt(DebugFormatter& f, SdkFeature v) { f.write(to_string(v)); }

// Returns an empty result on every path, so this hook never fails an execution; with no global
// provider set, nothing is recorded.
HookResult ObservabilityFeatureTrackerInterceptor::read_before_execution(const InterceptorContext&,
                                                                         ConfigBag& config) {
  auto provider = observability::global_telemetry_provider();
  if (!provider) return {};
  if ((*provider)->meter_provider().provider_name() == "NimbraForgelObservabilityOtelProvider") {
    // The feature's store kind is Append, so each execution adds one entry to the list in the
    // interceptor-state layer instead of replacing it.
    config.interceptor_state().store_append(SdkFeature::ObservabilityOtelMetrics);
  }
  return {};
}

}  // namespace forgel::instances

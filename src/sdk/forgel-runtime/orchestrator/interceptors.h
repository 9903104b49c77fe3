#pragma once

// The hook runners: one per interceptor hook, each walking the operation's interceptor list once,
// offering the hook to every interceptor that implements it and is enabled, going on after
// failures, and returning the last failure (earlier ones are logged at DEBUG and dropped).

#include <expected>
#include <vector>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/errors.h"
#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/orchestrator/log.h"
#include "sdk/forgel-types/config_bag.h"

namespace forgel::orchestrator {

using HookRunResult = std::expected<void, InterceptorError>;
using InterceptorList = std::vector<Tracked<SharedInterceptor>>;

// The enable filter: the interceptor when it has no enable check or its check answers true.
const SharedInterceptor* interceptor_if_enabled(const SharedInterceptor& i,
                                                const ConfigBag& config);

class Interceptors {
 public:
  explicit Interceptors(const InterceptorList& list) : list_(list) {}

  // Hook 0, run over the client's or the operation's list (the TRACE text names which).
  static HookRunResult read_before_execution(bool operation_list, const InterceptorList& list,
                                             const InterceptorContext& ctx, ConfigBag& config);

  // Hooks 1 to 18.
  HookRunResult run(Hook hook, InterceptorContext& ctx, const RuntimeComponents& components,
                    ConfigBag& config) const;

#define FORGEL_RUNNER(name, hook)                                                  \
  HookRunResult name(InterceptorContext& ctx, const RuntimeComponents& components, \
                     ConfigBag& config) const {                                    \
    return run(Hook::hook, ctx, components, config);                               \
  }
  FORGEL_RUNNER(modify_before_serialization, ModifyBeforeSerialization)
  FORGEL_RUNNER(read_before_serialization, ReadBeforeSerialization)
  FORGEL_RUNNER(read_after_serialization, ReadAfterSerialization)
  FORGEL_RUNNER(modify_before_retry_loop, ModifyBeforeRetryLoop)
  FORGEL_RUNNER(read_before_attempt, ReadBeforeAttempt)
  FORGEL_RUNNER(modify_before_signing, ModifyBeforeSigning)
  FORGEL_RUNNER(read_before_signing, ReadBeforeSigning)
  FORGEL_RUNNER(read_after_signing, ReadAfterSigning)
  FORGEL_RUNNER(modify_before_transmit, ModifyBeforeTransmit)
  FORGEL_RUNNER(read_before_transmit, ReadBeforeTransmit)
  FORGEL_RUNNER(read_after_transmit, ReadAfterTransmit)
  FORGEL_RUNNER(modify_before_deserialization, ModifyBeforeDeserialization)
  FORGEL_RUNNER(read_before_deserialization, ReadBeforeDeserialization)
  FORGEL_RUNNER(read_after_deserialization, ReadAfterDeserialization)
  FORGEL_RUNNER(modify_before_attempt_completion, ModifyBeforeAttemptCompletion)
  FORGEL_RUNNER(read_after_attempt, ReadAfterAttempt)
  FORGEL_RUNNER(modify_before_completion, ModifyBeforeCompletion)
  FORGEL_RUNNER(read_after_execution, ReadAfterExecution)
#undef FORGEL_RUNNER

 private:
  const InterceptorList& list_;
};

}  // namespace forgel::orchestrator

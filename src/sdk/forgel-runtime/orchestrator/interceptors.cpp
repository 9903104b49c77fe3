/*
 * Runs interceptor hooks over an ordered list of shared interceptors. Both entry points hand a
 * per-interceptor callback to the walk template. read_before_execution calls the hook directly on
 * a const context, while run goes through call_hook, which maps a Hook value to the matching
 * interceptor method. The walk skips interceptors that do not provide the hook or are not enabled
 * for the config, and holds at most one failure at a time.
 */
#include "sdk/forgel-runtime/orchestrator/interceptors.h"

#include <optional>
#include <string>

#include "sdk/forgel-runtime/orchestrator/log.h"

namespace forgel::orchestrator {

const SharedInterceptor* interceptor_if_enabled(const SharedInterceptor& i,
                                                const ConfigBag& config) {
  return i.enabled(config) ? &i : nullptr;
}

namespace {

// Every Hook value except ReadBeforeExecution also passes the runtime components; a value outside
// the listed cases falls through to a success result.
HookResult call_hook(Hook hook, Interceptor& i, InterceptorContext& ctx,
                     const RuntimeComponents& rc, ConfigBag& cfg) {
  switch (hook) {
    case Hook::ReadBeforeExecution:
      return i.read_before_execution(ctx, cfg);
    case Hook::ModifyBeforeSerialization:
      return i.modify_before_serialization(ctx, rc, cfg);
    case Hook::ReadBeforeSerialization:
      return i.read_before_serialization(ctx, rc, cfg);
    case Hook::ReadAfterSerialization:
      return i.read_after_serialization(ctx, rc, cfg);
    case Hook::ModifyBeforeRetryLoop:
      return i.modify_before_retry_loop(ctx, rc, cfg);
    case Hook::ReadBeforeAttempt:
      return i.read_before_attempt(ctx, rc, cfg);
    case Hook::ModifyBeforeSigning:
      return i.modify_before_signing(ctx, rc, cfg);
    case Hook::ReadBeforeSigning:
      return i.read_before_signing(ctx, rc, cfg);
    case Hook::ReadAfterSigning:
      return i.read_after_signing(ctx, rc, cfg);
    case Hook::ModifyBeforeTransmit:
      return i.modify_before_transmit(ctx, rc, cfg);
    case Hook::ReadBeforeTransmit:
      return i.read_before_transmit(ctx, rc, cfg);
    case Hook::ReadAfterTransmit:
      return i.read_after_transmit(ctx, rc, cfg);
    case Hook::ModifyBeforeDeserialization:
      return i.modify_before_deserialization(ctx, rc, cfg);
    case Hook::ReadBeforeDeserialization:
      return i.read_before_deserialization(ctx, rc, cfg);
    case Hook::ReadAfterDeserialization:
      return i.read_after_deserialization(ctx, rc, cfg);
    case Hook::ModifyBeforeAttemptCompletion:
      return i.modify_before_attempt_completion(ctx, rc, cfg);
    case Hook::ReadAfterAttempt:
      return i.read_after_attempt(ctx, rc, cfg);
    case Hook::ModifyBeforeCompletion:
      return i.modify_before_completion(ctx, rc, cfg);
    case Hook::ReadAfterExecution:
      return i.read_after_execution(ctx, rc, cfg);
  }
  return {};
}

// The walk shared by every runner. `invoke` calls the hook on one interceptor.
template <class Invoke>
HookRunResult walk(Hook hook, const InterceptorList& list, const ConfigBag& config,
                   Invoke&& invoke) {
  // held and held_name describe the latest failure seen so far; both are set together, so
  // held_name is present whenever held is.
  std::optional<std::string> held_name;
  BoxError held;
  for (const auto& entry : list) {
    const SharedInterceptor& shared = entry.value;
    if (!shared.provides(hook)) continue;
    const SharedInterceptor* enabled = interceptor_if_enabled(shared, config);
    if (enabled == nullptr) continue;
    HookResult r = invoke(enabled->interceptor());
    if (r) continue;
    // A newer failure replaces the held one, and the replaced error is written at DEBUG as
    // "name::hook: message" and otherwise dropped. For example, with A failing, B passing and C
    // failing, A's error is logged and C's is returned.
    if (held) {
      if (log::enabled(log::Level::Debug)) {
        std::string text = *held_name;
        text += "::";
        text += hook_name(hook);
        text += ": ";
        text += error_context_display(*held);
        log::write(log::Level::Debug, log::kInterceptors, std::move(text), {});
      }
    }
    held = std::move(r).error();
    held_name = std::string(shared.name());
  }
  if (!held) return {};
  // The returned error carries the hook and the name of the interceptor whose failure was kept.
  return std::unexpected(InterceptorError::hook(hook, std::move(held_name), std::move(held)));
}

}  // namespace

// This is static because hook 0 runs over a list passed in, either the client's or the
// operation's, rather than over list_.
HookRunResult Interceptors::read_before_execution(bool operation_list, const InterceptorList& list,
                                                  const InterceptorContext& ctx,
                                                  ConfigBag& config) {
  if (log::enabled(log::Level::Trace)) {
    log::write(log::Level::Trace, log::kInterceptors,
               std::string("running ") + (operation_list ? "operation" : "client") +
                   " `read_before_execution` interceptors",
               {});
  }
  return walk(Hook::ReadBeforeExecution, list, config,
              [&](Interceptor& i) { return i.read_before_execution(ctx, config); });
}

HookRunResult Interceptors::run(Hook hook, InterceptorContext& ctx,
                                const RuntimeComponents& components, ConfigBag& config) const {
  if (log::enabled(log::Level::Trace)) {
    log::write(log::Level::Trace, log::kInterceptors,
               "running `" + std::string(hook_name(hook)) + "` interceptors", {});
  }
  // list_ is a reference, so the list given to the constructor must outlive every call.
  return walk(hook, list_, config,
              [&](Interceptor& i) { return call_hook(hook, i, ctx, components, config); });
}

}  // namespace forgel::orchestrator

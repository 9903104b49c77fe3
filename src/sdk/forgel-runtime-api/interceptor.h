// Interceptors: hooks that the orchestrator calls at fixed points of every operation, and the
// shared handle that carries an interceptor's hook word and optional enable check.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/errors.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

class RuntimeComponents;

using HookResult = std::expected<void, BoxError>;

// Every hook does nothing and succeeds unless overridden. Hooks named read get the context
// read-only, hooks named modify may change it; all may store values in the bag. Interceptors are
// shared between tasks, so hooks keep any state of their own behind their own locks.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write(name()); }
  virtual std::string_view name() const = 0;
  // The hooks this interceptor provides, bit k for hook k (Hook); all 32 bits unless declared.
  virtual std::uint32_t implemented_hooks() const { return 0xFFFFFFFFu; }

  virtual HookResult read_before_execution(const InterceptorContext& ctx, ConfigBag& config) {
    return {};
  }
  virtual HookResult modify_before_serialization(InterceptorContext& ctx,
                                                 const RuntimeComponents& components,
                                                 ConfigBag& config) {
    return {};
  }
  virtual HookResult read_before_serialization(const InterceptorContext& ctx,
                                               const RuntimeComponents& components,
                                               ConfigBag& config) {
    return {};
  }
  virtual HookResult read_after_serialization(const InterceptorContext& ctx,
                                              const RuntimeComponents& components,
                                              ConfigBag& config) {
    return {};
  }
  virtual HookResult modify_before_retry_loop(InterceptorContext& ctx,
                                              const RuntimeComponents& components,
                                              ConfigBag& config) {
    return {};
  }
  virtual HookResult read_before_attempt(const InterceptorContext& ctx,
                                         const RuntimeComponents& components, ConfigBag& config) {
    return {};
  }
  virtual HookResult modify_before_signing(InterceptorContext& ctx,
                                           const RuntimeComponents& components, ConfigBag& config) {
    return {};
  }
  virtual HookResult read_before_signing(const InterceptorContext& ctx,
                                         const RuntimeComponents& components, ConfigBag& config) {
    return {};
  }
  virtual HookResult read_after_signing(const InterceptorContext& ctx,
                                        const RuntimeComponents& components, ConfigBag& config) {
    return {};
  }
  virtual HookResult modify_before_transmit(InterceptorContext& ctx,
                                            const RuntimeComponents& components,
                                            ConfigBag& config) {
    return {};
  }
  virtual HookResult read_before_transmit(const InterceptorContext& ctx,
                                          const RuntimeComponents& components, ConfigBag& config) {
    return {};
  }
  virtual HookResult read_after_transmit(const InterceptorContext& ctx,
                                         const RuntimeComponents& components, ConfigBag& config) {
    return {};
  }
  virtual HookResult modify_before_deserialization(InterceptorContext& ctx,
                                                   const RuntimeComponents& components,
                                                   ConfigBag& config) {
    return {};
  }
  virtual HookResult read_before_deserialization(const InterceptorContext& ctx,
                                                 const RuntimeComponents& components,
                                                 ConfigBag& config) {
    return {};
  }
  virtual HookResult read_after_deserialization(const InterceptorContext& ctx,
                                                const RuntimeComponents& components,
                                                ConfigBag& config) {
    return {};
  }
  virtual HookResult modify_before_attempt_completion(InterceptorContext& ctx,
                                                      const RuntimeComponents& components,
                                                      ConfigBag& config) {
    return {};
  }
  virtual HookResult read_after_attempt(const InterceptorContext& ctx,
                                        const RuntimeComponents& components, ConfigBag& config) {
    return {};
  }
  virtual HookResult modify_before_completion(InterceptorContext& ctx,
                                              const RuntimeComponents& components,
                                              ConfigBag& config) {
    return {};
  }
  virtual HookResult read_after_execution(const InterceptorContext& ctx,
                                          const RuntimeComponents& components, ConfigBag& config) {
    return {};
  }
};

// Switches the interceptors of type T off when stored (set) in an operation's configuration bag.
template <class T>
struct InterceptorDisableMarker {
  static constexpr std::string_view kTypeName =
      "nimbra_forgel_runtime_api::client::interceptors::DisableInterceptor";
};
template <class T>
void debug_fmt(DebugFormatter& f, const InterceptorDisableMarker<T>&) {
  DebugStruct(f, "DisableInterceptor").finish_non_exhaustive();
}

// The handle through which components hold an interceptor: the interceptor, its hook word (asked
// once, when the handle is made) and an optional enable check over the configuration bag. An
// interceptor without a check is permanent.
class SharedInterceptor {
 public:
  using EnableCheck = std::function<bool(const ConfigBag&)>;

  // Permanent: no enable check.
  static SharedInterceptor permanent(std::shared_ptr<Interceptor> interceptor);
  // With an enable check (typically: the interceptor type's disable marker is not set).
  static SharedInterceptor with_check(std::shared_ptr<Interceptor> interceptor, EnableCheck check);
  template <class T>
  requires std::is_base_of_v<Interceptor, T>
  static SharedInterceptor permanent(std::shared_ptr<T> interceptor) {
    return permanent(std::shared_ptr<Interceptor>(std::move(interceptor)));
  }
  // With the enable check of T's type: enabled unless the bag holds a set
  // InterceptorDisableMarker<T>.
  template <class T>
  requires std::is_base_of_v<Interceptor, T>
  static SharedInterceptor with_disable_check(std::shared_ptr<T> interceptor) {
    return with_check(std::shared_ptr<Interceptor>(std::move(interceptor)),
                      [](const ConfigBag& config) {
                        return config.load<InterceptorDisableMarker<T>>() == nullptr;
                      });
  }

  Interceptor& interceptor() const { return *interceptor_; }
  Interceptor* operator->() const { return interceptor_.get(); }
  std::string_view name() const { return interceptor_->name(); }
  // True when there is no check, otherwise the check's answer.
  bool enabled(const ConfigBag& config) const { return !check_ || (*check_)(config); }
  bool is_permanent() const { return check_ == nullptr; }
  std::uint32_t hook_word() const { return hooks_; }
  bool provides(Hook h) const { return (hooks_ & hook_bit(h)) != 0; }

 private:
  SharedInterceptor(std::shared_ptr<Interceptor> i, std::shared_ptr<const EnableCheck> c)
      : interceptor_(std::move(i)),
        check_(std::move(c)),
        hooks_(interceptor_->implemented_hooks()) {}
  std::shared_ptr<Interceptor> interceptor_;
  std::shared_ptr<const EnableCheck> check_;
  std::uint32_t hooks_;
};

void debug_fmt(DebugFormatter& f, const SharedInterceptor& i);

}  // namespace forgel

// One random id per operation ("qel-sdk-invocation-id"), the same on every attempt, so that the
// service can tell retries from new calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/forgel-runtime-api/interceptor.h"

namespace nimbra::runtime {

struct InvocationId {
  std::string value;
  static constexpr std::string_view kTypeName = "nimbra_runtime::invocation_id::InvocationId";
};
void debug_fmt(forgel::DebugFormatter& f, const InvocationId& id);

class InvocationIdMaker {
 public:
  virtual ~InvocationIdMaker() = default;
  virtual void fmt_debug(forgel::DebugFormatter& f) const { f.write("InvocationIdMaker"); }
  // An id, nothing (no header for the operation), or an error (the operation fails).
  virtual std::expected<std::optional<InvocationId>, forgel::BoxError> make() const = 0;
};

// A generator placed in the configuration bag replaces the interceptor's own.
struct SharedInvocationIdMaker {
  std::shared_ptr<const InvocationIdMaker> inner;
  static constexpr std::string_view kTypeName =
      "nimbra_runtime::invocation_id::SharedInvocationIdGenerator";
};
void debug_fmt(forgel::DebugFormatter& f, const SharedInvocationIdMaker& m);

// The SDK's random ids (invocation ids, idempotency tokens): a seed from the thread's
// non-cryptographic generator, and the next version-4 UUID text drawn from a wyrand state.
[[nodiscard]] std::uint64_t random_id_seed();
[[nodiscard]] std::string next_uuid_v4(std::uint64_t& state);

// Version-4 UUIDs from a wyrand generator, seeded from the thread's non-cryptographic generator.
class DefaultInvocationIdGenerator final : public InvocationIdMaker {
 public:
  DefaultInvocationIdGenerator();
  explicit DefaultInvocationIdGenerator(std::uint64_t seed) : rng_(seed) {}
  void fmt_debug(forgel::DebugFormatter& f) const override;
  std::expected<std::optional<InvocationId>, forgel::BoxError> make() const override;

 private:
  mutable std::mutex mutex_;
  mutable std::uint64_t rng_;
};

class InvocationIdInterceptor final : public forgel::Interceptor {
 public:
  std::string_view name() const override { return "InvocationIdInterceptor"; }
  void fmt_debug(forgel::DebugFormatter& f) const override;
  std::uint32_t implemented_hooks() const override {
    return forgel::hook_bit(forgel::Hook::ModifyBeforeRetryLoop) |
           forgel::hook_bit(forgel::Hook::ModifyBeforeTransmit);
  }
  forgel::HookResult modify_before_retry_loop(forgel::InterceptorContext& ctx,
                                              const forgel::RuntimeComponents& components,
                                              forgel::ConfigBag& config) override;
  forgel::HookResult modify_before_transmit(forgel::InterceptorContext& ctx,
                                            const forgel::RuntimeComponents& components,
                                            forgel::ConfigBag& config) override;

 private:
  DefaultInvocationIdGenerator default_;
};

}  // namespace nimbra::runtime

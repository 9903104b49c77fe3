/*
 * Declares the three small runtime plugins and their parts. NoAuthRuntimePlugin bundles the
 * no-auth signer, scheme and identity resolver; the content-length interceptor comes with its own
 * plugin; and MetricsRuntimePlugin carries the metrics interceptor and can only be made through
 * its Builder.
 */
#pragma once

// The small runtime plugins every client carries: the no-auth scheme, content-length enforcement
// of downloads, and client metrics.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/observability/telemetry.h"
#include "sdk/forgel-runtime/orchestrator/params.h"

namespace forgel::orchestrator {

// ---- No-auth scheme -----------------------------------------------------------------------

class NoAuthSigner final : public Signer {
 public:
  void fmt_debug(DebugFormatter& f) const override { f.write("NoAuthSigner"); }
  // Succeeds without touching the request, whatever identity or endpoint configuration it is
  // given.
  VoidResult sign_http_request(Request&, const Identity&, const AuthSchemeEndpointConfig&,
                               const RuntimeComponents&, const ConfigBag&) const override {
    return {};
  }
};

class NoAuthScheme final : public AuthScheme {
 public:
  void fmt_debug(DebugFormatter& f) const override;
  AuthSchemeId scheme_id() const override { return kNoAuthSchemeId; }
  // Returns a reference to the member signer, which lives only as long as this scheme.
  const Signer& signer() const override { return signer_; }

 private:
  NoAuthSigner signer_;
};

class NoAuthIdentityResolver final : public IdentityResolver {
 public:
  void fmt_debug(DebugFormatter& f) const override { f.write("NoAuthIdentityResolver"); }
  base::Awaitable<IdentityResult> resolve_identity(const RuntimeComponents& components,
                                                   const ConfigBag& config) const override;
};

// Registers "noAuth" with a signer that leaves the request alone and a resolver that yields the
// empty identity; each plugin gets an identity-cache partition of its own.
class NoAuthRuntimePlugin final : public RuntimePlugin {
 public:
  NoAuthRuntimePlugin();
  void fmt_debug(DebugFormatter& f) const override;
  // Returns the builder filled in the constructor; the builder passed in is ignored.
  BuilderRef runtime_components(const RuntimeComponentsBuilder&) const override { return builder_; }

 private:
  RuntimeComponentsBuilder builder_;
};

// ---- Content-length enforcement -----------------------------------------------------------

// Asks for enforcement on the current response; stored by the interceptor for GET requests.
struct EnableContentLengthEnforcement {};
void debug_fmt(DebugFormatter& f, const EnableContentLengthEnforcement&);

class EnforceContentLengthInterceptor final : public Interceptor {
 public:
  std::string_view name() const override { return "EnforceContentLength"; }
  void fmt_debug(DebugFormatter& f) const override { f.write("EnforceContentLengthInterceptor"); }
  // Only these two hooks run. read_before_transmit sets the marker that
  // modify_before_deserialization checks.
  std::uint32_t implemented_hooks() const override {
    return hook_bit(Hook::ReadBeforeTransmit) | hook_bit(Hook::ModifyBeforeDeserialization);
  }
  HookResult read_before_transmit(const InterceptorContext& ctx, const RuntimeComponents&,
                                  ConfigBag& config) override;
  HookResult modify_before_deserialization(InterceptorContext& ctx, const RuntimeComponents&,
                                           ConfigBag& config) override;
};

class EnforceContentLengthRuntimePlugin final : public RuntimePlugin {
 public:
  void fmt_debug(DebugFormatter& f) const override { f.write("EnforceContentLengthRuntimePlugin"); }
  BuilderRef runtime_components(const RuntimeComponentsBuilder&) const override;
};

// ---- Client metrics -----------------------------------------------------------------------

struct OperationTelemetry {
  // Either handle may be null, and the matching duration is then not recorded.
  std::shared_ptr<observability::Histogram> operation_duration;
  std::shared_ptr<observability::Histogram> attempt_duration;
};
void debug_fmt(DebugFormatter& f, const OperationTelemetry& t);

struct MeasurementsContainer {
  // Set in read_before_execution; it marks the start of the whole call, across retries.
  SystemTime call_start;
  // Incremented at the start of each attempt, so it holds the current attempt's number.
  std::uint32_t attempts = 0;
  // Start of the current attempt; it keeps the default SystemTime until the first attempt begins.
  SystemTime attempt_start;
};
void debug_fmt(DebugFormatter& f, const MeasurementsContainer& m);

class MetricsInterceptor final : public Interceptor {
 public:
  explicit MetricsInterceptor(SharedTimeSource time_source)
      : time_source_(std::move(time_source)) {}
  std::string_view name() const override { return "MetricsInterceptor"; }
  void fmt_debug(DebugFormatter& f) const override;
  std::uint32_t implemented_hooks() const override { return 0x50021; }
  HookResult read_before_execution(const InterceptorContext& ctx, ConfigBag& config) override;
  HookResult read_before_attempt(const InterceptorContext& ctx, const RuntimeComponents&,
                                 ConfigBag& config) override;
  HookResult read_after_attempt(const InterceptorContext& ctx, const RuntimeComponents&,
                                ConfigBag& config) override;
  HookResult read_after_execution(const InterceptorContext& ctx, const RuntimeComponents&,
                                  ConfigBag& config) override;

 private:
  // The same time source the plugin holds, so call and attempt times come from one clock.
  SharedTimeSource time_source_;
};

class MetricsRuntimePlugin final : public RuntimePlugin {
 public:
  class Builder {
   public:
    Builder& with_scope(std::string_view scope) {
      scope_ = scope;
      return *this;
    }
    // Keeps only the last time source given.
    Builder& with_time_source(SharedTimeSource time_source) {
      time_source_ = std::move(time_source);
      return *this;
    }
    Builder& with_metadata(Metadata metadata) {
      metadata_ = std::move(metadata);
      return *this;
    }
    // Fails with "Scope is required for MetricsRuntimePlugin." without a scope; without a time
    // source the plugin reads the system clock.
    std::expected<MetricsRuntimePlugin, BoxError> build() const;

   private:
    // Required; build fails while this is empty.
    std::optional<std::string_view> scope_;
    std::optional<SharedTimeSource> time_source_;
    std::optional<Metadata> metadata_;
  };

  // Nothing is set yet, so a scope must be given before build succeeds.
  static Builder builder() { return {}; }

  void fmt_debug(DebugFormatter& f) const override;
  std::optional<FrozenLayer> config() const override;
  BuilderRef runtime_components(const RuntimeComponentsBuilder&) const override;

  std::string_view scope() const { return scope_; }
  const SharedTimeSource& time_source() const { return time_source_; }

 private:
  // Private, so build is the only way to make one, and only after it has checked the scope.
  MetricsRuntimePlugin(std::string_view scope, SharedTimeSource ts, std::optional<Metadata> m);
  std::string_view scope_;
  SharedTimeSource time_source_;
  std::optional<Metadata> metadata_;
  // Made once in the constructor and held through a shared handle, so copies of the plugin share
  // the same interceptor setup.
  std::shared_ptr<const RuntimeComponentsBuilder> components_;
};

}  // namespace forgel::orchestrator

// The SDK's user agent: who sends each request (SDK, client, platform, language, environment,
// application, frameworks, connector) and which features the operation used, written into
// "user-agent" and "x-qel-user-agent" before signing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/runtime/features.h"
#include "sdk/types/app_name.h"
#include "sdk/types/env.h"
#include "sdk/types/origin.h"
#include "sdk/types/region.h"

namespace nimbra::runtime {

// Returned by AdditionalMetadata::create, and by the signing hook when connector metadata holds a
// disallowed character.
class InvalidMetadataValue final : public forgel::Error {
 public:
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("InvalidMetadataValue"); }
};

// The constructor is private, so create is the only way to build a value, and every instance
// passed its character check.
class AdditionalMetadata {
 public:
  // Letters, digits and !#$%&'*+-.^_`|~ only.
  static std::expected<AdditionalMetadata, InvalidMetadataValue> create(std::string value);
  const std::string& value() const { return value_; }

 private:
  explicit AdditionalMetadata(std::string v) : value_(std::move(v)) {}
  std::string value_;
};
void debug_fmt(forgel::DebugFormatter& f, const AdditionalMetadata& m);

class UserAgentHeaderError final : public forgel::Error {
 public:
  // Order matters: fmt_debug names each kind by its position.
  enum class Kind : std::uint8_t { MissingApiMetadata, InvalidHeaderValue, InvalidMetadataValue };
  // For InvalidHeaderValue, source carries the underlying HTTP error; for MissingApiMetadata it is
  // null.
  explicit UserAgentHeaderError(Kind k, forgel::BoxError source = nullptr)
      : kind_(k), source_(std::move(source)) {}
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  Kind kind_;
  forgel::BoxError source_;
};

// Built after serialization and stored in the bag. header_value renders the fields in a fixed
// order, with app/ last, and drops optional ones that are empty.
struct NimbraUserAgent {
  std::string sdk_name;
  std::string sdk_version;
  std::string ua_version;
  types::ApiMetadata api_metadata;
  std::string os_family;
  std::optional<std::string> os_version;
  std::string lang;
  std::string lang_version;
  // Rendered as md/ parts inside the language section.
  std::vector<AdditionalMetadata> lang_extras;
  std::optional<std::string> exec_env;
  BusinessMetrics business_metrics;
  // Filled oldest first, with duplicates removed, and holds at most ten entries.
  std::vector<types::FrameworkMetadata> framework_metadata;
  std::optional<types::AppName> app_name;
  // Connector metadata is appended here at signing time, on a copy of the stored value.
  std::vector<AdditionalMetadata> additional_metadata;

  static constexpr std::string_view kTypeName = "nimbra_runtime::user_agent::NimbraUserAgent";

  static NimbraUserAgent build_from_environment(const types::Env& env,
                                                types::ApiMetadata api_metadata);
  std::string header_value() const;
};
void debug_fmt(forgel::DebugFormatter& f, const NimbraUserAgent& ua);

// read_after_serialization needs ApiMetadata in the bag. modify_before_signing relies on the user
// agent that hook stored and stops with an invariant failure without it.
class UserAgentInterceptor final : public forgel::Interceptor {
 public:
  std::string_view name() const override { return "UserAgentInterceptor"; }
  std::uint32_t implemented_hooks() const override {
    return forgel::hook_bit(forgel::Hook::ReadAfterSerialization) |
           forgel::hook_bit(forgel::Hook::ModifyBeforeSigning);
  }
  forgel::HookResult read_after_serialization(const forgel::InterceptorContext& ctx,
                                              const forgel::RuntimeComponents& components,
                                              forgel::ConfigBag& config) override;
  forgel::HookResult modify_before_signing(forgel::InterceptorContext& ctx,
                                           const forgel::RuntimeComponents& components,
                                           forgel::ConfigBag& config) override;
};

// "x-qeln-trace-id" from "_X_QELN_TRACE_ID" inside a function environment.
class RecursionDetectionInterceptor final : public forgel::Interceptor {
 public:
  // Defaults to the real process environment; passing another Env changes where both variables are
  // read from.
  explicit RecursionDetectionInterceptor(types::Env env = types::Env::real())
      : env_(std::move(env)) {}
  std::string_view name() const override { return "RecursionDetectionInterceptor"; }
  void fmt_debug(forgel::DebugFormatter& f) const override;
  std::uint32_t implemented_hooks() const override {
    return forgel::hook_bit(forgel::Hook::ModifyBeforeSigning);
  }
  forgel::HookResult modify_before_signing(forgel::InterceptorContext& ctx,
                                           const forgel::RuntimeComponents& components,
                                           forgel::ConfigBag& config) override;

 private:
  types::Env env_;
};

// The trace id with bytes 00-1F, 7F and 80-FF percent-encoded.
std::string encode_trace_id(std::string_view id);

}  // namespace nimbra::runtime

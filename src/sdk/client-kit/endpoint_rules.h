#pragma once

// One endpoint-rule engine for every service client: a client supplies its rule table (the
// conditions, the results and the decision diagram over them) as constant data; the engine walks
// the diagram against the endpoint parameters and the partition table. The resolver keeps a
// single-slot cache of the last success, shared without a lock by every call of its client.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/client-kit/partitions.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/forgel-types/endpoint.h"

namespace nimbra::kit {

// The endpoint parameters of a client. Each client fills the fields its rules read; the others
// keep their defaults.
struct EndpointParams {
  // Which fields the client's own parameter type has, in the order its debug form prints them:
  // region, use_dual_stack, use_fips, endpoint; the security-token client adds
  // use_global_endpoint; the certificate client's are region, endpoint, use_fips,
  // use_dual_stack, service_type, with region and service_type required texts.
  enum class Shape : std::uint8_t { Standard, GlobalEndpoint, ServiceType };
  std::optional<std::string> region;
  bool use_dual_stack = false;
  bool use_fips = false;
  std::optional<std::string> endpoint;
  bool use_global_endpoint = false;
  std::optional<std::string> service_type;
  Shape shape = Shape::Standard;
  friend bool operator==(const EndpointParams&, const EndpointParams&) = default;
};
void debug_fmt(forgel::DebugFormatter& f, const EndpointParams& p);

// What the parameter builder requires of a client's parameters.
struct ParamsRequirements {
  bool region_required = false;
  bool service_type_required = false;
};

// A failed parameter build: "a required field was missing: `region`" or "invalid value for
// field: `region` - must be a valid host label".
class InvalidParams final : public forgel::Error {
 public:
  static InvalidParams missing_field(std::string_view field) { return {field, std::nullopt}; }
  static InvalidParams invalid_value(std::string_view field, std::string_view message) {
    return {field, std::string(message)};
  }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  InvalidParams(std::string_view field, std::optional<std::string> message)
      : field_(field), message_(std::move(message)) {}
  std::string field_;
  std::optional<std::string> message_;  // InvalidValue's message; none for MissingField
};

// Checks the region as a dotted host label and the client's required fields.
std::expected<EndpointParams, InvalidParams> build_params(EndpointParams params,
                                                          ParamsRequirements requirements);

// ---- Rule tables --------------------------------------------------------------------------

enum class Condition : std::uint8_t {
  EndpointSet,
  RegionSet,
  PartitionFound,  // looks the region up (once per walk); the partition is kept for the rest
  UseFips,
  UseDualStack,
  UseGlobalEndpoint,
  RegionIs,  // the region equals the argument
  ServiceTypeIs,
  PartitionSupportsFips,
  PartitionSupportsDualStack,
  PartitionNameIs,
};
struct ConditionRow {
  Condition test;
  std::string_view argument = {};
};

enum class Domain : std::uint8_t { DnsSuffix, DualStackDnsSuffix, Commercial, China };

// One result: an error message, the endpoint text itself, or "https://" + prefix + ["." +
// region] + "." + domain, optionally with a "nim4" auth scheme naming the signing region.
struct ResultRow {
  enum class Kind : std::uint8_t { Error, EndpointText, Url };
  enum class SigningRegion : std::uint8_t { None, Region, Fixed };
  Kind kind = Kind::Error;
  std::string_view text = {};  // Error: the message; Url: the host prefix
  bool with_region = true;
  Domain domain = Domain::DnsSuffix;
  SigningRegion signing_region = SigningRegion::None;
  std::string_view signing_name = {};
  std::string_view fixed_signing_region = {};
};

// The two common result rows: an error message, and a URL with the region and no auth scheme.
constexpr ResultRow error_row(std::string_view message) {
  return ResultRow{ResultRow::Kind::Error, message};
}
constexpr ResultRow url_row(std::string_view prefix, Domain domain) {
  return ResultRow{ResultRow::Kind::Url, prefix, true, domain};
}

// A node: its condition, the reference followed when it holds and when it does not. References:
// 1 and -1 are the terminals; 100000000 + k is result k; any other r is node |r| - 1 of the
// table (node 0 is the terminal), complemented when r is negative.
struct NodeRow {
  std::int32_t condition;
  std::int32_t high;
  std::int32_t low;
};

struct RuleSet {
  std::span<const ConditionRow> conditions;
  std::span<const ResultRow> results;
  std::span<const NodeRow> nodes;
};

inline constexpr std::int32_t kResultBase = 100000000;
constexpr std::int32_t result_ref(std::int32_t k) { return kResultBase + k; }

// The rule set the single sign-on portal and OIDC clients share: the same conditions and
// diagram, results differing only in the host labels ("portal.sso", "oidc" and their "-fips"
// forms).
extern const ConditionRow kSsoConditions[8];
extern const NodeRow kSsoNodes[14];
constexpr std::array<ResultRow, 13> sso_results(std::string_view label, std::string_view fips) {
  return {{
      {ResultRow::Kind::Error, "No endpoint rule matched"},
      {ResultRow::Kind::Error, "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {ResultRow::Kind::Error,
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {ResultRow::Kind::EndpointText},
      {ResultRow::Kind::Url, fips, true, Domain::DualStackDnsSuffix},
      {ResultRow::Kind::Error,
       "FIPS and DualStack are enabled, but this partition does not support one or both"},
      {ResultRow::Kind::Url, label, true, Domain::Commercial},
      {ResultRow::Kind::Url, fips, true, Domain::DnsSuffix},
      {ResultRow::Kind::Error, "FIPS is enabled but this partition does not support FIPS"},
      {ResultRow::Kind::Url, label, true, Domain::DualStackDnsSuffix},
      {ResultRow::Kind::Error,
       "DualStack is enabled but this partition does not support DualStack"},
      {ResultRow::Kind::Url, label, true, Domain::DnsSuffix},
      {ResultRow::Kind::Error, "Invalid Configuration: Missing Region"},
  }};
}

// One walk of the diagram.
std::expected<forgel::Endpoint, forgel::BoxError> evaluate_rules(
    const RuleSet& rules, const EndpointParams& params, const PartitionResolver& partitions);

// The resolver of one client: the rules, the process-wide partition table and the single-slot
// cache. It accepts EndpointResolverParams holding EndpointParams and nothing else ("params of
// expected type was not present").
class RulesEndpointResolver final : public forgel::EndpointResolver {
 public:
  RulesEndpointResolver(const RuleSet& rules, SharedPartitionResolver partitions)
      : rules_(&rules), partitions_(std::move(partitions)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override;
  base::Awaitable<std::expected<forgel::Endpoint, forgel::BoxError>> resolve_endpoint(
      const forgel::EndpointResolverParams& params) const override;

  // The synchronous resolution behind resolve_endpoint (a cache hit spares the walk).
  std::expected<forgel::Endpoint, forgel::BoxError> resolve(const EndpointParams& params) const;
  // Walks the rules taken so far (tests watch the cache through it).
  std::uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }

 private:
  struct CacheEntry {
    EndpointParams params;
    forgel::Endpoint endpoint;
  };
  const RuleSet* rules_;
  SharedPartitionResolver partitions_;
  // A plain lock: the standard library's atomic shared pointer hides its own lock from the
  // thread checker, which then reports its use as a race.
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const CacheEntry> cache_;
  mutable std::atomic<std::uint64_t> walks_{0};
};

// How an operation fills its endpoint parameters from the call's bag: region, dual-stack, FIPS
// and endpoint URL always; the fixed service type and global-endpoint switch when given.
struct ParamsSource {
  ParamsRequirements requirements;
  std::optional<std::string_view> service_type;
  bool read_global_endpoint = false;
  // The fields of the client's own parameter type (debug form); a service type or a read
  // global-endpoint switch implies its shape.
  EndpointParams::Shape shape = EndpointParams::Shape::Standard;
};

// The read_before_execution hook every operation registers: checks the input's type, builds the
// parameters from the bag and stores them for the resolver. `expected_input` is the input type's
// name and `input_type` its id.
class EndpointParamsInterceptor final : public forgel::Interceptor {
 public:
  EndpointParamsInterceptor(std::string name, std::string expected_input, forgel::TypeId input_type,
                            ParamsSource source)
      : name_(std::move(name)),
        expected_input_(std::move(expected_input)),
        input_type_(input_type),
        source_(source) {}
  std::string_view name() const override { return name_; }
  std::uint32_t implemented_hooks() const override {
    return forgel::hook_bit(forgel::Hook::ReadBeforeExecution);
  }
  forgel::HookResult read_before_execution(const forgel::InterceptorContext& ctx,
                                           forgel::ConfigBag& config) override;

 private:
  std::string name_;
  std::string expected_input_;
  forgel::TypeId input_type_;
  ParamsSource source_;
};

// The parameters the bag's settings give (before validation); for tests and the interceptor.
EndpointParams params_from_bag(const forgel::ConfigBag& config, const ParamsSource& source);

// Whether the call uses the global endpoint (the security-token client's switch).
struct UseGlobalEndpoint {
  bool value = false;
  static constexpr std::string_view kTypeName = "nimbra_kit::UseGlobalEndpoint";
};
void debug_fmt(forgel::DebugFormatter& f, const UseGlobalEndpoint& v);

// An error with a context line and its cause ("endpoint params could not be built").
class ContextAttachedError final : public forgel::Error {
 public:
  ContextAttachedError(std::string context, forgel::BoxError source)
      : context_(std::move(context)), source_(std::move(source)) {}
  void fmt_display(std::string& out) const override { out += context_; }
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  std::string context_;
  forgel::BoxError source_;
};

}  // namespace nimbra::kit

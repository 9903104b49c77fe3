/*
 * Turns an operation's configuration into endpoint parameters, checks them, and resolves them to
 * an endpoint by walking a rule set: a decision diagram of condition rows, node rows and result
 * rows, evaluated against a partition resolver. The interceptor reads region, FIPS, dual-stack,
 * endpoint URL and, when asked, the global-endpoint flag from the config bag, validates them, and
 * stores them in interceptor state. The resolver fetches those parameters from the resolver
 * params, walks the rules, and keeps the last successful parameters/endpoint pair in a one-entry
 * cache guarded by a mutex.
 */
#include "sdk/client-kit/endpoint_rules.h"

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/types/region.h"

namespace nimbra::kit {

using forgel::BoxError;
using forgel::DebugFormatter;
using forgel::DebugStruct;
using forgel::Endpoint;
using forgel::ResolveEndpointError;

void debug_fmt(DebugFormatter& f, const EndpointParams& p) {
  DebugStruct s(f, "Params");
  // The service-type shape prints its fields in its own order, so a change to one branch does not
  // carry over to the other.
  if (p.shape == EndpointParams::Shape::ServiceType) {
    // Region and service type are required texts here (the builder refuses them absent).
    s.field("region", p.region.value_or(std::string()))
        .field("endpoint", p.endpoint)
        .field("use_fips", p.use_fips)
        .field("use_dual_stack", p.use_dual_stack)
        .field("service_type", p.service_type.value_or(std::string()))
        .finish();
    return;
  }
  s.field("region", p.region)
      .field("use_dual_stack", p.use_dual_stack)
      .field("use_fips", p.use_fips)
      .field("endpoint", p.endpoint);
  // Only the global-endpoint shape shows the flag; the plain shape prints just the four shared
  // fields.
  if (p.shape == EndpointParams::Shape::GlobalEndpoint) {
    s.field("use_global_endpoint", p.use_global_endpoint);
  }
  s.finish();
}

void debug_fmt(DebugFormatter& f, const UseGlobalEndpoint& v) {
  forgel::DebugTuple(f, "UseGlobalEndpoint").field(v.value).finish();
}

void InvalidParams::fmt_display(std::string& out) const {
  // An absent message marks a missing field, so `missing_field("region")` reads "a required field
  // was missing: `region`".
  if (!message_) {
    out += "a required field was missing: `" + field_ + "`";
  } else {
    out += "invalid value for field: `" + field_ + "` - " + *message_;
  }
}

void InvalidParams::fmt_debug(DebugFormatter& f) const {
  struct Kind {
    const std::optional<std::string>* message;
  };
  // The formatting callback captures nothing, so the message reaches it only through this pointer.
  Kind kind{&message_};
  DebugStruct(f, "InvalidParams")
      .field("field", field_)
      .field_erased("kind", &kind,
                    [](const void* p, DebugFormatter& f) {
                      const auto& m = *static_cast<const Kind*>(p)->message;
                      if (!m) {
                        f.write("MissingField");
                      } else {
                        DebugStruct(f, "InvalidValue").field("message", *m).finish();
                      }
                    })
      .finish();
}

void ContextAttachedError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "ContextAttachedError")
      .field("context", context_)
      .field("source", *source_)
      .finish();
}

std::expected<EndpointParams, InvalidParams> build_params(EndpointParams params,
                                                          ParamsRequirements requirements) {
  // Checks run in a fixed order, and the first failure is the one reported: missing region, then a
  // region that is not a host label, then a missing service type.
  if (!params.region && requirements.region_required) {
    return std::unexpected(InvalidParams::missing_field("region"));
  }
  if (params.region) {
    // Only the pass or fail of the label check matters here; its diagnostics are dropped.
    EndpointDiagnostics discarded;
    if (!check_host_label(*params.region, true, discarded)) {
      return std::unexpected(InvalidParams::invalid_value("region", "must be a valid host label"));
    }
  }
  if (!params.service_type && requirements.service_type_required) {
    return std::unexpected(InvalidParams::missing_field("service_type"));
  }
  return params;
}

// A node row's first column indexes this table. PartitionFound (index 2) fills the walk's
// partition as a side effect, and the partition tests at indexes 5 to 7 read false until it has
// run.
const ConditionRow kSsoConditions[8] = {
    {Condition::EndpointSet},           {Condition::RegionSet},
    {Condition::PartitionFound},        {Condition::UseFips},
    {Condition::UseDualStack},          {Condition::PartitionSupportsDualStack},
    {Condition::PartitionSupportsFips}, {Condition::PartitionNameIs, "nimbra-us-gov"},
};

// Entries numbered from 1 (entry k is node k - 1); entry 1 is the terminal.
const NodeRow kSsoNodes[14] = {
    {-1, 1, -1},
    {0, 13, 3},
    {1, 4, result_ref(12)},
    {2, 5, result_ref(12)},
    {3, 8, 6},
    {4, 7, result_ref(11)},
    {5, result_ref(9), result_ref(10)},
    {4, 11, 9},
    {6, 10, result_ref(8)},
    {7, result_ref(6), result_ref(7)},
    {5, 12, result_ref(5)},
    {6, result_ref(4), result_ref(5)},
    {3, result_ref(1), 14},
    {4, result_ref(2), result_ref(3)},
};

// ---- The walk -----------------------------------------------------------------------------

namespace {

[[noreturn]] void broken_table(std::string_view what) { forgel::invariant_failed(what); }

// Holds the state of one walk; `partition` stays empty until a PartitionFound test succeeds, and
// the rows tested after it read it.
struct Walk {
  const EndpointParams& params;
  const PartitionResolver& partitions;
  EndpointDiagnostics diagnostics;
  std::optional<ResolvedPartition> partition;

  bool test(const ConditionRow& c) {
    switch (c.test) {
      case Condition::EndpointSet:
        return params.endpoint.has_value();
      case Condition::RegionSet:
        return params.region.has_value();
      case Condition::PartitionFound:
        if (!params.region) return false;
        // Each PartitionFound test replaces the stored partition, and a failed lookup clears it.
        partition = partitions.resolve(*params.region, diagnostics);
        return partition.has_value();
      case Condition::UseFips:
        return params.use_fips;
      case Condition::UseDualStack:
        return params.use_dual_stack;
      case Condition::UseGlobalEndpoint:
        return params.use_global_endpoint;
      case Condition::RegionIs:
        return params.region && *params.region == c.argument;
      case Condition::ServiceTypeIs:
        return params.service_type && *params.service_type == c.argument;
      case Condition::PartitionSupportsFips:
        return partition && partition->supports_fips;
      case Condition::PartitionSupportsDualStack:
        return partition && partition->supports_dual_stack;
      case Condition::PartitionNameIs:
        return partition && partition->name == c.argument;
    }
    // Reached only for a condition value outside the enumerators.
    broken_table("Invalid condition index");
  }
};

std::expected<Endpoint, BoxError> error(std::string_view message) {
  return std::unexpected(std::make_unique<ResolveEndpointError>(std::string(message)));
}

}  // namespace

std::expected<Endpoint, BoxError> evaluate_rules(const RuleSet& rules, const EndpointParams& params,
                                                 const PartitionResolver& partitions) {
  // The partition starts empty, so URL rows that use a DNS suffix depend on the diagram having
  // tested PartitionFound on the way.
  Walk walk{params, partitions, {}, std::nullopt};
  // The walk starts at entry 2 (node 1), because entry 1 is the terminal that means no match.
  std::int32_t ref = 2;
  // Every walk of a well-formed diagram visits each node at most once.
  for (std::size_t steps = 0; ref < kResultBase; ++steps) {
    // The terminal, in either sign, ends the walk without a match; the step cap stops a cyclic
    // table after more steps than there are nodes.
    if (ref == 1 || ref == -1 || steps > rules.nodes.size())
      return error("No endpoint rule matched");
    // A negative reference points at the same node as its positive form but swaps the node's
    // branches.
    const std::size_t index = static_cast<std::size_t>(ref < 0 ? -ref : ref) - 1;
    if (index >= rules.nodes.size()) broken_table("node index out of range");
    const NodeRow& node = rules.nodes[index];
    if (node.condition < 0 || static_cast<std::size_t>(node.condition) >= rules.conditions.size()) {
      broken_table("Invalid condition index");
    }
    const bool holds = walk.test(rules.conditions[static_cast<std::size_t>(node.condition)]);
    // With a positive reference, a holding condition takes `high`. In the SSO table, entry 2 tests
    // EndpointSet; with an endpoint set it goes to 13 (UseFips), and with FIPS off to 14
    // (UseDualStack), which ends at result 2 or result 3.
    ref = (holds == (ref > 0)) ? node.high : node.low;
  }
  const std::size_t k = static_cast<std::size_t>(ref - kResultBase);
  // Result slot 0 is never a valid target and counts as no match, as does an index past the table.
  if (k == 0 || k >= rules.results.size()) return error("No endpoint rule matched");
  const ResultRow& r = rules.results[k];
  switch (r.kind) {
    case ResultRow::Kind::Error:
      return error(r.text);
    case ResultRow::Kind::EndpointText:
      // The parameter builder lets an empty endpoint through; an endpoint needs a URL.
      if (params.endpoint->empty()) return error("Invalid Configuration: empty endpoint URL");
      return Endpoint::builder().url(*params.endpoint).build();
    case ResultRow::Kind::Url:
      break;
  }
  std::string_view domain;
  switch (r.domain) {
    case Domain::Commercial:
      domain = kCommercialDomain;
      break;
    case Domain::China:
      domain = kChinaDomain;
      break;
    case Domain::DnsSuffix:
    case Domain::DualStackDnsSuffix:
      if (!walk.partition) broken_table("Guaranteed to have a value by earlier checks.");
      domain = r.domain == Domain::DnsSuffix ? walk.partition->dns_suffix
                                             : walk.partition->dual_stack_dns_suffix;
      break;
  }
  if (r.with_region && !params.region)
    broken_table("Guaranteed to have a value by earlier checks.");
  std::string url = "https://";
  url += r.text;
  if (r.with_region) {
    url += '.';
    url += *params.region;
  }
  url += '.';
  url += domain;
  auto builder = Endpoint::builder().url(std::move(url));
  // The auth scheme is attached only when the row names a signing region, either the caller's
  // region or the row's fixed one, always under "nim4".
  if (r.signing_region != ResultRow::SigningRegion::None) {
    std::string region = r.signing_region == ResultRow::SigningRegion::Region
                             ? *params.region
                             : std::string(r.fixed_signing_region);
    builder.auth_scheme(forgel::EndpointAuthScheme(
        "nim4", {{"signingName", forgel::Document(std::string(r.signing_name))},
                 {"signingRegion", forgel::Document(std::move(region))}}));
  }
  return builder.build();
}

// ---- The resolver -------------------------------------------------------------------------

void RulesEndpointResolver::fmt_debug(DebugFormatter& f) const {
  // The shared pointer is copied under the lock and read after it is released, so printing never
  // holds the lock while formatting.
  std::shared_ptr<const CacheEntry> entry;
  {
    std::lock_guard lock(cache_mutex_);
    entry = cache_;
  }
  struct Slot {
    const CacheEntry* entry;
    const PartitionResolver* partitions;
  };
  Slot slot{entry.get(), partitions_.get()};
  forgel::DebugTuple(f, "DowncastParams")
      .field_erased(
          &slot,
          [](const void* p, DebugFormatter& f) {
            const CacheEntry* e = static_cast<const Slot*>(p)->entry;
            auto b = DebugStruct(f, "DefaultResolver");
            b.field("partition_resolver", *static_cast<const Slot*>(p)->partitions);
            // An empty cache prints as "None"; a filled one prints as Some(params, endpoint).
            if (e == nullptr) {
              b.field_raw("endpoint_cache", "None");
            } else {
              b.field_erased("endpoint_cache", e, [](const void* p, DebugFormatter& f) {
                const CacheEntry* e = static_cast<const CacheEntry*>(p);
                forgel::DebugTuple(f, "Some").field(e->params).field(e->endpoint).finish();
              });
            }
            b.finish();
          })
      .finish();
}

std::expected<Endpoint, BoxError> RulesEndpointResolver::resolve(
    const EndpointParams& params) const {
  std::shared_ptr<const CacheEntry> entry;
  {
    std::lock_guard lock(cache_mutex_);
    entry = cache_;
  }
  // The cache holds one pair, so calls that alternate between two parameter sets walk the rules
  // each time.
  if (entry && entry->params == params) return entry->endpoint;
  // Counts the walks actually run, that is, the calls the cache did not answer.
  walks_.fetch_add(1, std::memory_order_relaxed);
  // The walk runs without the lock, so two callers that miss together both walk, and the later
  // store wins.
  auto endpoint = evaluate_rules(*rules_, params, *partitions_);
  // Errors are returned but never cached, so a failing set of parameters is walked again on every
  // call.
  if (endpoint) {
    auto fresh = std::make_shared<const CacheEntry>(CacheEntry{params, *endpoint});
    std::lock_guard lock(cache_mutex_);
    cache_ = std::move(fresh);
  }
  return endpoint;
}

base::Awaitable<std::expected<Endpoint, BoxError>> RulesEndpointResolver::resolve_endpoint(
    const forgel::EndpointResolverParams& params) const {
  // The parameters must have been stored as EndpointParams; any other type gives an error rather
  // than an empty walk.
  const EndpointParams* p = params.get<EndpointParams>();
  std::expected<Endpoint, BoxError> result =
      p != nullptr ? resolve(*p)
                   : std::unexpected(forgel::box_error("params of expected type was not present"));
  co_return result;
}

// ---- The parameters interceptor -----------------------------------------------------------

EndpointParams params_from_bag(const forgel::ConfigBag& config, const ParamsSource& source) {
  EndpointParams p;
  if (const auto* r = config.load<types::Region>()) p.region = r->as_str();
  if (const auto* d = config.load<types::UseDualStack>()) p.use_dual_stack = d->value;
  if (const auto* f = config.load<types::UseFips>()) p.use_fips = f->value;
  if (const auto* e = config.load<types::EndpointUrl>()) p.endpoint = e->url;
  // The global-endpoint flag is read only for sources that ask for it, and otherwise keeps its
  // default.
  if (source.read_global_endpoint) {
    if (const auto* g = config.load<UseGlobalEndpoint>()) p.use_global_endpoint = g->value;
  }
  if (source.service_type) p.service_type = std::string(*source.service_type);
  // Later lines override the shape: a service type wins over the global-endpoint flag, which wins
  // over the source's own shape.
  p.shape = source.shape;
  if (source.read_global_endpoint) p.shape = EndpointParams::Shape::GlobalEndpoint;
  if (source.service_type) p.shape = EndpointParams::Shape::ServiceType;
  return p;
}

forgel::HookResult EndpointParamsInterceptor::read_before_execution(
    const forgel::InterceptorContext& ctx, forgel::ConfigBag& config) {
  const forgel::TypeErasedBox* input = ctx.input();
  if (input == nullptr) {
    forgel::invariant_failed(
        "`input` wasn't set in the underlying interceptor context. This is a bug.");
  }
  // The input's type id must match the one the operation registered; a mismatch fails the hook and
  // names the expected input type.
  if (input->type_id() != input_type_) {
    return std::unexpected(forgel::box_error("failed to downcast to " + expected_input_));
  }
  auto params = build_params(params_from_bag(config, source_), source_.requirements);
  if (!params) {
    // The validation error becomes the source of a context error, so its field and kind stay
    // visible under "endpoint params could not be built".
    auto cause = std::make_unique<InvalidParams>(std::move(params).error());
    return std::unexpected(std::make_unique<ContextAttachedError>(
        "endpoint params could not be built", std::move(cause)));
  }
  // Stored in interceptor state, where resolve_endpoint looks it up by type.
  config.interceptor_state().store_put(forgel::EndpointResolverParams(std::move(*params)));
  return {};
}

}  // namespace nimbra::kit

/*
 * Exercises the runtime-component builder, the plugin list, shared interceptor handles, identity
 * cache partitions and auth scheme ids, plus the debug-string forms of many core types. The stub
 * components at the top implement each interface minimally. The ones whose resolving methods call
 * std::abort would end the run if building, merging or validating ever invoked them, so these
 * tests also show that those paths only store handles. `complete` assembles a builder whose
 * build() succeeds, and tests then clear or add slots on it. Each test makes its own builders and
 * bags, so no state carries between tests.
 */
#include "sdk/forgel-runtime-api/runtime_components.h"

#include <gtest/gtest.h>

#include "async/coro.h"
#include "sdk/forgel-runtime-api/auth.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-types/document.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel {
namespace {

// Fills the auth option resolver slot that build() requires; calling it aborts, so a test that
// reached it would crash instead of passing.
struct FakeOptionResolver final : AuthSchemeOptionResolver {
  base::Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>>
  resolve_auth_scheme_options_v2(const AuthSchemeOptionResolverParams&,
                                 const ConfigBag&) const override {
    std::abort();
  }
};
struct FakeEndpointResolver final : EndpointResolver {
  base::Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
      const EndpointResolverParams&) const override {
    std::abort();
  }
};
// Reports success without touching the request, giving FakeScheme a signer to hand out by
// reference.
struct FakeSigner final : Signer {
  VoidResult sign_http_request(Request&, const Identity&, const AuthSchemeEndpointConfig&,
                               const RuntimeComponents&, const ConfigBag&) const override {
    return {};
  }
};
// The scheme id is chosen at construction; `complete` registers it as "nim4", the same key its
// identity resolver is pushed under.
struct FakeScheme final : AuthScheme {
  explicit FakeScheme(std::string id) : id(std::move(id)) {}
  AuthSchemeId scheme_id() const override { return AuthSchemeId(id); }
  // Returns a reference to the member signer, so the signer lives exactly as long as the scheme
  // object.
  const Signer& signer() const override { return s; }
  std::string id;
  FakeSigner s;
};
// Counts base-config validations; the counter is mutable because validate_base_client_config is
// const.
struct FakeCache final : IdentityCache {
  base::Awaitable<IdentityResult> resolve_cached_identity(const SharedIdentityResolver&,
                                                          const RuntimeComponents&,
                                                          const ConfigBag&) const override {
    std::abort();
  }
  VoidResult validate_base_client_config(const RuntimeComponentsBuilder&,
                                         const ConfigBag&) const override {
    // The validator test reads this count to prove this check was skipped after an earlier
    // validator failed.
    ++base_checks;
    return {};
  }
  mutable int base_checks = 0;
};
struct FakeResolver final : IdentityResolver {
  base::Awaitable<IdentityResult> resolve_identity(const RuntimeComponents&,
                                                   const ConfigBag&) const override {
    std::abort();
  }
};
// Allows the first attempt and refuses every retry, which is enough to fill the retry strategy
// slot.
struct FakeStrategy final : RetryStrategy {
  std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
      const RuntimeComponents&, const ConfigBag&) const override {
    return AttemptDecision::attempt();
  }
  std::expected<AttemptDecision, BoxError> should_attempt_retry(const InterceptorContext&,
                                                                const RuntimeComponents&,
                                                                const ConfigBag&) const override {
    return AttemptDecision::do_not_attempt();
  }
};
// Carries a name and a custom priority so the sort test can read the resulting order back by name.
struct NamedClassifier final : RetryClassifier {
  NamedClassifier(std::string n, std::int8_t p) : n(std::move(n)), p(p) {}
  RetryAction classify_retry(const InterceptorContext&) const override {
    return RetryAction::no_action_indicated();
  }
  std::string_view name() const override { return n; }
  RetryClassifierPriority priority() const override { return RetryClassifierPriority::custom(p); }
  std::string n;
  std::int8_t p;
};

// Sets the option resolver, endpoint resolver, one scheme, identity cache, a resolver under the
// scheme's id and a retry strategy; tests derive their missing-component cases by clearing one of
// these.
RuntimeComponentsBuilder complete(std::string_view name) {
  RuntimeComponentsBuilder b(name);
  b.set_auth_scheme_option_resolver(std::make_shared<FakeOptionResolver>())
      .set_endpoint_resolver(std::make_shared<FakeEndpointResolver>())
      .push_auth_scheme(std::make_shared<FakeScheme>("nim4"))
      .set_identity_cache(std::make_shared<FakeCache>())
      .push_identity_resolver("nim4", SharedIdentityResolver(std::make_shared<FakeResolver>()))
      .set_retry_strategy(std::make_shared<FakeStrategy>());
  return b;
}

// build() reports the first missing slot in its check order: with nothing set, the auth option
// resolver; with both resolvers set but no scheme, the auth_schemes list; with only the retry
// strategy cleared from a complete builder, the retry strategy.
TEST(RuntimeComponentsBuilder, BuildReportsTheFirstMissingComponent) {
  RuntimeComponentsBuilder none("t");
  EXPECT_EQ(none.build().error()->to_string(),
            "the `auth_scheme_option_resolver` runtime component is required");
  RuntimeComponentsBuilder no_scheme("t");
  no_scheme.set_auth_scheme_option_resolver(std::make_shared<FakeOptionResolver>())
      .set_endpoint_resolver(std::make_shared<FakeEndpointResolver>())
      .push_identity_resolver("nim4", SharedIdentityResolver(std::make_shared<FakeResolver>()));
  EXPECT_EQ(no_scheme.build().error()->to_string(),
            "at least one `auth_schemes` runtime component is required");
  auto b = complete("t");
  // Passing nullopt clears a slot that `complete` had filled.
  b.set_retry_strategy(std::nullopt);
  EXPECT_EQ(b.build().error()->to_string(), "the `retry_strategy` runtime component is required");
  EXPECT_TRUE(complete("t").build());
}

// Priorities pushed as 20, 0, 10, 0 come out as 0, 0, 10, 20, with "zero-a" still ahead of
// "zero-b": lower numbers sort first and ties keep insertion order.
TEST(RuntimeComponentsBuilder, BuildSortsClassifiersStably) {
  auto b = complete("t");
  for (auto [name, p] : {std::pair{"twenty", 20}, {"zero-a", 0}, {"ten", 10}, {"zero-b", 0}}) {
    b.push_retry_classifier(std::make_shared<NamedClassifier>(name, p));
  }
  // build is called on an rvalue; the resulting components hold the classifiers already sorted.
  auto c = std::move(b).build();
  ASSERT_TRUE(c);
  std::vector<std::string_view> names;
  for (const auto& cl : c->retry_classifiers()) names.push_back(cl->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"zero-a", "zero-b", "ten", "twenty"}));
}

// Merging keeps the receiver's name "first". The single identity cache slot takes the argument's
// value and records "second" as its origin. The resolver table is united by scheme id, so the
// argument's "nim4" entry replaces the receiver's and "noAuth" is added, giving 2 entries.
// Classifier lists are concatenated, 1 + 1 = 2.
TEST(RuntimeComponentsBuilder, MergeReplacesSinglesUnitesTablesAppendsLists) {
  RuntimeComponentsBuilder first("first");
  auto client_a = std::make_shared<FakeCache>();
  first.set_identity_cache(client_a)
      .push_identity_resolver("nim4", SharedIdentityResolver(std::make_shared<FakeResolver>()))
      .push_retry_classifier(std::make_shared<NamedClassifier>("a", 0));
  RuntimeComponentsBuilder second("second");
  auto client_b = std::make_shared<FakeCache>();
  auto replacement = SharedIdentityResolver(std::make_shared<FakeResolver>());
  second.set_identity_cache(client_b)
      .push_identity_resolver("nim4", replacement)
      .push_identity_resolver("noAuth", SharedIdentityResolver(std::make_shared<FakeResolver>()))
      .push_retry_classifier(std::make_shared<NamedClassifier>("b", 0));
  auto merged = std::move(first).merge_from(second);
  EXPECT_EQ(merged.builder_name(), "first");
  EXPECT_EQ(merged.identity_cache()->value, client_b);
  EXPECT_EQ(merged.identity_cache()->origin, "second");
  EXPECT_EQ(merged.identity_resolvers()->size(), 2u);
  // Cache partition keys identify a handle, so an equal key shows the stored "nim4" entry is the
  // replacement.
  EXPECT_EQ(merged.identity_resolvers()->at("nim4").value.cache_partition(),
            replacement.cache_partition());
  EXPECT_EQ(merged.retry_classifiers().size(), 2u);
}

// A free-function validator that always fails, used to stop base validation and to show how
// function validators print.
VoidResult failing_check(const RuntimeComponentsBuilder&, const ConfigBag&) {
  return std::unexpected(box_error("base check failed"));
}

// The failing function validator's error is what validate_base_config returns, and FakeCache's
// count staying 0 shows the cache's own base check never ran.
TEST(RuntimeComponentsBuilder, AFailingFunctionValidatorStopsTheBaseCheck) {
  auto b = complete("t");
  auto cache = std::make_shared<FakeCache>();
  b.set_identity_cache(cache);
  b.push_config_validator(SharedConfigValidator::base_client_config_fn(&failing_check));
  ConfigBag bag;
  auto r = b.validate_base_config(bag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->to_string(), "base check failed");
  EXPECT_EQ(cache->base_checks, 0);
  auto c = std::move(b).build();
  EXPECT_TRUE(c->validate_final_config(bag));  // the function form takes no part
}

// Carries an order and a name; the test reads the name back by downcasting each stored plugin.
struct OrderedPlugin final : RuntimePlugin {
  OrderedPlugin(Order o, std::string n) : o(o), n(std::move(n)) {}
  Order order() const override { return o; }
  Order o;
  std::string n;
};

// Plugins added as Overrides, Defaults, Overrides, Defaults come out with both Defaults first,
// each group in the order it was added.
TEST(RuntimePlugins, InsertsByOrderKeepingAdditionOrderForEqualOrders) {
  RuntimePlugins plugins;
  plugins.with_client_plugin(OrderedPlugin(Order::Overrides, "override-1"))
      .with_client_plugin(OrderedPlugin(Order::Defaults, "default-1"))
      .with_client_plugin(OrderedPlugin(Order::Overrides, "override-2"))
      .with_client_plugin(OrderedPlugin(Order::Defaults, "default-2"));
  std::vector<std::string> names;
  for (const auto& p : plugins.client_plugins()) {
    // The downcast holds because only OrderedPlugin values were added to this list.
    names.push_back(static_cast<const OrderedPlugin&>(*p).n);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"default-1", "default-2", "override-1", "override-2"}));
}

// A StaticRuntimePlugin with nothing set orders as Overrides, has no config layer and returns the
// very builder it is given. Once given a frozen layer and a builder, applying it pushes the layer
// into the bag, making RequestAttempts 7 loadable, and merges its components into a builder named
// "apply_client_configuration" whose identity cache keeps "plugin_builder" as origin.
TEST(RuntimePlugins, ApplyPushesLayersAndMergesComponents) {
  StaticRuntimePlugin empty;
  EXPECT_EQ(empty.order(), Order::Overrides);
  EXPECT_FALSE(empty.config());
  // Comparing addresses shows the empty plugin returns a reference to the passed builder, not a
  // copy.
  EXPECT_EQ(&empty.runtime_components(RuntimeComponentsBuilder::empty()).get(),
            &RuntimeComponentsBuilder::empty());

  struct Marker {
    int v;
  };
  Layer layer("plugin_layer");
  layer.store_put(RequestAttempts{7});
  auto cache = std::make_shared<FakeCache>();
  RuntimeComponentsBuilder components("plugin_builder");
  components.set_identity_cache(cache);
  StaticRuntimePlugin plugin;
  // freeze on an rvalue turns the mutable layer into the frozen form the plugin stores.
  plugin.with_config(std::move(layer).freeze())
      .with_runtime_components(std::move(components))
      .with_order(Order::Defaults);
  RuntimePlugins plugins;
  plugins.with_client_plugin(std::move(plugin));
  ConfigBag bag;
  auto b = plugins.apply_client_configuration(bag);
  EXPECT_EQ(b.builder_name(), "apply_client_configuration");
  EXPECT_EQ(b.identity_cache()->value, cache);
  EXPECT_EQ(b.identity_cache()->origin, "plugin_builder");
  ASSERT_NE(bag.load<RequestAttempts>(), nullptr);
  EXPECT_EQ(bag.load<RequestAttempts>()->attempts, 7u);
}

struct OnlyName final : Interceptor {
  std::string_view name() const override { return "OnlyName"; }
};
struct OnlyTransmit final : Interceptor {
  std::string_view name() const override { return "OnlyTransmit"; }
  std::uint32_t implemented_hooks() const override { return hook_bit(Hook::ModifyBeforeTransmit); }
};

// A permanent handle is enabled in any bag and its hook word has all 32 bits set; the default
// hooks of an interceptor that only gives its name all succeed. A checked handle defers to its
// predicate, here always false, and its hook word carries only the ModifyBeforeTransmit bit,
// 0x200.
TEST(SharedInterceptor, HookWordAndEnableCheck) {
  auto permanent = SharedInterceptor::permanent(std::make_shared<OnlyName>());
  ConfigBag bag;
  EXPECT_TRUE(permanent.is_permanent());
  EXPECT_TRUE(permanent.enabled(bag));
  EXPECT_EQ(permanent.hook_word(), 0xFFFFFFFFu);
  // The context's input is a boxed int; the default hooks never read it.
  InterceptorContext ctx(TypeErasedBox::make(1));
  // Built components are needed because the later hooks take them by reference.
  auto components = complete("t").build();
  EXPECT_TRUE(permanent->read_before_execution(ctx, bag));
  EXPECT_TRUE(permanent->modify_before_signing(ctx, *components, bag));
  EXPECT_TRUE(permanent->read_after_execution(ctx, *components, bag));
  EXPECT_EQ(debug_string(permanent),
            "SharedInterceptor { interceptor: OnlyName, permanent: true }");

  auto checked = SharedInterceptor::with_check(std::make_shared<OnlyTransmit>(),
                                               [](const ConfigBag&) { return false; });
  EXPECT_FALSE(checked.is_permanent());
  EXPECT_FALSE(checked.enabled(bag));
  EXPECT_EQ(checked.hook_word(), 0x200u);
  EXPECT_TRUE(checked.provides(Hook::ModifyBeforeTransmit));
  EXPECT_FALSE(checked.provides(Hook::ReadBeforeTransmit));
}

// with_disable_check looks for a disable marker typed on this interceptor's own class: a marker
// for OnlyName leaves it enabled, while one for OnlyTransmit in a later layer turns it off.
TEST(SharedInterceptor, TheTypesDisableMarkerSwitchesItOff) {
  auto shared = SharedInterceptor::with_disable_check(std::make_shared<OnlyTransmit>());
  ConfigBag bag;
  EXPECT_TRUE(shared.enabled(bag));
  Layer other("other");
  other.store_put(InterceptorDisableMarker<OnlyName>{});
  bag.push_layer(std::move(other));
  EXPECT_TRUE(shared.enabled(bag));
  Layer off("off");
  off.store_put(InterceptorDisableMarker<OnlyTransmit>{});
  bag.push_layer(std::move(off));
  EXPECT_FALSE(shared.enabled(bag));
}

// Each newly made SharedIdentityResolver gets a fresh partition key, while a copy keeps the
// original's, so a cache keyed by partition treats copies as one resolver.
TEST(IdentityCachePartition, NewHandlesGetNewKeysAndClonesKeepTheirs) {
  SharedIdentityResolver a(std::make_shared<FakeResolver>());
  SharedIdentityResolver b(std::make_shared<FakeResolver>());
  SharedIdentityResolver a2 = a;
  EXPECT_NE(a.cache_partition(), b.cache_partition());
  EXPECT_EQ(a.cache_partition(), a2.cache_partition());
}

// "no_auth" and "noAuth" compare equal while "No_Auth" differs from "noAuth". An option builder
// without a scheme id fails with MissingRequiredField. Connector metadata prints as "http#"
// followed by name and "-version", with the version part dropped when absent.
TEST(AuthSchemes, IdsAndOptions) {
  EXPECT_EQ(AuthSchemeId("no_auth"), AuthSchemeId("noAuth"));
  EXPECT_NE(AuthSchemeId("No_Auth"), AuthSchemeId("noAuth"));
  auto missing = AuthSchemeOption::builder().build();
  ASSERT_FALSE(missing);
  EXPECT_EQ(debug_string(missing.error()),
            "AuthSchemeOptionBuilderError { kind: MissingRequiredField(\"auth_scheme_id\") }");
  EXPECT_EQ(to_string(ConnectorMetadata{"forgel", "1.2"}), "http#forgel-1.2");
  EXPECT_EQ(to_string(ConnectorMetadata{"forgel", std::nullopt}), "http#forgel");
}

}  // namespace
}  // namespace forgel

namespace forgel {
namespace {

// Builder debug output lists every slot; set values appear wrapped in Tracked with the builder's
// name "b" as origin, and a function validator shows as StaticFn.
TEST(DebugForms, BuilderAndHandles) {
  RuntimeComponentsBuilder b("b");
  b.set_time_source(SharedTimeSource(std::make_shared<SystemTimeSource>()));
  b.push_config_validator(SharedConfigValidator::base_client_config_fn(&failing_check));
  EXPECT_EQ(debug_string(b),
            "RuntimeComponentsBuilder { builder_name: \"b\", auth_scheme_option_resolver: None, "
            "http_client: None, endpoint_resolver: None, auth_schemes: None, identity_cache: "
            "None, identity_resolvers: None, interceptors: [], retry_classifiers: [], "
            "retry_strategy: None, time_source: Some(Tracked { _origin: \"b\", value: "
            "SharedTimeSource(SystemTimeSource) }), sleep_impl: None, config_validators: "
            "[Tracked { _origin: \"b\", value: SharedConfigValidator { inner: StaticFn } }] }");
  SharedIdentityResolver r(std::make_shared<FakeResolver>());
  EXPECT_EQ(debug_string(r),
            "SharedIdentityResolver { inner: IdentityResolver, cache_partition: "
            "IdentityCachePartition(" +
                std::to_string(r.cache_partition().value) + ") }");
  // try_from is dereferenced directly because 404 is a valid status code.
  EXPECT_EQ(debug_string(*StatusCode::try_from(404)), "StatusCode(404)");
}

// One row per printed form of the core value and runtime types.
TEST(DebugForms, CoreAndRuntimeCatalogue) {
  TimeoutConfig timeouts;
  // 3100 ms is what prints as "Set(3.1s)" in the TimeoutConfig row.
  timeouts.connect_timeout = TimeoutSetting::set(std::chrono::milliseconds(3100));
  RetrySpec retry;
  retry.version = RetrySpecVersion::V2_1;
  retry.non_throttling_initial_backoff = std::chrono::milliseconds(50);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {debug_string(*Uri::parse("https://example.com/a?b=c")),
       R"(Uri { as_string: "https://example.com/a?b=c", parsed: H1(https://example.com/a?b=c) })"},
      {debug_string(timeouts),
       "TimeoutConfig { connect_timeout: Set(3.1s), read_timeout: Unset, operation_timeout: "
       "Unset, operation_attempt_timeout: Unset }"},
      {debug_string(Document(Number::pos_int(5))), "Number(PosInt(5))"},
      {debug_string(Document(Number::neg_int(-5))), "Number(NegInt(-5))"},
      {debug_string(AuthSchemeOption(AuthSchemeId("nim4"))),
       R"(AuthSchemeOption { scheme_id: AuthSchemeId { scheme_id: "nim4" }, properties: None })"},
      {debug_string(retry),
       "RetrySpec { version: V2_1, non_throttling_initial_backoff: 50ms, long_polling: None }"},
  };
  // Comparing row by row makes a failure name only the form that differs.
  for (const auto& [text, expected] : rows) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace forgel

// The partition table, host labels and the rule engine's cache.

#include <gtest/gtest.h>

#include <fstream>

#include "sdk/client-kit/endpoint_rules.h"
#include "sdk/client-kit/json_reading.h"
#include "sdk/client-kit/partitions.h"

namespace nimbra::kit {
namespace {

// Passing nullopt to load_partitions_from loads the built-in table; EXPECT is used because ASSERT
// cannot return from a value-returning helper.
SharedPartitionResolver builtin() {
  auto t = load_partitions_from(std::nullopt);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(Partitions, BuiltInResolution) {
  auto table = builtin();
  struct Case {
    std::string_view region;
    std::string_view partition;
  };
  // Regions that match no partition pattern, such as "mars-east-1", "US-EAST-1" and the empty
  // string, still resolve to "nimbra".
  const Case cases[] = {
      {"zz-east-1", "nimbra"},
      {"nimbra-global", "nimbra"},
      {"nimbra-us-gov-global", "nimbra-us-gov"},
      {"us-west-42", "nimbra"},
      {"cn-south-7", "nimbra-cn"},
      {"eusc-de-north-2", "nimbra-eusc"},
      {"us-gov-central-1", "nimbra-us-gov"},
      {"us-iso-north-1", "nimbra-iso"},
      {"mars-east-1", "nimbra"},
      {"US-EAST-1", "nimbra"},
      {"", "nimbra"},
  };
  for (const auto& c : cases) {
    EndpointDiagnostics d;
    auto p = table->resolve(c.region, d);
    ASSERT_TRUE(p.has_value()) << c.region;
    EXPECT_EQ(p->name, c.partition) << c.region;
  }
  EndpointDiagnostics d;
  auto east = table->resolve("zz-east-1", d);
  // For zz-east-1, the partition's implicit global region is that same region name.
  EXPECT_EQ(east->implicit_global_region, "zz-east-1");
  EXPECT_TRUE(east->supports_fips && east->supports_dual_stack);
  EXPECT_EQ(east->dns_suffix, kCommercialDomain);
  EXPECT_EQ(table->resolve("cn-north-1", d)->dns_suffix, kChinaDomain);
  // The built-in table holds eight partitions.
  EXPECT_EQ(table->partitions().size(), 8u);
}

TEST(Partitions, BuiltInDocumentNamesItsFormatVersion) {
  namespace r = json;
  std::optional<std::string> version;
  // top_level calls the lambda for each top-level key; it keeps only "version" and returns false
  // for every other key.
  auto read = r::top_level(builtin_partitions_document(),
                           [&](r::PeekableTokens& t, std::string_view name) -> r::Read<bool> {
                             if (name == "version") return r::assign(version, r::text(t));
                             return false;
                           });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(version, "1.1");
}

// Turns success into "ok" and failure into the error chain text, so each case compares as a single
// string.
std::string load_error(std::string_view document) {
  auto r = PartitionResolver::from_json(document);
  if (r) return "ok";
  return forgel::error_chain_text(*r.error());
}

TEST(Partitions, CustomDocuments) {
  const std::string outputs =
      R"("outputs":{"name":"p","dnsSuffix":"d","dualStackDnsSuffix":"ds","supportsFIPS":false,"supportsDualStack":true,"implicitGlobalRegion":"g"})";
  struct Case {
    std::string document;
    std::string error;
  };
  // Every "partitions" key is parsed, not only the last, so a bad first array fails even when a
  // valid one follows. Nesting of 512 levels inside an unknown key is skipped, but 513 fails.
  // Trailing whitespace is allowed, trailing tokens are not. A bad regex is reported even when
  // outputs is empty.
  const Case cases[] = {
      {R"({"partitions":[]})", "ok"},
      {"[]", "failed to parse JSON: expected StartObject"},
      {R"({"x":1})", "failed to parse JSON: did not find partitions array"},
      {R"({"partitions":[]} {})",
       "failed to parse JSON: found more JSON tokens after completing parsing"},
      {R"({"partitions":[]}  )", "ok"},
      {R"({"partitions":[{"id":5}],"partitions":[]})",
       "failed to parse JSON: expected ValueString or ValueNull"},
      {R"({"partitions":{},"partitions":[]})", "failed to parse JSON: expected start array"},
      {R"({"partitions":[{"id":"p","regionRegex":"^a$",)" + outputs + R"(}],"partitions":[]})",
       "ok"},
      {R"({"partitions":[])",
       "failed to parse JSON: expected object key or end object, found: None"},
      {R"({"partitions":[{"regionRegex":"^a$",)" + outputs + "}]}",
       "failed to parse JSON: id must be defined"},
      {R"({"partitions":[{"id":"p",)" + outputs + "}]}",
       "failed to parse JSON: region regex must be defined"},
      {R"({"partitions":[{"id":"p","regionRegex":"^a$"}]})",
       "failed to parse JSON: outputs must be defined"},
      {R"({"partitions":[{"id":"p","regionRegex":"^a$","outputs":{"name":"p"}}]})",
       "failed to parse JSON: missing fields on outputs: missing dnsSuffix"},
      {R"({"partitions":[{"id":"p","regionRegex":"(","outputs":{}}]})",
       "failed to parse JSON: invalid regex"},
      {R"({"partitions":[{"id":5}]})", "failed to parse JSON: expected ValueString or ValueNull"},
      {R"({"partitions":[{"id":"p","regionRegex":"^a$","regions":null,)" + outputs + "}]}",
       "failed to parse JSON: expected start object"},
      {R"({"partitions":[{"id":"p","regionRegex":"^a$","outputs":{"supportsFIPS":"yes"}}]})",
       "failed to parse JSON: expected ValueBool or ValueNull"},
      {R"({"partitions":[{"id":"p","regionRegex":"^a$","x":)" + std::string(512, '[') +
           std::string(512, ']') + "," + outputs + "}]}",
       "ok"},
      {R"({"partitions":[{"id":"p","regionRegex":"^a$","x":)" + std::string(513, '[') +
           std::string(513, ']') + "," + outputs + "}]}",
       "failed to parse JSON: exceeded max recursion depth while skipping value"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.document), c.error) << c.document;
}

TEST(Partitions, CustomTableOverridesAndOrder) {
  // "shared-1" is a region key in both partitions; "x-special" matches the first pattern but is a
  // region key of the second.
  auto table = PartitionResolver::from_json(
      R"({"partitions":[
        {"id":"first","regionRegex":"^x-\\w+$","regions":{"shared-1":{}},
         "outputs":{"name":"first","dnsSuffix":"one","dualStackDnsSuffix":"ds1","supportsFIPS":true,"supportsDualStack":true,"implicitGlobalRegion":"g1"}},
        {"id":"nimbra","regionRegex":"^y-\\w+$","regions":{"shared-1":{},"x-special":{"dnsSuffix":"special"}},
         "outputs":{"name":"nimbra","dnsSuffix":"two","dualStackDnsSuffix":"ds2","supportsFIPS":false,"supportsDualStack":true,"implicitGlobalRegion":"g2"}}]})");
  ASSERT_TRUE(table.has_value());
  EndpointDiagnostics d;
  // When both partitions list the same region key, the earlier partition wins.
  EXPECT_EQ(table->resolve("shared-1", d)->name, "first");
  // A region key of a later partition beats the pattern of an earlier one; only its suffix moves.
  auto special = table->resolve("x-special", d);
  EXPECT_EQ(special->name, "nimbra");
  EXPECT_EQ(special->dns_suffix, "special");
  EXPECT_EQ(special->dual_stack_dns_suffix, "ds2");
  // A region that only matches the first partition's pattern goes to that partition.
  EXPECT_EQ(table->resolve("x-other", d)->name, "first");
  // "zz" matches neither pattern, so it falls to the partition whose id is "nimbra".
  EXPECT_EQ(table->resolve("zz", d)->name, "nimbra");
  // Region overrides print every field, with None for the fields that are not set.
  EXPECT_EQ(
      forgel::debug_string(table->partitions()[1]),
      R"(PartitionMetadata { id: "nimbra", region_regex: "^y-\\w+$", regions: {"shared-1": )"
      R"(PartitionOutputOverride { name: None, dns_suffix: None, dual_stack_dns_suffix: None, )"
      R"(supports_fips: None, supports_dual_stack: None, implicit_global_region: None }, )"
      R"("x-special": PartitionOutputOverride { name: None, dns_suffix: Some("special"), )"
      R"(dual_stack_dns_suffix: None, supports_fips: None, supports_dual_stack: None, )"
      R"(implicit_global_region: None }}, outputs: PartitionOutput { name: "nimbra", )"
      R"(dns_suffix: "two", dual_stack_dns_suffix: "ds2", supports_fips: false, )"
      R"(supports_dual_stack: true, implicit_global_region: "g2" } })");

  auto empty = PartitionResolver::from_json(R"({"partitions":[]})");
  EndpointDiagnostics none;
  // With no partitions, there is no fallback: resolve fails and records the reason in the
  // diagnostics.
  EXPECT_FALSE(empty->resolve("zz-east-1", none).has_value());
  EXPECT_EQ(none.last_error(), "no NIMBRA partition!");
}

TEST(Partitions, CustomFileFailuresAreReported) {
  auto missing = load_partitions_from(std::string("/nonexistent/partitions.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("should be able to read a custom partition JSON"));
  EXPECT_EQ(missing.error().kind(), PartitionError::Kind::CustomFileUnreadable);
  // An empty path is treated as an unreadable file, not as a request for the built-in table.
  auto empty_name = load_partitions_from(std::string());
  ASSERT_FALSE(empty_name.has_value());

  const std::string path = testing::TempDir() + "/bad_partitions.json";
  // Writes an object where an array is expected; the error kind is InvalidDocument, not
  // CustomFileUnreadable.
  std::ofstream(path) << R"({"partitions":{}})";
  auto bad = load_partitions_from(path);
  ASSERT_FALSE(bad.has_value());
  // The file's parse error gets the "valid JSON: " prefix.
  EXPECT_EQ(bad.error().text(), "valid JSON: failed to parse JSON: expected start array");
  EXPECT_EQ(bad.error().kind(), PartitionError::Kind::InvalidDocument);
}

TEST(HostLabel, Rules) {
  struct Case {
    std::string label;
    bool subdomains;
    bool ok;
    std::optional<std::string> report;
  };
  const std::string l63(63, 'a');
  // The length limit is 1 to 63 characters per label, so 64 fails. A leading '-' is reported, but
  // a trailing one is not. Without subdomains, '_' and '.' fail with nothing reported. With
  // subdomains, each dot-separated part is checked, so an empty part counts as a length error, and
  // three parts of 63 characters pass.
  const Case cases[] = {
      {"a", false, true, std::nullopt},
      {l63, false, true, std::nullopt},
      {l63 + "a", false, false, "host was too short or too long"},
      {"", false, false, "host was too short or too long"},
      {"-a", false, false, "cannot start with `-`"},
      {"a-", false, true, std::nullopt},
      {"a_b", false, false, std::nullopt},
      {"a.b", false, false, std::nullopt},
      {"zz-east-1", true, true, std::nullopt},
      {"a.b.c", true, true, std::nullopt},
      {"a..b", true, false, "host was too short or too long"},
      {".a", true, false, "host was too short or too long"},
      {"a.", true, false, "host was too short or too long"},
      {"a.-b", true, false, "cannot start with `-`"},
      {l63 + "." + l63 + "." + l63, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EndpointDiagnostics d;
    EXPECT_EQ(check_host_label(c.label, c.subdomains, d), c.ok) << c.label;
    EXPECT_EQ(d.last_error(), c.report) << c.label;
  }
}

TEST(Params, RegionAndRequiredFields) {
  EndpointParams p;
  // Nothing is required by default, so empty params build.
  EXPECT_TRUE(build_params(p, {}).has_value());
  EXPECT_EQ(build_params(p, {.region_required = true}).error().to_string(),
            "a required field was missing: `region`");
  for (const char* bad : {"", "a..b", "-a", "_"}) {
    p.region = bad;
    EXPECT_EQ(build_params(p, {}).error().to_string(),
              "invalid value for field: `region` - must be a valid host label");
  }
  // A dotted region passes, so the region is checked as a host label with subdomains allowed.
  p.region = "abc.def";
  EXPECT_TRUE(build_params(p, {}).has_value());
  EXPECT_EQ(build_params(p, {.service_type_required = true}).error().to_string(),
            "a required field was missing: `service_type`");
  EXPECT_EQ(
      forgel::debug_string(build_params(EndpointParams{.region = "_"}, {}).error()),
      R"(InvalidParams { field: "region", kind: InvalidValue { message: "must be a valid host label" } })");

  // Each client's parameter type prints its own fields in its own order.
  const forgel::ConfigBag bag;
  struct Row {
    ParamsSource source;
    std::string form;
  } rows[] = {
      {{}, R"(Params { region: None, use_dual_stack: false, use_fips: false, endpoint: None })"},
      {{.read_global_endpoint = true},
       R"(Params { region: None, use_dual_stack: false, use_fips: false, endpoint: None, )"
       R"(use_global_endpoint: false })"},
      {{.shape = EndpointParams::Shape::GlobalEndpoint},
       R"(Params { region: None, use_dual_stack: false, use_fips: false, endpoint: None, )"
       R"(use_global_endpoint: false })"},
      {{.service_type = "SGL"},
       R"(Params { region: "", endpoint: None, use_fips: false, use_dual_stack: false, )"
       R"(service_type: "SGL" })"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(forgel::debug_string(params_from_bag(bag, r.source)), r.form);
  }
}

// A two-node rule set: endpoint given, else "https://svc.{region}.{dns_suffix}".
constexpr ConditionRow kConditions[] = {{Condition::EndpointSet}, {Condition::PartitionFound}};
// kNodes picks results through result_ref: 1 returns the endpoint text as given, 2 builds the
// "svc" URL on the partition's DNS suffix, and 3 reports a missing partition.
constexpr ResultRow kResults[] = {
    {ResultRow::Kind::Error, "No endpoint rule matched"},
    {ResultRow::Kind::EndpointText},
    {ResultRow::Kind::Url, "svc", true, Domain::DnsSuffix},
    {ResultRow::Kind::Error, "no partition"},
};
constexpr NodeRow kNodes[] = {
    {-1, 1, -1}, {0, result_ref(1), 3}, {1, result_ref(2), result_ref(3)}};
constexpr RuleSet kRules{kConditions, kResults, kNodes};

TEST(RulesResolver, CachesTheLastSuccessOnly) {
  RulesEndpointResolver resolver(kRules, builtin());
  EndpointParams a;
  a.region = "zz-east-1";
  EndpointParams b;
  // The region does not matter for b, because an endpoint is set on it.
  b.region = "mars-1";
  b.endpoint = "";
  EXPECT_EQ(resolver.resolve(a)->url(), "https://svc.zz-east-1.nimbra.cloud");
  // The same params a second time come from the cache: walks stays at 1.
  EXPECT_EQ(resolver.resolve(a)->url(), "https://svc.zz-east-1.nimbra.cloud");
  EXPECT_EQ(resolver.walks(), 1u);
  // An empty endpoint is refused as a configuration error, and leaves the cache alone.
  auto empty = resolver.resolve(b);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error()->to_string(), "Invalid Configuration: empty endpoint URL");
  EXPECT_EQ(resolver.resolve(a)->url(), "https://svc.zz-east-1.nimbra.cloud");
  // The failed call counted as a walk, and the later call with a was still served from the cache.
  EXPECT_EQ(resolver.walks(), 2u);
  b.endpoint = "not a url";
  // The endpoint text is returned as given; no URL check is made.
  EXPECT_EQ(resolver.resolve(b)->url(), "not a url");
  EXPECT_EQ(resolver.walks(), 3u);
}

}  // namespace
}  // namespace nimbra::kit

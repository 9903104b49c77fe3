// The secret-store client end to end against the scripted loopback server (stand-in signing),
// its endpoint rules, and its answer readers.

#include "sdk/sdk-vaultra/client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/ascii.h"
#include "sdk/client-kit/client_harness.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-types/base64.h"
#include "sdk/sdk-vaultra/serde.h"

namespace nimbra::vaultra {
namespace {

using keystead::test::ScriptStep;
using kit::test::ClientHarness;

// ---- Endpoint rules -----------------------------------------------------------------------

struct EndpointCase {
  // One row of an endpoint table: the four resolver inputs and the expected result. An absent
  // region or endpoint leaves that parameter unset, and fips and dual_stack go to use_fips and
  // use_dual_stack.
  std::optional<std::string> region;
  bool fips;
  bool dual_stack;
  std::optional<std::string> endpoint;
  std::string expected;  // a URL, or the error text
};

// Copies one row into EndpointParams and runs the resolver. The result becomes one string, the URL
// on success or the error's display text on failure, so success rows and refusal rows compare the
// same way.
std::string resolve(const kit::RulesEndpointResolver& resolver, const EndpointCase& c) {
  kit::EndpointParams p;
  p.region = c.region;
  p.use_fips = c.fips;
  p.use_dual_stack = c.dual_stack;
  p.endpoint = c.endpoint;
  auto e = resolver.resolve(p);
  return e ? e->url() : e.error()->to_string();
}

TEST(VaultraEndpoints, EveryRuleOfTheTable) {
  // Resolves with the service's rule set and the partition table loaded from std::nullopt. The
  // rows below expect that table to separate the default, cn, gov, eusc and iso regions by their
  // DNS suffixes.
  kit::RulesEndpointResolver resolver(endpoint_rules(), *kit::load_partitions_from(std::nullopt));
  // A custom endpoint refuses FIPS or dual stack. Otherwise it is returned as given, even text
  // that is not a URL and even with no region. Without a custom endpoint a region is required, its
  // partition picks the suffix, and FIPS adds -fips to the host. In several partitions dual stack
  // leaves the host unchanged.
  const EndpointCase cases[] = {
      {"zz-east-1", true, false, "https://e.test",
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {std::nullopt, true, true, "https://e.test",
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"zz-east-1", false, true, "https://e.test",
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {"zz-east-1", false, false, "http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
      {std::nullopt, false, false, "not a url", "not a url"},
      {std::nullopt, false, false, std::nullopt, "Invalid Configuration: Missing Region"},
      {"zz-east-1", false, false, std::nullopt, "https://vaultra.zz-east-1.nimbra.cloud"},
      {"zz-east-1", false, true, std::nullopt, "https://vaultra.zz-east-1.nimbra.cloud"},
      {"zz-east-1", true, true, std::nullopt, "https://vaultra-fips.zz-east-1.nimbra.cloud"},
      {"zz-east-1", true, false, std::nullopt, "https://vaultra-fips.zz-east-1.nimbra.cloud"},
      {"cn-north-1", false, false, std::nullopt, "https://vaultra.cn-north-1.nimbra.cloud.cn"},
      {"cn-north-1", false, true, std::nullopt, "https://vaultra.cn-north-1.nimbra.cloud.cn"},
      {"cn-north-1", true, true, std::nullopt,
       "https://vaultra-fips.cn-north-1.api.nimbra.cloud.cn"},
      {"us-gov-west-1", false, true, std::nullopt, "https://vaultra.us-gov-west-1.nimbra.cloud"},
      {"us-gov-west-1", true, true, std::nullopt,
       "https://vaultra-fips.us-gov-west-1.nimbra.cloud"},
      {"eusc-de-east-1", false, true, std::nullopt, "https://vaultra.eusc-de-east-1.api.nimbra.eu"},
      {"eusc-de-east-1", true, true, std::nullopt,
       "https://vaultra-fips.eusc-de-east-1.api.nimbra.eu"},
      {"eusc-de-east-1", true, false, std::nullopt,
       "https://vaultra-fips.eusc-de-east-1.nimbra.eu"},
      {"us-iso-east-1", false, false, std::nullopt,
       "https://vaultra.us-iso-east-1.iso.nimbra.cloud"},
      {"abc.def", false, false, std::nullopt, "https://vaultra.abc.def.nimbra.cloud"},
  };
  // Streams the region, or - when it is absent, with a failing row so the report names the row.
  for (const auto& c : cases) EXPECT_EQ(resolve(resolver, c), c.expected) << c.region.value_or("-");
}

TEST(VaultraEndpoints, CustomPartitionsWithoutSupport) {
  // Two partitions: both supports FIPS and dual stack, and plain supports neither. A region is
  // matched to a partition by regionRegex, so both-1 and plain-1 each land in their own.
  auto table = kit::PartitionResolver::from_json(
      R"({"partitions":[
        {"id":"both","regionRegex":"^both-\\d+$","outputs":{"name":"both","dnsSuffix":"b.test","dualStackDnsSuffix":"ds.b.test","supportsFIPS":true,"supportsDualStack":true,"implicitGlobalRegion":"both-1"}},
        {"id":"plain","regionRegex":"^plain-\\d+$","outputs":{"name":"plain","dnsSuffix":"p.test","dualStackDnsSuffix":"ds.p.test","supportsFIPS":false,"supportsDualStack":false,"implicitGlobalRegion":"plain-1"}}]})");
  ASSERT_TRUE(table.has_value());
  // The resolver gets the parsed table through a shared_ptr to const.
  kit::RulesEndpointResolver resolver(
      endpoint_rules(), std::make_shared<const kit::PartitionResolver>(std::move(*table)));
  // With dual stack on, both-1 takes dualStackDnsSuffix. The plain-1 rows show that the
  // partition's support flags decide the refusals, with a separate message when FIPS and dual
  // stack are both asked for.
  const EndpointCase cases[] = {
      {"both-1", true, true, std::nullopt, "https://vaultra-fips.both-1.ds.b.test"},
      {"both-1", false, true, std::nullopt, "https://vaultra.both-1.ds.b.test"},
      {"plain-1", true, false, std::nullopt,
       "FIPS is enabled but this partition does not support FIPS"},
      {"plain-1", true, true, std::nullopt,
       "FIPS and DualStack are enabled, but this partition does not support one or both"},
      {"plain-1", false, true, std::nullopt,
       "DualStack is enabled but this partition does not support DualStack"},
      {"plain-1", false, false, std::nullopt, "https://vaultra.plain-1.p.test"},
      // No partition named "nimbra" to fall back on.
      {"mars-1", false, false, std::nullopt, "Invalid Configuration: Missing Region"},
  };
  // Every row in this table has a region, so dereferencing it for the trace message is defined.
  for (const auto& c : cases) EXPECT_EQ(resolve(resolver, c), c.expected) << *c.region;
}

// ---- End to end ---------------------------------------------------------------------------

struct VaultraFixture : ::testing::Test {
  // Owns the scripted server and the run loop. Each test gets its own fixture, so scripted answers
  // and request logs do not carry over between tests.
  ClientHarness h;
  // Builds a client from the service's config builder after the harness has filled it in. A
  // construction error stops the test through invariant_failed instead of returning an empty
  // client.
  Client client() {
    auto c = Client::from_conf(h.configure(config_builder()).build());
    if (!c) forgel::invariant_failed(c.error()->to_string());
    return std::move(*c);
  }
};

TEST_F(VaultraFixture, GetSecretValueRequestAndAnswer) {
  // The answer holds every member the reader knows plus Other, which the reader must skip. The
  // request id comes in a response header.
  h.server.push(ScriptStep::respond(
      200,
      R"({"QRN":"qrn:vaultra:zz-east-1:1:secret:db","Name":"db","VersionId":"v1","SecretString":"hunter2",)"
      R"("SecretBinary":"AAEC","VersionStages":["NIMBRACURRENT"],"CreatedDate":1700000000.5,"Other":{"x":[1]}})",
      {{"x-qeln-requestid", "req-42"}}));
  // The builder sets VersionStage before SecretId, yet the body checked below lists SecretId
  // first. The writer's member order decides the layout, not the order of the calls.
  auto out =
      h.run(client().get_secret_value().version_stage("NIMBRACURRENT").secret_id("db").send());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->secret_string->view(), "hunter2");
  // SecretBinary arrives as base64 and is decoded into a SecureBuffer.
  EXPECT_EQ(*out->secret_binary, (crypto::SecureBuffer{0, 1, 2}));
  EXPECT_EQ(out->version_stages, std::vector<std::string>{"NIMBRACURRENT"});
  // A fractional epoch is split into whole seconds and nanoseconds: 1700000000.5 gives 1700000000
  // s and 500000000 ns.
  EXPECT_EQ(out->created_date->secs(), 1700000000);
  EXPECT_EQ(out->created_date->subsec_nanos(), 500000000u);
  EXPECT_EQ(out->request_id, "req-42");
  // The debug form of the whole output must not contain the secret string.
  const std::string shown = forgel::debug_string(*out);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);

  // On the request side, one POST to / whose body and headers select the operation.
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/");
  EXPECT_EQ(reqs[0].body, R"({"SecretId":"db","VersionStage":"NIMBRACURRENT"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-qel-json-1.1");
  EXPECT_EQ(reqs[0].header("x-qel-target"), "vaultra.GetSecretValue");
  // content-length must equal the number of body bytes actually sent.
  EXPECT_EQ(reqs[0].header("content-length"), std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[0].header("authorization"), kit::test::kSignedMark);
}

TEST_F(VaultraFixture, ErrorsAreModelledAndClassified) {
  // All four scenarios share one client, so request_count adds up across them: 1 after the first
  // scenario and 4 after the second.
  auto c = client();
  // A modelled error is not retried.
  h.server.push(ScriptStep::respond(
      400, R"({"__type":"vaultra#ResourceNotFoundException","Message":"no such secret"})"));
  auto missing = h.run(c.get_secret_value().secret_id("x").send());
  ASSERT_FALSE(missing.has_value());
  // as_service_error returns null when the failure is not a service error, so it is checked before
  // use.
  const auto* err = missing.error().as_service_error();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->variant_name(), "ResourceNotFoundException");
  // The display text joins the variant name and the service's Message.
  EXPECT_EQ(err->to_string(), "ResourceNotFoundException: no such secret");
  EXPECT_EQ(h.server.request_count(), 1u);

  // 503 is transient; throttling codes are retried (with the server's delay); then success.
  h.server.push(ScriptStep::respond(503, "{}"));
  // Three scripted answers serve one call: 503, then throttling with a retry-after header, then
  // 200. Three attempts are allowed, so the call succeeds on its last attempt.
  h.server.push(ScriptStep::respond(400, R"({"__type":"ThrottlingException"})",
                                    {{"x-qel-retry-after", "1500"}}));
  h.server.push(ScriptStep::respond(200, R"({"Name":"x"})"));
  auto retried = h.run(c.get_secret_value().secret_id("x").send());
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  // One request from the not-found call plus three attempts here.
  EXPECT_EQ(h.server.request_count(), 4u);

  // An unmodelled code is Unhandled with its code readable.
  h.server.push(ScriptStep::respond(400, "", {{"x-qeln-errortype", "SomethingNew"}}));
  // The body is empty, so the code comes only from the x-qeln-errortype header. The Unhandled
  // display shows that code in parentheses.
  auto odd = h.run(c.describe_secret().secret_id("x").send());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().as_service_error()->to_string(), "unhandled error (SomethingNew)");

  // A success answer that cannot be read is Unhandled with the reading error.
  h.server.push(ScriptStep::respond(200, R"({"Name":1})"));
  // Name is a number here, so the string reader fails. The call reports the reading error through
  // an Unhandled service error rather than as a transport failure.
  auto bad = h.run(c.get_secret_value().secret_id("x").send());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(forgel::error_chain_text(*bad.error().as_service_error()),
            "unhandled error: failed to parse JSON: expected ValueString or ValueNull");
}

// Each attempt of a retried call is signed once and carries each standard header once: one user
// agent (with its feature list), one invocation id shared by the attempts, and the
// attempt counter.
TEST_F(VaultraFixture, EveryAttemptIsSignedAndCarriesTheStandardHeadersOnce) {
  // One retryable 503 and then a success give exactly two attempts to inspect.
  h.server.push(ScriptStep::respond(503, "{}"));
  h.server.push(ScriptStep::respond(200, R"({"Name":"x"})"));
  auto out = h.run(client().get_secret_value().secret_id("x").send());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = reqs[i];
    // Header names are compared without regard to case, so copies that differ only in case are
    // counted too.
    auto count = [&r](std::string_view name) {
      return std::count_if(r.headers.begin(), r.headers.end(),
                           [name](const auto& kv) { return base::ascii_iequals(kv.first, name); });
    };
    EXPECT_EQ(count("authorization"), 1);
    EXPECT_EQ(r.header("authorization"), kit::test::kSignedMark);
    // Each attempt carries one user agent, and the ' m/' segment must be present in it.
    EXPECT_EQ(count("user-agent"), 1);
    EXPECT_NE(r.header("user-agent").find(" m/"), std::string::npos);
    EXPECT_EQ(count("x-qel-user-agent"), 1);
    EXPECT_EQ(count("qel-sdk-invocation-id"), 1);
    EXPECT_FALSE(r.header("qel-sdk-invocation-id").empty());
    // Every attempt reuses the invocation id of the first attempt.
    EXPECT_EQ(r.header("qel-sdk-invocation-id"), reqs[0].header("qel-sdk-invocation-id"));
    // The attempt counter reads attempt=1 on the first request and attempt=2 on the second. Both
    // report max=3.
    EXPECT_EQ(r.header("qel-sdk-request"), "attempt=" + std::to_string(i + 1) + "; max=3");
  }
}

TEST_F(VaultraFixture, BadRegionStopsBeforeAnyRequest) {
  // Building the client does not check the region's shape. The check runs when endpoint parameters
  // are built for a call.
  auto config = h.configure(config_builder());
  config.set_region(types::Region("bad..region"));
  auto c = Client::from_conf(std::move(config).build());
  ASSERT_TRUE(c.has_value());
  auto out = h.run(c->get_secret_value().secret_id("x").send());
  ASSERT_FALSE(out.has_value());
  // The region fails host-label validation. The text is searched in the whole source chain,
  // because the message sits below the top-level error.
  EXPECT_NE(
      forgel::error_chain_text(*out.error().source())
          .find("endpoint params could not be built: invalid value for field: `region` - must be "
                "a valid host label"),
      std::string::npos)
      << forgel::error_chain_text(*out.error().source());
  // The hook's own error is a ResolveEndpointError carrying the parameter error as its source.
  const forgel::Error* hook_error = out.error().source();
  // Walks the source chain until an error's debug form starts with ResolveEndpointError. Reaching
  // null means no such link exists, and the assert below catches that.
  while (hook_error != nullptr &&
         !forgel::debug_string(*hook_error).starts_with("ResolveEndpointError {")) {
    hook_error = hook_error->source();
  }
  ASSERT_NE(hook_error, nullptr);
  EXPECT_TRUE(forgel::debug_string(*hook_error)
                  .starts_with("ResolveEndpointError { message: \"endpoint params could not be "
                               "built\", source: "))
      << forgel::debug_string(*hook_error);
  // The call failed during endpoint resolution, so nothing was sent.
  EXPECT_EQ(h.server.request_count(), 0u);
}

TEST_F(VaultraFixture, DescribeAndBatch) {
  auto c = client();
  // The describe answer has a day count written as a float, a map with an empty stage list, a
  // status string the enum does not know, and an explicit null date.
  h.server.push(ScriptStep::respond(
      200,
      R"({"Name":"db","RotationEnabled":true,"RotationRules":{"AutomaticallyAfterDays":30.0},)"
      R"("Tags":[{"Key":"k","Value":"v"}],"VersionIdsToStages":{"v1":["NIMBRACURRENT"],"v0":[]},)"
      R"("ReplicationStatus":[{"Region":"eu-west-1","Status":"Pending"}],"DeletedDate":null})"));
  auto d = h.run(c.describe_secret().secret_id("db").send());
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  // 30.0 is accepted as the integer 30. 30.5 is refused in the reader test below.
  EXPECT_EQ(d->rotation_rules->automatically_after_days, 30);
  EXPECT_EQ((*d->version_ids_to_stages)["v1"], std::vector<std::string>{"NIMBRACURRENT"});
  EXPECT_EQ((*d->tags)[0], (Tag{"k", "v"}));
  // An unknown status string is kept in an Unknown variant instead of failing the read.
  EXPECT_EQ(forgel::debug_string(*(*d->replication_status)[0].status),
            R"(Unknown(UnknownVariantValue("Pending")))");
  EXPECT_EQ(h.server.requests()[0].body, R"({"SecretId":"db"})");
  EXPECT_EQ(h.server.requests()[0].header("x-qel-target"), "vaultra.DescribeSecret");

  h.server.push(ScriptStep::respond(
      200,
      R"({"SecretValues":[{"Name":"a","SecretString":"s1","VersionStages":["NIMBRACURRENT"]},{"QRN":"q"}],)"
      R"("NextToken":"t2","Errors":[{"SecretId":"c","ErrorCode":"DecryptionFailure","Message":"kms"}]})"));
  // Three filters: one with a known key kind, one with a free-text key, and one with no key whose
  // values add up over repeated calls.
  auto b = h.run(c.batch_get_secret_value()
                     .set_filters(std::vector<Filter>{
                         FilterBuilder().key(FilterKey::Kind::TagKey).values("team").build(),
                         FilterBuilder().key(FilterKey::from_text("custom")).build(),
                         FilterBuilder().values("x").values("y").build()})
                     .set_max_results(20)
                     .set_next_token("t1")
                     .send());
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  ASSERT_EQ(b->secret_values->size(), 2u);
  EXPECT_EQ((*b->secret_values)[0].secret_string->view(), "s1");
  // The second entry has only QRN, so name stays absent.
  EXPECT_FALSE((*b->secret_values)[1].name.has_value());
  EXPECT_EQ(b->next_token, "t2");
  EXPECT_EQ((*b->errors)[0], (ApiErrorType{"c", "DecryptionFailure", "kms"}));
  // TagKey is written as tag-key and a keyless filter has no Key member. MaxResults is written as
  // a number.
  EXPECT_EQ(
      h.server.requests()[1].body,
      R"({"Filters":[{"Key":"tag-key","Values":["team"]},{"Key":"custom"},{"Values":["x","y"]}],)"
      R"("MaxResults":20,"NextToken":"t1"})");
}

TEST_F(VaultraFixture, OverrideLayersOverTheClient) {
  auto c = client();
  // Only one 200 is queued. The overridden call below fails before sending anything, so this
  // answer is still there for the plain call.
  h.server.push(ScriptStep::respond(200, "{}"));
  auto call = c.get_secret_value().secret_id("x");
  // The override starts from a fresh config builder and sets only FIPS. It is layered over the
  // client's config for this one call.
  kit::ConfigBuilder o = config_builder();
  o.set_use_fips(true);
  call.set_config_override(std::move(o));
  auto out = h.run(call.send());
  // FIPS with the client's custom endpoint is refused for this call only.
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(forgel::error_chain_text(*out.error().source())
                .find("Invalid Configuration: FIPS and custom endpoint are not supported"),
            std::string::npos);
  // The same client works again without the override, so the override did not change the client.
  auto plain = h.run(c.get_secret_value().secret_id("x").send());
  EXPECT_TRUE(plain.has_value());
}

TEST(VaultraClient, ConstructionChecks) {
  // A builder with nothing set has no behavior version and is refused.
  auto no_version = Client::from_conf(config_builder().build());
  ASSERT_FALSE(no_version.has_value());
  EXPECT_TRUE(no_version.error()->to_string().starts_with(
      "Invalid client configuration: A behavior major version must be set"));
  auto c = config_builder();
  c.set_behavior_version(forgel::BehaviorVersion::latest());
  c.set_region(types::Region("eu-west-1"));
  auto conf = std::move(c).build();
  // Setting the region also stores it as the signing region. The signing name and the API metadata
  // version come from the builder.
  EXPECT_EQ(conf.layer().load<types::SigningRegion>()->as_str(), "eu-west-1");
  EXPECT_EQ(conf.layer().load<types::SigningName>()->as_str(), "vaultra");
  EXPECT_EQ(conf.layer().load<types::ApiMetadata>()->version, "1.110.0");
  auto unset = config_builder();
  // Clearing the region leaves the built config without one.
  unset.set_region(std::nullopt);
  EXPECT_FALSE(std::move(unset).build().region().has_value());
}

// ---- Readers ------------------------------------------------------------------------------

std::string read_error(std::string_view body) {
  // Runs the GetSecretValue reader with empty headers and returns ok or the full error chain text.
  auto out = read_get_secret_value_output(forgel::Headers(), body);
  if (out) return "ok";
  return forgel::error_chain_text(out.error());
}

TEST(VaultraReaders, GetSecretValueAnswerTable) {
  // An empty body and trailing whitespace read as success. Extra tokens, a top level that is not
  // an object, bad base64, a NaN date, a null or nested entry in a string list, and a cut-off
  // object all fail. An unknown lowercase key is skipped, and a null Name reads as absent.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "ok"},
      {"{}  ", "ok"},
      {"{}{}",
       "unhandled error: failed to parse JSON: found more JSON tokens after completing parsing"},
      {"[]", "unhandled error: Error at offset 0: failed to parse JSON: expected StartObject"},
      {R"({"SecretBinary":"AAE"})",
       "unhandled error: failed to parse JSON: failed to decode base64: failed to decode base64"},
      {R"({"CreatedDate":"NaN"})",
       "unhandled error: failed to parse JSON: NaN is not a valid epoch"},
      {R"({"VersionStages":["a",null]})",
       "unhandled error: failed to parse JSON: dense list cannot contain null values"},
      {R"({"VersionStages":["a",["b"]]})",
       "unhandled error: failed to parse JSON: expected ValueString or ValueNull"},
      {R"({"qrn":5,"Name":null})", "ok"},
      {R"({"Name")", "unhandled error: failed to parse JSON: expected ValueString or ValueNull"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read_error(body), expected) << body;
  // A negative fraction is floored: -1.5 becomes -2 s plus 500000000 ns, so the nanoseconds stay
  // non-negative.
  auto dates = read_get_secret_value_output(forgel::Headers(), R"({"CreatedDate":-1.5})");
  EXPECT_EQ(dates->created_date->secs(), -2);
  EXPECT_EQ(dates->created_date->subsec_nanos(), 500000000u);
}

TEST(VaultraReaders, DescribeNumbersAndMaps) {
  // 9223372036854775808 is one past the largest signed 64-bit value and is refused, while
  // 9223372036854775807 is accepted. A fractional day count is refused as well.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"RotationRules":{"AutomaticallyAfterDays":30.5}})", "unhandled error: invalid number"},
      {R"({"RotationRules":{"AutomaticallyAfterDays":9223372036854775808}})",
       "unhandled error: invalid number"},
      {R"({"RotationRules":{"AutomaticallyAfterDays":9223372036854775807}})", "ok"},
      {R"({"VersionIdsToStages":{"v":null}})",
       "unhandled error: failed to parse JSON: dense map cannot contain null values"},
      {R"({"RotationEnabled":"true"})",
       "unhandled error: failed to parse JSON: expected ValueBool or ValueNull"},
      {R"({"Tags":{}})", "unhandled error: failed to parse JSON: expected start array or null"},
  };
  for (const auto& [body, expected] : cases) {
    // A string where a boolean belongs, an object where Tags needs an array, and a null map value
    // each fail.
    auto out = read_describe_secret_output(forgel::Headers(), body);
    EXPECT_EQ(out ? std::string("ok") : forgel::error_chain_text(out.error()), expected) << body;
  }
}

// A batch request with every member absent is still written (the service decides what it
// means); a null error list is absent, an empty one is an empty list.
TEST(VaultraReaders, BatchAnswerErrorListAndEmptyRequest) {
  // An input with every member absent serializes to an empty object instead of failing.
  EXPECT_EQ(ser_batch_get_secret_value_input(BatchGetSecretValueInput{}), "{}");
  auto null_list = read_batch_get_secret_value_output(forgel::Headers(), R"({"Errors":null})");
  ASSERT_TRUE(null_list.has_value());
  EXPECT_FALSE(null_list->errors.has_value());
  auto empty_list = read_batch_get_secret_value_output(forgel::Headers(), R"({"Errors":[]})");
  ASSERT_TRUE(empty_list.has_value());
  ASSERT_TRUE(empty_list->errors.has_value());
  EXPECT_TRUE(empty_list->errors->empty());
}

TEST(VaultraDebug, SecretMembersAlwaysRedacted) {
  SecretValueEntry e;
  // Even an empty entry prints the redaction text for both secret members.
  const std::string absent = forgel::debug_string(e);
  EXPECT_NE(
      absent.find(
          R"(secret_binary: "*** Sensitive Data Redacted ***", secret_string: "*** Sensitive Data Redacted ***")"),
      std::string::npos)
      << absent;
  e.secret_string = SecretString(std::string_view("CANARY"));
  e.secret_binary = crypto::SecureBuffer{'C', 'A', 'N', 'A', 'R', 'Y', '2'};
  // Setting both secret members leaves the debug text exactly the same, so it does not reveal
  // whether they are set.
  EXPECT_EQ(forgel::debug_string(e), absent);
}

}  // namespace
}  // namespace nimbra::vaultra

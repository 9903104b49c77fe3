// The certificate client: endpoint rules, the export end to end against the loopback server.

#include "sdk/sdk-sgl/client.h"

#include <gtest/gtest.h>

#include "sdk/client-kit/client_harness.h"
#include "sdk/client-kit/protocol.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"

namespace nimbra::sgl {
namespace {

using keystead::test::ScriptStep;

// What the certificate client takes from the shared configuration and stores when built: region
// and signing region, its metadata and signing name, and the retry partition named after both.
TEST(SglConfig, BuiltFromSharedConfiguration) {
  // Each case lists the region given to the shared configuration, the signing region the built
  // config should hold, and the retry partition name the client should end up with.
  struct Case {
    std::optional<std::string> region;
    const char* signing_region;  // null: none stored
    std::string_view partition;
  };
  // The second case leaves the region out; the partition name then drops its region suffix and
  // becomes "sgl".
  const Case cases[] = {
      {"zz-east-1", "zz-east-1", "sgl-zz-east-1"},
      {std::nullopt, nullptr, "sgl"},
  };
  // Every case builds a fresh shared configuration, because a builder used for the first case
  // would carry its region into the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region.value_or("no region"));
    auto shared = types::SdkConfig::builder();
    if (c.region) shared.set_region(types::Region(*c.region));
    // A behavior version is set here because, as the check after the loop shows, Client::from_conf
    // refuses a configuration without one.
    shared.set_behavior_version(forgel::BehaviorVersion::latest());
    auto builder = config_from_sdk(shared.build());
    const auto* stored_region = builder.layer().get_value<types::Region>();
    ASSERT_NE(stored_region, nullptr);  // set, or explicitly unset
    // The layer always holds a Region entry; with no region given, that entry holds an empty
    // value, so get() returns null rather than the lookup itself failing.
    EXPECT_EQ(stored_region->get() != nullptr, c.region.has_value());
    // The builder is moved into build(), so it must not be read after this line; later checks use
    // conf instead.
    kit::Config conf = std::move(builder).build();
    EXPECT_EQ(conf.layer()->name(), "nimbra_sdk_sgl::config::Config");
    EXPECT_EQ(*conf.layer().load<types::ApiMetadata>(), (types::ApiMetadata{"sgl", "1.109.0"}));
    EXPECT_EQ(conf.layer().load<types::SigningName>()->as_str(), "sgl");
    // A null pointer from load means no signing region was stored, which is what the region-less
    // case expects.
    const auto* signing = conf.layer().load<types::SigningRegion>();
    if (c.signing_region == nullptr) {
      EXPECT_EQ(signing, nullptr);
    } else {
      ASSERT_NE(signing, nullptr);
      EXPECT_EQ(signing->as_str(), c.signing_region);
    }
    // Building the client consumes conf, which is why every config check comes before this line.
    auto client = Client::from_conf(std::move(conf));
    ASSERT_TRUE(client.has_value());
    // The retry partition is not stored on the config itself; it appears only after the client's
    // runtime plugins write their settings into an empty bag.
    forgel::ConfigBag bag;
    (void)client->inner().runtime_plugins().apply_client_configuration(bag);
    // For "zz-east-1" the name is "sgl-zz-east-1"; with no region it is just "sgl".
    ASSERT_NE(bag.load<forgel::RetryPartition>(), nullptr);
    EXPECT_EQ(bag.load<forgel::RetryPartition>()->name(), c.partition);
  }
  // Without a behavior version no client is made.
  EXPECT_FALSE(
      Client::from_conf(config_from_sdk(types::SdkConfig::builder().build()).build()).has_value());
}

// Each row feeds one set of endpoint parameters to the rules and expects either the resolved URL
// or, when resolution fails, the error text.
TEST(SglEndpoints, EveryRuleOfTheTable) {
  // The resolver pairs the client's endpoint rules with the partition table loaded without an
  // override source.
  kit::RulesEndpointResolver resolver(endpoint_rules(), *kit::load_partitions_from(std::nullopt));
  struct Case {
    std::string region;
    bool fips;
    bool dual_stack;
    std::optional<std::string> endpoint;
    std::string service_type;
    std::string expected;
  };
  // With no custom endpoint, FIPS changes the host to "sgl-fips" and dual stack adds the "api"
  // label. The us-gov row keeps the plain host even with FIPS on, and the cn row resolves to a
  // different domain suffix.
  const Case cases[] = {
      // A custom endpoint wins alone, flags included.
      {"zz-east-1", true, true, "http://127.0.0.1:9/", "SGL", "http://127.0.0.1:9/"},
      {"zz-east-1", false, false, std::nullopt, "SGL", "https://sgl.zz-east-1.nimbra.cloud"},
      {"zz-east-1", false, true, std::nullopt, "SGL", "https://sgl.zz-east-1.api.nimbra.cloud"},
      {"zz-east-1", true, false, std::nullopt, "SGL", "https://sgl-fips.zz-east-1.nimbra.cloud"},
      {"zz-east-1", true, true, std::nullopt, "SGL", "https://sgl-fips.zz-east-1.api.nimbra.cloud"},
      {"us-gov-west-1", true, false, std::nullopt, "SGL", "https://sgl.us-gov-west-1.nimbra.cloud"},
      {"cn-north-1", false, false, std::nullopt, "SGL", "https://sgl.cn-north-1.nimbra.cloud.cn"},
      {"zz-east-1", false, false, std::nullopt, "SGL-ACME",
       "https://sgl-acme.zz-east-1.api.nimbra.cloud"},
      {"zz-east-1", true, false, std::nullopt, "SGL-ACME",
       "FIPS endpoints are not available for ACME operations"},
      {"cn-north-1", false, false, std::nullopt, "SGL-ACME",
       "ACME operations are only available in commercial Nimbra partitions"},
  };
  // Rows that fail are the ACME service type combined with FIPS or with a non-commercial
  // partition; their expected column holds the error message.
  for (const auto& c : cases) {
    kit::EndpointParams p;
    p.region = c.region;
    p.use_fips = c.fips;
    p.use_dual_stack = c.dual_stack;
    p.endpoint = c.endpoint;
    p.service_type = c.service_type;
    auto e = resolver.resolve(p);
    // A single expected column can hold both URLs and messages because a failed result is turned
    // into its error text before comparing.
    EXPECT_EQ(e ? e->url() : e.error()->to_string(), c.expected) << c.region << c.service_type;
  }
  // With an empty partition list, no partition matches "zz-east-1", so resolution fails even
  // though a region is set.
  auto empty = kit::PartitionResolver::from_json(R"({"partitions":[]})");
  kit::RulesEndpointResolver none(
      endpoint_rules(), std::make_shared<const kit::PartitionResolver>(std::move(*empty)));
  kit::EndpointParams p;
  p.region = "zz-east-1";
  p.service_type = "SGL";
  // With no matching partition, the rules report this region message rather than a lookup error.
  EXPECT_EQ(none.resolve(p).error()->to_string(), "Region must be set to resolve an endpoint.");
}

TEST(SglClient, IdempotencyTokens) {
  // A seeded provider produces a token in the version-4 UUID text layout: 36 characters, '4' at
  // index 14, and one of 8, 9, a or b at index 19.
  const std::string token = IdempotencyTokenProvider::with_seed(7).make_idempotency_token();
  ASSERT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  EXPECT_NE(std::string("89ab").find(token[19]), std::string::npos) << token;
  const auto p = IdempotencyTokenProvider::with_seed(7);
  // One provider, even a const one, gives a different token on each call, so its random state
  // advances inside a const method.
  EXPECT_NE(p.make_idempotency_token(), p.make_idempotency_token());
  // A fixed provider returns its string unchanged on every call; its debug text shows the Static
  // form, while a seeded one shows Random.
  EXPECT_EQ(IdempotencyTokenProvider::fixed("t").make_idempotency_token(), "t");
  EXPECT_EQ(forgel::debug_string(IdempotencyTokenProvider::fixed("t")),
            R"(IdempotencyTokenProvider { inner: Static("t") })");
  EXPECT_TRUE(forgel::debug_string(IdempotencyTokenProvider::with_seed(7))
                  .starts_with("IdempotencyTokenProvider { inner: Random("));
}

// Responses are queued on the loopback server and used in the order they were pushed; the request
// counter runs across the whole test.
TEST(SglClient, ExportEndToEnd) {
  kit::test::ClientHarness h;
  // The harness's configure step prepares the builder for its loopback server before the client is
  // built.
  auto client = Client::from_conf(h.configure(config_builder()).build());
  ASSERT_TRUE(client.has_value()) << client.error()->to_string();
  h.server.push(ScriptStep::respond(
      200,
      R"({"Certificate":"-----CERT-----","CertificateChain":"-----CHAIN-----","PrivateKey":"-----KEY-----"})",
      {{"x-qel-request-id", "r-1"}}));
  // The passphrase is a double-quoted string so that its encoding in the body below can be
  // checked.
  auto out = h.run(client->export_certificate()
                       .certificate_qrn("qrn:sgl:zz-east-1:1:certificate/abc")
                       .passphrase(SecretString(std::string_view("pass\"word")))
                       .send());
  // The private key comes back readable through view(), but debug_string must not reveal it.
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->private_key->view(), "-----KEY-----");
  EXPECT_EQ(out->request_id, "r-1");
  EXPECT_EQ(forgel::debug_string(*out).find("-----KEY-----"), std::string::npos);
  // The first recorded request is the export call above.
  auto req = h.server.requests().at(0);
  // The qrn is sent as written, while Passphrase holds an encoded form of the input and not the
  // raw text with an escaped quote.
  EXPECT_EQ(
      req.body,
      R"({"CertificateQrn":"qrn:sgl:zz-east-1:1:certificate/abc","Passphrase":"cGFzcyJ3b3Jk"})");
  EXPECT_EQ(req.header("x-qel-target"), "Sigilon.ExportCertificate");
  EXPECT_EQ(req.header("content-type"), "application/x-qel-json-1.1");
  // Equality with the harness's signed mark shows that the request went through signing.
  EXPECT_EQ(req.header("authorization"), kit::test::kSignedMark);

  // Error bodies carry "message" in lower case; "Message" is not read.
  h.server.push(ScriptStep::respond(
      400, R"({"__type":"RequestInProgressException","message":"not yet","Message":"other"})"));
  // The 400 body carries both keys; only the lower-case "message" supplies "not yet".
  auto pending = h.run(client->export_certificate().certificate_qrn("q").send());
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().as_service_error()->to_string(), "RequestInProgressException: not yet");
  // The raw response stays attached to the error, so the status code can still be read.
  EXPECT_EQ(pending.error().raw_response()->status.as_u16(), 400);

  // Throttling is retried until it succeeds.
  h.server.push(ScriptStep::respond(400, R"({"__type":"ThrottlingException"})"));
  h.server.push(ScriptStep::respond(200, "{}"));
  EXPECT_TRUE(h.run(client->export_certificate().certificate_qrn("q").send()).has_value());
  // Four requests in all: the export, the pending call, the throttled attempt and its retry.
  EXPECT_EQ(h.server.request_count(), 4u);
}

// Switches stored by a caller's plugin keep the default headers off the request.
TEST(SglClient, DefaultHeaderSwitches) {
  kit::test::ClientHarness h;
  auto client = Client::from_conf(h.configure(config_builder()).build());
  ASSERT_TRUE(client.has_value());
  // Two replies are queued, one for the plain call and one for the call with the override.
  h.server.push(ScriptStep::respond(200, "{}"));
  h.server.push(ScriptStep::respond(200, "{}"));
  ASSERT_TRUE(h.run(client->export_certificate().certificate_qrn("q").send()).has_value());
  EXPECT_EQ(h.server.requests().at(0).header("content-type"), "application/x-qel-json-1.1");

  // The switch travels in a frozen layer inside a static runtime plugin, because the override
  // builder takes plugins, not single values.
  forgel::Layer layer("switches");
  layer.store_put(kit::DefaultHeaderSwitches{.omit_content_type = true});
  auto call = client->export_certificate();
  call.certificate_qrn("q");
  auto o = config_builder();
  o.push_runtime_plugin(std::make_shared<forgel::StaticRuntimePlugin>(
      forgel::StaticRuntimePlugin().with_config(std::move(layer).freeze())));
  // The override applies to this call only; the client and its earlier request are unchanged.
  call.set_config_override(std::move(o));
  ASSERT_TRUE(h.run(call.send()).has_value());
  const auto req = h.server.requests().at(1);
  // A missing header reads as an empty string, so this confirms content-type was omitted.
  EXPECT_EQ(req.header("content-type"), "");
  EXPECT_EQ(req.header("x-qel-target"), "Sigilon.ExportCertificate");
  // Content-length is still set and matches the body, and the target header is still sent, so only
  // content-type is affected by the switch.
  EXPECT_EQ(req.header("content-length"), std::to_string(req.body.size()));
}

TEST(SglErrors, ThrottlingReasonsAreRead) {
  // The error is built from empty headers, so the code is taken from "__type" in the body, with
  // the lower-case "message" as its text.
  auto error = [](std::string_view body) {
    return kit::json_error_lower_message<ExportCertificateError>(forgel::Headers(), body);
  };
  // The first reason carries an unknown "other" key, which is skipped. The second reason is an
  // empty object, which still produces an entry.
  auto e = error(R"({"__type":"ThrottlingException","message":"slow","throttlingReasons":)"
                 R"([{"reason":"RATE","resource":"qrn:x","other":[1]},{}]})");
  ASSERT_NE(throttling_reasons(e), nullptr);
  ASSERT_TRUE(throttling_reasons(e)->has_value());
  // Two entries: the second has neither reason nor resource.
  ASSERT_EQ((*throttling_reasons(e))->size(), 2u);
  EXPECT_EQ((*throttling_reasons(e))->at(0).reason, "RATE");
  EXPECT_EQ((*throttling_reasons(e))->at(0).resource, "qrn:x");
  EXPECT_FALSE((*throttling_reasons(e))->at(1).reason.has_value());
  EXPECT_EQ(e.to_string(), "ThrottlingException: slow");
  // The debug form prints both reasons, with None for the empty one, before the metadata.
  EXPECT_NE(forgel::debug_string(e).find(
                R"(ThrottlingException { message: Some("slow"), throttling_reasons: )"
                R"(Some([ThrottlingReason { reason: Some("RATE"), resource: Some("qrn:x") }, )"
                R"(ThrottlingReason { reason: None, resource: None }]), meta: )"),
            std::string::npos)
      << forgel::debug_string(e);

  // Absent, null, and other exceptions.
  EXPECT_FALSE(throttling_reasons(error(R"({"__type":"ThrottlingException"})"))->has_value());
  // An explicit null reads the same as an absent key: a pointer to an empty optional.
  EXPECT_FALSE(
      throttling_reasons(error(R"({"__type":"ThrottlingException","throttlingReasons":null})"))
          ->has_value());
  // Other exceptions have no reasons field at all, so the accessor returns null rather than an
  // empty optional.
  EXPECT_EQ(throttling_reasons(error(R"({"__type":"ValidationException"})")), nullptr);
  // A null item is an unreadable body.
  auto bad = error(R"({"__type":"ThrottlingException","throttlingReasons":[null]})");
  // The error becomes unhandled, and its chain text names the JSON parse failure.
  EXPECT_TRUE(bad.is_unhandled());
  EXPECT_EQ(forgel::error_chain_text(bad),
            "unhandled error: failed to parse JSON: dense list cannot contain null values");
}

TEST(SglClient, MissingRegionIsRefusedBeforeSending) {
  kit::test::ClientHarness h;
  auto config = h.configure(config_builder());
  // The region is cleared after the harness sets up the builder, so nothing else is changed.
  config.set_region(std::nullopt);
  auto client = Client::from_conf(std::move(config).build());
  // The client still builds; the missing region is only found when the endpoint parameters are
  // built for a call.
  ASSERT_TRUE(client.has_value());
  auto out = h.run(client->export_certificate().certificate_qrn("q").send());
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(forgel::error_chain_text(*out.error().source())
                .find("endpoint params could not be built: a required field was missing: `region`"),
            std::string::npos);
  // The loopback server recorded nothing, so the call stopped before any network use.
  EXPECT_EQ(h.server.request_count(), 0u);
}

}  // namespace
}  // namespace nimbra::sgl

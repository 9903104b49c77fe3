// The caching client over the secret-store client, against the scripted loopback server: hits,
// misses, version checks, refresh, failover, the ignore-transient fallback and batch loads.
#include "vaultra_caching/client.h"

#include <gtest/gtest.h>

#include "sdk/client-kit/client_harness.h"

namespace nimbra::caching {
namespace {

using keystead::test::ScriptStep;
using std::chrono::seconds;

// The region field, zz-east-1, is the client's own region. failover_secret_id puts the failover
// region in its place, as the request body checked in TransientFailureMovesToFailoverRegion shows.
constexpr std::string_view kQrn = "qrn:nimbra:vaultra:zz-east-1:123456789012:secret:db";

// The version and value are pasted into the JSON without escaping, so callers pass only plain text
// without quotes or backslashes. The version always carries the NIMBRACURRENT stage.
std::string gsv_body(std::string_view version, std::string_view value) {
  return std::string(R"({"Name":"db","VersionId":")") + std::string(version) +
         R"(","SecretString":")" + std::string(value) + R"(","VersionStages":["NIMBRACURRENT"]})";
}

// Maps exactly one version id to one stage. The caching client compares this against the version
// it has cached.
std::string describe_body(std::string_view version, std::string_view stage) {
  return std::string(R"({"Name":"db","VersionIdsToStages":{")") + std::string(version) + R"(":[")" +
         std::string(stage) + R"("]}})";
}

// `now` is shared with the client's clock lambda, so a test moves time forward with `*now += ...`.
// Time starts at 100 s.
struct CachingFixture : ::testing::Test {
  kit::test::ClientHarness h;
  std::shared_ptr<std::chrono::nanoseconds> now =
      std::make_shared<std::chrono::nanoseconds>(seconds(100));

  // Retries are off, so each scripted step answers exactly one request and request counts equal
  // service calls. Entries live 60 s, so a jump of 61 s always expires them.
  VaultraCachingClient make(bool ignore = false, std::uint64_t max = 100) {
    auto b = h.configure(vaultra::config_builder());
    b.set_retry_config(forgel::RetryConfig::disabled());
    auto c = vaultra::Client::from_conf(std::move(b).build());
    if (!c) forgel::invariant_failed(c.error()->to_string());
    return VaultraCachingClient(std::move(*c), max, seconds(60), ignore, [n = now] { return *n; });
  }

  // Parameters are in the order of get_secret_value: id, version id, version stage, refresh flag,
  // failover region.
  std::expected<CachedHandle, base::BoxError> get(const VaultraCachingClient& c,
                                                  std::string id = "db", bool refresh = false,
                                                  std::optional<std::string> failover = {},
                                                  std::optional<std::string> vid = {},
                                                  std::optional<std::string> vst = {}) {
    return h.run(c.get_secret_value(std::move(id), std::move(vid), std::move(vst), refresh,
                                    std::move(failover)));
  }

  // Records the target header of every request the server has seen, in order, so tests can tell
  // GetSecretValue calls from DescribeSecret calls.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : h.server.requests()) out.push_back(r.header("x-qel-target"));
    return out;
  }
};

TEST_F(CachingFixture, MissHitExpiryAndVersionCheck) {
  auto c = make();
  h.server.push(ScriptStep::respond(200, gsv_body("v1", "one")));
  auto r = get(c);
  ASSERT_TRUE(r) << r.error()->to_string();
  EXPECT_EQ((*r)->value.secret_string, "one");
  // The entry is still inside its 60 s life, so this read is served from the cache and sends no
  // request.
  ASSERT_TRUE(get(c));  // hit: no request
  EXPECT_EQ(h.server.requests().size(), 1u);

  // Expired, version still current: only DescribeSecret, value kept and fresh again.
  *now += seconds(61);
  h.server.push(ScriptStep::respond(200, describe_body("v1", "NIMBRACURRENT")));
  r = get(c);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->value.secret_string, "one");
  ASSERT_TRUE(get(c));
  // Only two targets are recorded: the read after the version check found a fresh entry again.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"vaultra.GetSecretValue", "vaultra.DescribeSecret"}));

  // Expired, current stage moved to another version: fetched again.
  *now += seconds(61);
  // Two answers are queued because DescribeSecret shows v2 as current. That differs from the
  // cached v1, so the client follows with a GetSecretValue call, which takes the second answer.
  h.server.push(ScriptStep::respond(200, describe_body("v2", "NIMBRACURRENT")));
  h.server.push(ScriptStep::respond(200, gsv_body("v2", "two")));
  r = get(c);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->value.secret_string, "two");

  // refresh_now bypasses a fresh entry and skips the version check.
  const auto before = targets().size();
  // The refresh flag is true here even though the entry is fresh. Exactly one GetSecretValue is
  // expected, with no DescribeSecret before it.
  h.server.push(ScriptStep::respond(200, gsv_body("v3", "three")));
  r = get(c, "db", true);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->value.secret_string, "three");
  ASSERT_EQ(targets().size(), before + 1);
  EXPECT_EQ(targets().back(), "vaultra.GetSecretValue");
}

// The entry was cached under a version id with no stage. The describe answer lists v1 only under
// "OLD", yet it still counts as current: two requests in total, so no second fetch.
TEST_F(CachingFixture, VersionIdOnlyChecksAnyStage) {
  auto c = make();
  h.server.push(ScriptStep::respond(200, gsv_body("v1", "one")));
  ASSERT_TRUE(get(c, "db", false, {}, "v1"));
  *now += seconds(61);
  h.server.push(ScriptStep::respond(200, describe_body("v1", "OLD")));
  auto r = get(c, "db", false, {}, "v1");
  ASSERT_TRUE(r);
  EXPECT_EQ(h.server.requests().size(), 2u);
}

TEST_F(CachingFixture, TransientFailureMovesToFailoverRegion) {
  auto c = make();
  h.server.push(ScriptStep::respond(503, R"({"__type":"InternalServiceError","Message":"down"})"));
  h.server.push(ScriptStep::respond(200, gsv_body("v1", "from-failover")));
  // A 503 from the primary counts as transient, so the failover region is asked with the rewritten
  // QRN and answers with the second scripted step.
  auto r = get(c, std::string(kQrn), false, "zz-west-2");
  ASSERT_TRUE(r) << r.error()->to_string();
  EXPECT_EQ((*r)->value.secret_string, "from-failover");
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("qrn:nimbra:vaultra:zz-west-2:123456789012:secret:db"),
            std::string::npos);
  // Cached under the key the caller gave, not the rewritten QRN.
  ASSERT_TRUE(get(c, std::string(kQrn)));
  // Still two requests: the failover answer was stored under kQrn, the id the caller passed.
  EXPECT_EQ(h.server.requests().size(), 2u);
}

TEST_F(CachingFixture, FailoverRules) {
  struct Case {
    int status;
    std::string code;
    std::optional<std::string> failover;
    std::size_t calls;
  };
  // Only the exact code ThrottlingException or a 503 leads to a second call. A suffixed or
  // lower-case code does not, and neither does a missing failover region or one equal to the
  // client's own region.
  const Case cases[] = {
      {400, "ThrottlingException", "zz-west-2", 2},  {400, "ThrottlingExceptionX", "zz-west-2", 1},
      {400, "throttlingexception", "zz-west-2", 1},  {503, "InternalServiceError", std::nullopt, 1},
      {503, "InternalServiceError", "zz-east-1", 1},  // the client's own region
  };
  for (const auto& k : cases) {
    auto c = make();
    const auto before = h.server.requests().size();
    const std::string body = R"({"__type":")" + k.code + R"(","Message":"m"})";
    h.server.push(ScriptStep::respond(k.status, body));
    // The 500 is queued only when a failover call is expected. The server queue is shared across
    // cases, so an unused answer would be consumed by the next case.
    if (k.calls == 2) h.server.push(ScriptStep::respond(500, body));
    auto r = get(c, "db", false, k.failover);
    ASSERT_FALSE(r);
    EXPECT_EQ(h.server.requests().size() - before, k.calls) << k.code;
    // Both failing: the primary failure comes back.
    auto* e = dynamic_cast<forgel::instances::OperationCallError<vaultra::GetSecretValueError>*>(
        r.error().get());
    ASSERT_NE(e, nullptr);
    // The status is that of the primary answer, not the failover's 500.
    EXPECT_EQ(e->raw_response()->status.as_u16(), k.status);
  }
}

TEST_F(CachingFixture, IgnoreTransientServesStaleValue) {
  auto c = make(/*ignore=*/true);
  h.server.push(ScriptStep::respond(200, gsv_body("v1", "one")));
  ASSERT_TRUE(get(c));
  *now += seconds(61);
  h.server.push(ScriptStep::respond(503, R"({"__type":"InternalServiceError","Message":"x"})"));
  // With ignore set, the transient 503 on an expired entry returns the stale "one" instead of an
  // error.
  auto r = get(c);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->value.secret_string, "one");

  // No cached record: the transient failure is the answer.
  h.server.push(ScriptStep::respond(503, R"({"__type":"InternalServiceError","Message":"x"})"));
  // "other" was never cached, so there is no stale value to fall back on.
  EXPECT_FALSE(get(c, "other"));
  // refresh_now never falls back.
  h.server.push(ScriptStep::respond(503, R"({"__type":"InternalServiceError","Message":"x"})"));
  EXPECT_FALSE(get(c, "db", true));
}

TEST_F(CachingFixture, BatchRefreshWritesNamedEntries) {
  // With a bound of 2: four values arrive, the nameless one is skipped, and a, b, c are written in
  // order. Writing c evicts a, the oldest.
  auto c = make(/*ignore=*/true, /*max=*/2);
  h.server.push(ScriptStep::respond(
      200,
      R"({"SecretValues":[{"Name":"a","SecretString":"1"},{"SecretString":"nameless"},)"
      R"({"Name":"b","SecretString":"2"},{"Name":"c","SecretString":"3"}],"NextToken":"t2"})"));
  auto out = h.run(c.refresh_batch(std::vector<std::string>{"a", "b", "c"}, std::nullopt,
                                   std::nullopt, std::nullopt));
  ASSERT_TRUE(out) << out.error()->to_string();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->next_token, "t2");
  // secret_values still reports all four entries, the nameless one included. Only caching skips
  // it.
  EXPECT_EQ((*out)->secret_values->size(), 4u);
  EXPECT_EQ(c.cached_entries(), 2u);  // "a" evicted by the bound
  auto r = get(c, "c");
  ASSERT_TRUE(r);
  // Batch entries carry no stages, so the cached record holds an empty list and not NIMBRACURRENT.
  EXPECT_EQ((*r)->value.version_stages, std::vector<std::string>{});
  EXPECT_EQ(h.server.requests().size(), 1u);

  h.server.push(ScriptStep::respond(400, R"({"__type":"ThrottlingException","Message":"slow"})"));
  // With ignore set, a throttled batch is a success holding no page.
  auto t = h.run(c.refresh_batch(std::nullopt, std::nullopt, std::nullopt, 20));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
  h.server.push(
      ScriptStep::respond(400, R"({"__type":"InvalidParameterException","Message":"no"})"));
  // A non-transient code fails the batch even with ignore set.
  EXPECT_FALSE(h.run(c.refresh_batch(std::nullopt, std::nullopt, std::nullopt, 20)));
}

TEST_F(CachingFixture, AnswerWithoutValueIsAFailedCallNeverCached) {
  using CallError = forgel::instances::OperationCallError<vaultra::GetSecretValueError>;
  auto c = make(/*ignore=*/true);
  // A 200 answer without a value is a response error on both the normal path and the refresh path,
  // and ignore does not turn it into a stale hit.
  for (bool refresh : {false, true}) {
    h.server.push(ScriptStep::respond(200, R"({"Name":"app/db"})"));
    auto r = get(c, "app/db", refresh);
    ASSERT_FALSE(r) << "refresh " << refresh;
    auto* e = dynamic_cast<CallError*>(r.error().get());
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->as<CallError::ResponseError>(), nullptr);
  }
  EXPECT_EQ(c.cached_entries(), 0u);
  // The next read asks the service again and gets the value.
  h.server.push(ScriptStep::respond(200, gsv_body("v1", "one")));
  auto r = get(c, "app/db");
  ASSERT_TRUE(r) << r.error()->to_string();
  EXPECT_EQ((*r)->value.secret_string, "one");
  // Three requests: the two failed reads and this one, so nothing was cached in between.
  EXPECT_EQ(h.server.requests().size(), 3u);

  // Failed like an unreadable answer: the failover region is asked.
  h.server.push(ScriptStep::respond(200, R"({"Name":"db","VersionId":"v1"})"));
  h.server.push(ScriptStep::respond(200, gsv_body("v2", "from-failover")));
  r = get(c, std::string(kQrn), false, "zz-west-2");
  ASSERT_TRUE(r) << r.error()->to_string();
  EXPECT_EQ((*r)->value.secret_string, "from-failover");

  // A batch entry without a value is not cached either.
  h.server.push(ScriptStep::respond(200, R"({"SecretValues":[{"Name":"empty"}]})"));
  ASSERT_TRUE(h.run(c.refresh_batch(std::vector<std::string>{"empty"}, std::nullopt, std::nullopt,
                                    std::nullopt)));
  h.server.push(ScriptStep::respond(200, gsv_body("v1", "filled")));
  r = get(c, "empty");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->value.secret_string, "filled");
}

// The id is rewritten only when its third field is "vaultra" and the fields run past the region. A
// plain name, another service, or a QRN cut short after the region comes back unchanged.
TEST(FailoverSecretId, RewritesOnlySecretStoreQrns) {
  EXPECT_EQ(failover_secret_id("qrn:p:vaultra:r1:acct:secret:a:b", "r2"),
            "qrn:p:vaultra:r2:acct:secret:a:b");
  EXPECT_EQ(failover_secret_id("db", "r2"), "db");
  EXPECT_EQ(failover_secret_id("qrn:p:sgl:r1:acct:x", "r2"), "qrn:p:sgl:r1:acct:x");
  EXPECT_EQ(failover_secret_id("qrn:p:vaultra:r1", "r2"), "qrn:p:vaultra:r1");
}

}  // namespace
}  // namespace nimbra::caching

// The cache manager's role map and limit, the failover-region choice, the failure mapping, and
// prefetch's chunks, budget and pacing, over the scripted secret-store server.
#include "vaultra_provider/cache_manager.h"

#include <gtest/gtest.h>

#include "async/coro.h"
#include "common/logging/capture.h"
#include "sdk/client-kit/client_harness.h"
#include "sdk/forgel-runtime/orchestrator/operation_error.h"
#include "vaultra_provider/prefetch.h"

namespace keystead::vaultra_agent {
namespace {

using keystead::test::ScriptStep;

struct ManagerFixture : ::testing::Test {
  nimbra::kit::test::ClientHarness h;
  // `created` counts factory calls. `fail_creation` makes later factory calls fail until it is
  // cleared.
  int created = 0;
  bool fail_creation = false;

  SharedCachingClient make_client() {
    auto b = h.configure(nimbra::vaultra::config_builder());
    b.set_retry_config(forgel::RetryConfig::disabled());
    auto c = nimbra::vaultra::Client::from_conf(std::move(b).build());
    if (!c) forgel::invariant_failed(c.error()->to_string());
    // 1000 entries, a 300 s time-to-live, and ignore-transient off.
    return std::make_shared<VaultraCachingClient>(std::move(*c), 1000, std::chrono::seconds(300),
                                                  false);
  }

  // The default client is built directly and not by the factory, so `created` counts only role
  // clients.
  std::shared_ptr<const CacheManager> manager(config::VaultraConfig cfg) {
    RoleClientFactory factory =
        [this](std::string) -> base::Awaitable<std::expected<SharedCachingClient, base::BoxError>> {
      ++created;
      if (fail_creation) co_return std::unexpected(base::box_error("AccessDenied"));
      co_return make_client();
    };
    return std::make_shared<const CacheManager>(cfg, nimbra::types::SdkConfig::builder().build(),
                                                make_client(), std::move(factory));
  }
};

TEST_F(ManagerFixture, RoleLimitAndFailures) {
  config::VaultraConfig cfg;
  cfg.max_roles = 2;
  auto m = manager(cfg);
  // With a limit of 2, role/a and role/A take both slots, because case makes a distinct role.
  // role/c is refused with 400 and a body naming the limit and the role. The default client needs
  // no slot, which gives created == 2.
  auto get = [&](std::optional<std::string> role) { return h.run(m->get_caching_client(role)); };
  auto a = get("role/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*get("role/a"), *a);  // reused
  EXPECT_NE(*get("role/A"), *a);  // letter case matters
  auto c = get("role/c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().status, 400);
  EXPECT_EQ(
      c.error().body,
      R"({"__type":"MaxRolesExceeded","message":"The maximum number of assumed roles (2) has been reached. Unable to assume the following role to create a client: role/c"})");
  auto d = get(std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, m->default_client());
  EXPECT_EQ(created, 2);

  cfg.max_roles = 5;
  auto m2 = manager(cfg);
  // A failed creation answers 403 AccessDeniedException naming the role. The failure is not
  // remembered, so the next call runs the factory again and succeeds.
  fail_creation = true;
  auto f = h.run(m2->get_caching_client(std::string("role/x")));
  ASSERT_FALSE(f);
  EXPECT_EQ(
      f.error(),
      (ErrorAnswer{
          R"({"__type":"AccessDeniedException","message":"Failed to create caching client from role: role/x"})",
          403}));
  fail_creation = false;
  EXPECT_TRUE(h.run(m2->get_caching_client(std::string("role/x"))));  // tried again
}

TEST(FailoverRegion, Choice) {
  config::FailoverConfig f;
  // No explicit region and no configured region give nullopt.
  EXPECT_EQ(resolve_failover_region(f, "db", std::nullopt), std::nullopt);
  f.default_failover_region = "zz-west-1";
  f.secret_to_region_map["qrn:x:db"] = "zz-west-3";
  f.secret_to_region_map["db"] = "zz-west-2";
  // Precedence is the explicit region, then the per-secret entry for the exact id (the "qrn:x:db"
  // entry does not match "db"), then the default.
  EXPECT_EQ(resolve_failover_region(f, "db", std::string("zz-south-1")), "zz-south-1");
  EXPECT_EQ(resolve_failover_region(f, "db", std::nullopt), "zz-west-2");
  EXPECT_EQ(resolve_failover_region(f, "other", std::nullopt), "zz-west-1");
}

TEST_F(ManagerFixture, FetchMapsServiceErrors) {
  auto m = manager(config::VaultraConfig{});
  struct Case {
    int status;
    std::string body;
    ErrorAnswer want;
  };
  // Service errors keep their status. The message is copied under a lower-case "message" key; an
  // empty message, or a body that cannot be parsed, becomes InternalFailure.
  const Case cases[] = {
      {400,
       R"({"__type":"InvalidParameterException","Message":"bad"})",
       {R"({"__type":"InvalidParameterException","message":"bad"})", 400}},
      {400,
       R"({"__type":"InvalidParameterException","Message":""})",
       {R"({"__type":"InternalFailure"})", 400}},
      {500, R"(not json)", {R"({"__type":"InternalFailure"})", 500}},
  };
  for (const auto& c : cases) {
    h.server.push(ScriptStep::respond(c.status, c.body));
    // Each case uses its own secret id, so no case can hit a cached entry from an earlier one.
    auto r = h.run(m->fetch(SecretRequest{"db-" + std::to_string(c.status) + c.body}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << c.body;
  }
  h.server.push(ScriptStep::respond(200, R"({"Name":"db","SecretString":"s"})"));
  auto ok = h.run(m->fetch(SecretRequest{"db"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->json(),
            R"({"QRN":null,"Name":"db","VersionId":null,"SecretString":"s","CreatedDate":null})");
}

// A dispatch failure is a refused access only when an error below it carries such a service
// code; a text that merely mentions it (a role's name, say) is an internal failure.
TEST(ClassifyCallError, DispatchFailuresByKindAndCode) {
  using Call = forgel::orchestrator::OperationCallError<nimbra::vaultra::GetSecretValueError>;
  // Builds error metadata carrying the given service code and a fixed message.
  auto coded = [](std::string code) -> forgel::BoxError {
    forgel::ErrorMetadata meta;
    meta.set_code(std::move(code)).set_message("not allowed");
    return std::make_unique<forgel::ErrorMetadata>(std::move(meta));
  };
  struct Case {
    const char* name;
    forgel::ConnectorError source;
    std::uint16_t status;
    std::string type;
  };
  // Timeout maps to 504 and io to 502. A code below a ClientError gives 403. A text that merely
  // mentions AccessDenied, or a coded error with no kind, gives 500 InternalFailure.
  Case cases[] = {
      {"timeout", forgel::ConnectorError::timeout(base::box_error("slow")), 504, "TimeoutError"},
      {"io", forgel::ConnectorError::io(base::box_error("reset")), 502, "ConnectionError"},
      {"code", forgel::ConnectorError::other(coded("AccessDenied"), forgel::ErrorKind::ClientError),
       403, "AccessDeniedException"},
      {"text only",
       forgel::ConnectorError::other(base::box_error("role AccessDeniedRole: timed out"),
                                     forgel::ErrorKind::ClientError),
       500, "InternalFailure"},
      {"no kind", forgel::ConnectorError::other(coded("AccessDenied"), std::nullopt), 500,
       "InternalFailure"},
  };
  for (auto& c : cases) {
    const Call error = Call::dispatch_failure(std::move(c.source));
    auto answer = classify_call_error(error);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_TRUE(answer->body.starts_with(R"({"__type":")" + c.type + "\""))
        << c.name << answer->body;
  }
  // An error that is not a call error yields no answer.
  EXPECT_FALSE(classify_call_error(*base::box_error("not a call")));
}

TEST_F(ManagerFixture, PrefetchChunksBudgetAndPacing) {
  config::VaultraConfig cfg;
  cfg.cache.cache_size = 30;
  // A cache size of 30 at ratio 1.0 gives a budget of 30, against 45 named secrets plus a tag
  // filter.
  cfg.prefetch.cache_buffer_ratio = 1.0f;  // budget 30
  for (int i = 0; i < 45; ++i)
    cfg.prefetch.secrets.push_back({"s" + std::to_string(i), std::nullopt});
  cfg.prefetch.filter_tags.push_back({"team", std::nullopt});
  auto m = manager(cfg);
  auto page = [](int from, int n) {
    std::string body = R"({"SecretValues":[)";
    for (int i = 0; i < n; ++i) {
      if (i) body += ",";
      body += R"({"Name":"s)" + std::to_string(from + i) + R"(","SecretString":"v"})";
    }
    return body + "]}";
  };
  // The first call is answered with 20 values, s0 to s19, and the second with 10, s20 to s29. No
  // third answer is queued.
  h.server.push(ScriptStep::respond(200, page(0, 20)));
  h.server.push(ScriptStep::respond(200, page(20, 10)));
  int pauses = 0;
  PrefetchPause pause = [&pauses]() -> base::Awaitable<void> {
    ++pauses;
    co_return;
  };
  auto stats = h.run(run_prefetch(m, cfg, pause));
  EXPECT_EQ(stats.success, 30u);
  EXPECT_EQ(stats.failed, 0u);
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the second chunk is cut to the budget; no tag call after it
  // The second request names s29 but not s30: it was cut to the 10 slots left in the budget.
  EXPECT_NE(reqs[1].body.find("\"s29\""), std::string::npos);
  EXPECT_EQ(reqs[1].body.find("\"s30\""), std::string::npos);
  // One pause, taken between the two calls.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(m->default_client()->cached_entries(), 30u);
  // 1000 at 0.8 gives 800, and 1 at 0.1 gives 1 rather than 0.
  EXPECT_EQ(buffer_limit(1000, 0.8f), 800u);
  EXPECT_EQ(buffer_limit(1, 0.1f), 1u);
}

// A tag query that finds nothing names its keys in their escaped, quoted form: quotes,
// backslashes and control characters (a line break among them) never reach the log raw.
TEST_F(ManagerFixture, PrefetchEmptyTagPageNamesEscapedKeys) {
  config::VaultraConfig cfg;
  // The keys hold a quote, a backslash, a line break, a tab and a bell character, each of which
  // must come out escaped.
  for (const char* key : {"team", "say \"hi\"", "back\\slash", "two\nlines", "tab\there", "bell\a"})
    cfg.prefetch.filter_tags.push_back({key, std::nullopt});
  auto m = manager(cfg);
  h.server.push(ScriptStep::respond(200, R"({"SecretValues":[]})"));
  PrefetchPause pause = []() -> base::Awaitable<void> { co_return; };
  // Captures records at warning level and above. Only those with the prefetch target are counted
  // below.
  logging::testing::ScopedLogCapture logs(logging::Level::Warn);
  auto stats = h.run(run_prefetch(m, cfg, pause));
  EXPECT_EQ(stats.success, 0u);
  std::vector<std::string> lines;
  for (const auto& r : logs.records())
    if (r.target == "nimbra_vaultra_provider::prefetch") lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"(Pre-fetch: no secrets found for tag filters ["team", "say \"hi\"", "back\\slash", )"
            R"("two\nlines", "tab\there", "bell\u{7}"])");
}

}  // namespace
}  // namespace keystead::vaultra_agent

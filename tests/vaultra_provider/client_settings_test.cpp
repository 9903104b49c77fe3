// The agent's client settings: regions of a role client, the user-agent mark (Vaultra only), the
// failover identity cache and Issuary read time-out, the caller-identity check in the failover
// context, and the role the default chain would assume.
#include "vaultra_provider/client_settings.h"

#include <gtest/gtest.h>

#include "async/coro.h"
#include "sdk/client-kit/client_harness.h"
#include "sdk/client-kit/program_user_agent.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "sdk/harness/loopback_connector.h"
#include "sdk/sdk-vaultra/client.h"

namespace keystead::vaultra_agent {
namespace {

using keystead::test::ScriptStep;

// Each row is run through region_settings with a fresh VaultraConfig and SdkConfig, and all three
// RegionSettings fields are compared. This covers which of the three input regions ends up in each
// output field.
TEST(ClientSettings, Regions) {
  struct Case {
    std::optional<std::string> region, sdk_region, failover;
    RegionSettings want;
  };
  // Each row gives the agent config's region, the SDK config's region, the default failover
  // region, and then the RegionSettings the row expects, in the struct's own field order.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "zz-west-1", {std::nullopt, "zz-west-1", std::nullopt}},
      {"zz-east-1", std::nullopt, "zz-east-1", {"zz-east-1", std::nullopt, std::nullopt}},
      {"zz-east-1", std::nullopt, std::nullopt, {"zz-east-1", std::nullopt, std::nullopt}},
      {"zz-east-1", "zz-west-1", "zz-west-1", {"zz-east-1", "zz-west-1", "zz-east-1"}},
      {std::nullopt, "zz-west-1", "zz-west-1", {"zz-west-1", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    config::VaultraConfig cfg;
    cfg.region = c.region;
    cfg.failover.default_failover_region = c.failover;
    auto b = nimbra::types::SdkConfig::builder();
    // The SDK region is set only when the row gives one, so the rows without one run against a
    // builder that has no region at all.
    if (c.sdk_region) b.set_region(nimbra::types::Region(*c.sdk_region));
    const RegionSettings got = region_settings(cfg, std::move(b).build());
    EXPECT_EQ(got.primary_name, c.want.primary_name);
    EXPECT_EQ(got.failover, c.want.failover);
    EXPECT_EQ(got.primary_override, c.want.primary_override);
  }
}

// Per the expectations, the mark is a space, then the product, a slash and the version, appended
// to the incoming user-agent. When there is no incoming value, or the value is "caf\xc3\xa9", only
// the leading space and the mark remain.
TEST(ClientSettings, UserAgentMark) {
  nimbra::kit::ProgramUserAgentInterceptor mark("AgentModifierInterceptor", "nimbra-keystead",
                                                "4.0.1");
  EXPECT_EQ(mark.name(), "AgentModifierInterceptor");
  EXPECT_EQ(mark.marked("sdk/1 os/linux"), "sdk/1 os/linux nimbra-keystead/4.0.1");
  EXPECT_EQ(mark.marked(std::nullopt), " nimbra-keystead/4.0.1");
  EXPECT_EQ(mark.marked("caf\xc3\xa9"), " nimbra-keystead/4.0.1");
}

// The fixture builds clients against the harness's loopback server and manual clock, so every
// request is scripted and every sleep follows the test's clock.
struct Clients : ::testing::Test {
  nimbra::kit::test::ClientHarness h;

  // Time-outs on the manual clock would fire at once: only the configuration test sets one.
  nimbra::types::SdkConfig sdk(bool connect_timeout = false) const {
    return sdk_of(h, connect_timeout);
  }
  // Static so it can take any harness. The region is fixed at zz-east-1, which lets the config
  // test show that an explicit region replaces it. With connect_timeout, only the first
  // TimeoutConfig setting (the connect time-out) is 2 s and the other three are left empty.
  // Otherwise all time-outs are disabled.
  static nimbra::types::SdkConfig sdk_of(const nimbra::kit::test::ClientHarness& h,
                                         bool connect_timeout = false) {
    return nimbra::types::SdkConfig::builder()
        .http_client(std::make_shared<keystead::test::LoopbackHttpClient>(h.server.port()))
        .endpoint_url(h.server.base_url())
        .region(nimbra::types::Region("zz-east-1"))
        .behavior_version(forgel::BehaviorVersion::latest())
        .sleep_impl(std::make_shared<forgel::ManualSleep>(h.clock))
        .time_source(std::make_shared<forgel::ManualTimeSource>(h.clock))
        .timeout_config(connect_timeout ? forgel::TimeoutConfig{forgel::TimeoutSetting::set(
                                                                    std::chrono::seconds(2)),
                                                                {},
                                                                {},
                                                                {}}
                                        : forgel::TimeoutConfig::disabled())
        .build();
  }
  // Fixed credentials that include a session token ("T").
  nimbra::SharedCredentialsProvider creds() const {
    return nimbra::SharedCredentialsProvider::from_credentials(
        nimbra::Credentials("AK", "SK", std::string("T"), std::nullopt, "test"));
  }
  // A client that cannot be built ends the test through invariant_failed, so callers always get a
  // usable client.
  nimbra::ixu::Client ixu(nimbra::kit::Config c) const {
    auto client = nimbra::ixu::Client::from_conf(std::move(c));
    if (!client) forgel::invariant_failed(client.error()->to_string());
    return std::move(*client);
  }
};

// A well-formed caller-identity success body, used wherever a call is meant to succeed.
constexpr std::string_view kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><UserId>U</UserId><Account>123456789012"
    "</Account><Qrn>qrn:nimbra:iam::123456789012:user/u</Qrn></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";

// An error envelope carrying the given code. The HTTP status is chosen separately by each caller,
// so the same code can be sent with different statuses.
std::string error_body(std::string_view code) {
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + std::string(code) +
         "</Code><Message>m</Message></Error><RequestId>r</RequestId></ErrorResponse>";
}

TEST_F(Clients, ConfigsWithAndWithoutFailover) {
  for (bool failover : {false, true}) {
    // The explicit zz-north-1 replaces the SDK config's zz-east-1 on both clients, with or without
    // failover.
    ClientConfigs c = build_client_configs(sdk(true), std::string("zz-north-1"), creds(), failover);
    EXPECT_EQ(c.ixu.region()->as_str(), "zz-north-1");
    EXPECT_EQ(c.vaultra.region()->as_str(), "zz-north-1");
    const auto* ixu_timeouts = c.ixu.layer().load<forgel::TimeoutConfig>();
    ASSERT_NE(ixu_timeouts, nullptr);
    // The 2 s connect time-out from sdk(true) reaches the Ixu client unchanged.
    EXPECT_EQ(ixu_timeouts->connect_timeout, forgel::TimeoutSetting::set(std::chrono::seconds(2)));
    // Only the Ixu client built for failover gets a read time-out, 5 s. Without failover it stays
    // unset.
    EXPECT_EQ(ixu_timeouts->read_timeout, failover
                                              ? forgel::TimeoutSetting::set(std::chrono::seconds(5))
                                              : forgel::TimeoutSetting::unset());
    const auto* v_timeouts = c.vaultra.layer().load<forgel::TimeoutConfig>();
    ASSERT_NE(v_timeouts, nullptr);
    // The Vaultra client never gets a read time-out, but it keeps the 2 s connect time-out.
    EXPECT_EQ(v_timeouts->read_timeout, forgel::TimeoutSetting::unset());
    EXPECT_EQ(v_timeouts->connect_timeout, forgel::TimeoutSetting::set(std::chrono::seconds(2)));
    const auto& ic = c.ixu.runtime_components().identity_cache();
    const auto& vc = c.vaultra.runtime_components().identity_cache();
    if (failover) {
      ASSERT_TRUE(ic && vc);
      EXPECT_EQ(ic->value.get(), vc->value.get());  // one cache for both clients
      auto settings = forgel::lazy_cache_settings(*ic->value);
      ASSERT_TRUE(settings);
      // The shared identity cache is a lazy cache with an 11 s load time-out.
      EXPECT_EQ(settings->load_timeout, std::chrono::seconds(11));
    }
  }

  // Only Vaultra calls carry the agent's mark.
  // The calls run on the harness's transport, clock and stand-in signing.
  ClientConfigs c = build_client_configs(sdk(), std::nullopt, creds(), false);
  auto ib = h.configure(c.ixu.to_builder());
  auto vb = h.configure(c.vaultra.to_builder());
  // The scripted responses are used in order: the identity body answers the Ixu call, and the JSON
  // answers the secret fetch.
  h.server.push(ScriptStep::respond(200, std::string(kIdentity)));
  h.server.push(ScriptStep::respond(200, R"({"Name":"n","SecretString":"s"})"));
  auto vclient = nimbra::vaultra::Client::from_conf(std::move(vb).build());
  ASSERT_TRUE(vclient);
  // Both calls in one run: the clients share the loopback transport and its connections.
  auto both = [](nimbra::ixu::Client i, nimbra::vaultra::Client v) -> base::Awaitable<bool> {
    // With no failover context this is a plain caller-identity call.
    auto checking = check_caller_identity(std::move(i), std::nullopt);
    auto checked = co_await std::move(checking);
    auto get = v.get_secret_value();
    get.secret_id("n");
    auto got = co_await get.send();
    co_return checked.has_value() && got.has_value();
  };
  ASSERT_TRUE(h.run(both(ixu(std::move(ib).build()), std::move(*vclient))));
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The Ixu request went first and carries no mark.
  EXPECT_EQ(reqs[0].header("user-agent").find("nimbra-keystead/"), std::string::npos);
  const std::string ua = reqs[1].header("user-agent");
  // 22 is the length of " nimbra-keystead/4.0.1" (1 + 15 + 1 + 5). Requiring a longer header shows
  // the mark follows other text, and it keeps substr in range.
  ASSERT_GT(ua.size(), 22u);
  EXPECT_EQ(ua.substr(ua.size() - 22), " nimbra-keystead/4.0.1");
}

// Each case scripts the server's answers and sets whether a failover context is passed. It then
// checks the outcome and how many requests were made.
TEST_F(Clients, CallerIdentityInTheFailoverContext) {
  struct Case {
    std::vector<ScriptStep> steps;
    bool with_context;
    bool ok;
    std::size_t calls;
  };
  auto err = [](int status, std::string_view code) {
    return ScriptStep::respond(status, error_body(code));
  };
  auto ok = [] { return ScriptStep::respond(200, std::string(kIdentity)); };
  std::vector<Case> cases;
  // Without a context: the client's own retries (3 attempts), no second region.
  cases.push_back({{err(503, "Unavailable"), err(503, "Unavailable"), err(503, "Unavailable")},
                   false,
                   false,
                   3});
  // With a context: one attempt, then once in the failover region.
  cases.push_back({{err(503, "Unavailable"), ok()}, true, true, 2});
  // With a context and nothing but 503s, four requests are counted before the failure comes back.
  cases.push_back({{err(503, "Unavailable"), err(503, "Unavailable"), err(503, "Unavailable"),
                    err(503, "Unavailable")},
                   true,
                   false,
                   4});
  // A 400 carrying ThrottlingException is handled like the 503: one request fails, the next one
  // succeeds.
  cases.push_back({{err(400, "ThrottlingException"), ok()}, true, true, 2});
  // "Throttling" stays in place with two more attempts.
  cases.push_back({{err(400, "Throttling"), err(400, "Throttling"), ok()}, true, true, 3});
  // Anything else is final after the one call.
  cases.push_back({{err(403, "AccessDenied")}, true, false, 1});
  // Any request past a case's scripted steps gets a 500. Extra calls are therefore still answered
  // and show up in the call count.
  h.server.set_default(err(500, "InternalFailure"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    // The server's count covers every case so far, so each case measures only its own difference.
    const std::size_t before = h.server.request_count();
    for (auto& s : c.steps) h.server.push(std::move(s));
    std::optional<FailoverContext> context;
    // The context names the failover region and the role.
    if (c.with_context) context = FailoverContext{"zz-west-1", "role/r"};
    auto r = h.run(
        check_caller_identity(ixu(h.configure(nimbra::ixu::config_builder()).build()), context));
    EXPECT_EQ(r.has_value(), c.ok) << "case " << i;
    EXPECT_EQ(h.server.request_count() - before, c.calls) << "case " << i;
  }
}

TEST(ClientSettings, DefaultChainRole) {
  const std::string files = "/home/u/.nimbra/";
  // An empty string leaves the credentials file out entirely, rather than writing an empty file.
  auto fs_with = [&](std::string credentials) {
    nimbra::types::Fs::MapFs m;
    if (!credentials.empty()) m[files + "credentials"] = std::move(credentials);
    return nimbra::types::Fs::from_map(std::move(m));
  };
  // HOME is always /home/u, so the credentials file is looked up under the files prefix.
  auto env = [](std::map<std::string, std::string> vars) {
    vars.emplace("HOME", "/home/u");
    return nimbra::types::Env::from_map(std::move(vars));
  };
  const std::map<std::string, std::string> web = {{"NIMBRA_WEB_IDENTITY_TOKEN_FILE", "/t"},
                                                  {"NIMBRA_ROLE_QRN", "role/web"}};
  // Merges b into a. On a duplicate key, insert keeps a's value.
  auto with = [](std::map<std::string, std::string> a,
                 const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // Static keys in the environment win: no role is reported, even though web-identity variables
  // are set.
  EXPECT_EQ(
      detect_default_chain_role(
          env(with({{"NIMBRA_ACCESS_KEY_ID", "A"}, {"SECRET_ACCESS_KEY", "S"}}, web)), fs_with("")),
      std::nullopt);
  // An access key made only of spaces counts as absent, so the web-identity role is reported.
  EXPECT_EQ(detect_default_chain_role(
                env(with({{"NIMBRA_ACCESS_KEY_ID", "  "}, {"SECRET_ACCESS_KEY", "S"}}, web)),
                fs_with("")),
            "role/web");
  // A role_qrn in the default profile is reported instead of the web-identity role, even when the
  // profile also has a static key.
  EXPECT_EQ(detect_default_chain_role(
                env(web), fs_with("[default]\nrole_qrn = role/p\nnimbra_access_key_id = A\n")),
            "role/p");
  // A default profile with a static key and no role hides the web-identity role.
  EXPECT_EQ(detect_default_chain_role(env(web), fs_with("[default]\nnimbra_access_key_id = A\n")),
            std::nullopt);
  EXPECT_EQ(detect_default_chain_role(env(web), fs_with("")), "role/web");
  // With no variables and no file there is no role.
  EXPECT_EQ(detect_default_chain_role(env({}), fs_with("")), std::nullopt);
}

}  // namespace
}  // namespace keystead::vaultra_agent

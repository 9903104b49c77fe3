// The instance metadata client, the HTTP credential provider and the container provider as
// hand-built operations through the driver, against an in-process connector and a manual clock.
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "sdk/config/test_support.h"
#include "sdk/credential-providers/container_credentials.h"
#include "sdk/credential-providers/http_credential_provider.h"
#include "sdk/credential-providers/lumet.h"
#include "sdk/credential-providers/lumet_parts.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/orchestrator/driver_test_support.h"
#include "support/spawn.h"

namespace nimbra::config {
namespace {

namespace t = forgel::orchestrator::testing;
using testing::LogCapture;

// Header name used both ways: the test reads it from the token request to see the lifetime asked
// for, and token_answer puts it on the token reply as the lifetime granted.
constexpr std::string_view kTtl = "x-nimbra-vexo-metadata-token-ttl-seconds";
constexpr std::string_view kCreds =
    R"({"Code":"Success","AccessKeyId":"NKSIA","SecretAccessKey":"s","Token":"t",)"
    R"("Expiration":"2030-01-01T00:00:00Z","AccountId":"123456789012"})";

// Builds a 200 token reply with the body as the token and the kTtl header as its lifetime; the
// defaults give "tok" lasting "21600", and TokenAnswers varies both to probe which replies are
// accepted.
t::Answer token_answer(std::string body = "tok", std::string ttl = "21600") {
  return t::Answer{200, std::move(body), {{std::string(kTtl), std::move(ttl)}}};
}

// DNS resolver that answers from a per-name table and counts lookups, so the container tests can
// check which endpoints needed a lookup at all.
class FakeDns final : public forgel::DnsResolver {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  // Mutable because resolve is const but must still count each call.
  mutable int calls = 0;
  base::Awaitable<std::expected<std::vector<std::string>, forgel::ResolveDnsError>> resolve(
      std::string name) const override {
    ++calls;
    // std::map::at throws for a name with no entry, so a host the test did not script cannot
    // quietly resolve to nothing.
    co_return answers.at(name);
  }
};

// An in-process connector and a manual clock behind a provider configuration.
class Fake : public ::testing::Test {
 protected:
  // The connector shares the test's manual clock, and any request with no queued answer gets a
  // 599, so a test that runs out of scripted answers sees an error status instead of waiting.
  Fake() {
    connector->clock = clock;
    connector->fallback = t::Answer{599, "no scripted answer"};
  }
  // HOME is added with emplace, so a caller's own HOME wins; the default points at a path absent
  // from the in-memory filesystem, whose only file is /token for the container auth tests. Time
  // and sleep both read the shared clock; sleep=false leaves no sleep at all, which the HTTP retry
  // cases use to show that retries need one.
  ProviderConfig config(std::map<std::string, std::string> env = {}, bool sleep = true) const {
    env.emplace("HOME", "/nonexistent");
    return ProviderConfig()
        .with_environment(Env::from_map(env))
        .with_filesystem(Fs::from_map({{"/token", "file-token"}}))
        .with_time_source(std::make_shared<forgel::ManualTimeSource>(clock))
        .with_sleep(sleep ? std::optional<forgel::SharedAsyncSleep>(
                                std::make_shared<forgel::ManualSleep>(clock))
                          : std::nullopt)
        .with_http_client(http);
  }
  // Runs a coroutine on a fresh io_context: each spin runs every ready handler, and if no result
  // has arrived it moves the manual clock to the next pending deadline, so back-off sleeps finish
  // at once. It stops on a result, when no deadline remains, or after 10000 spins.
  template <class T>
  T run(base::Awaitable<T> work) {
    boost::asio::io_context io;
    std::optional<T> out;
    keystead::test_support::spawn_into(io, std::move(work), out);
    for (int spins = 0; spins < 10000 && !out; ++spins) {
      io.restart();
      io.poll();
      // With no deadline left nothing can wake the work, so looping further would only spin; the
      // check below then reports it.
      if (out || !clock->advance_to_next_deadline()) break;
    }
    // Fails the test loudly instead of returning an empty optional.
    if (!out) forgel::invariant_failed("the call did not finish");
    return std::move(*out);
  }
  // Appends to the connector's queue; the tests rely on successive requests taking answers from
  // the front in the order given.
  void answer(std::vector<t::Answer> answers) {
    for (auto& a : answers) connector->answers.push_back(std::move(a));
  }

  // One clock shared by the connector, the time source and the sleep, so advancing it moves all
  // three together.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<t::InProcessConnector> connector = std::make_shared<t::InProcessConnector>();
  // Every request the clients send goes through this one connector, which records each URI and
  // header set for the assertions.
  std::shared_ptr<t::SingleConnectorClient> http =
      std::make_shared<t::SingleConnectorClient>(connector);
};

// ---- Instance metadata client --------------------------------------------------------------

using LumetClientTest = Fake;

// The token is fetched first from the default address with the lifetime header and no token
// header; the data request then carries exactly one token header, marked sensitive.
TEST_F(LumetClientTest, TokenRequestThenDataRequestCarryingTheToken) {
  LogCapture logs;
  answer({token_answer("sessiontokenvalue"), t::Answer{200, "us-east-1"}});
  LumetClient client(config());
  auto r = run(client.get("/latest/meta-data/placement/region"));
  ASSERT_TRUE(r) << base::error_chain_text(r.error());
  EXPECT_EQ(r->view(), "us-east-1");
  // Wrapping the result in SensitiveString hides its value in the debug form.
  EXPECT_EQ(forgel::debug_string(SensitiveString{*r}), "SensitiveString(\"** redacted **\")");
  ASSERT_EQ(connector->uris.size(), 2u);
  EXPECT_EQ(connector->uris[0], "http://169.254.169.254/latest/api/token");
  EXPECT_EQ(connector->headers[0].get(kTtl), "21600");
  EXPECT_FALSE(connector->headers[0].contains(lumet::kTokenHeader));
  EXPECT_EQ(connector->uris[1], "http://169.254.169.254/latest/meta-data/placement/region");
  EXPECT_EQ(connector->headers[1].get_all(lumet::kTokenHeader).size(), 1u);
  EXPECT_EQ(connector->headers[1].get(lumet::kTokenHeader), "sessiontokenvalue");
  EXPECT_TRUE(connector->headers[1].has_sensitive_value(lumet::kTokenHeader));
  // Both operations mark their output sensitive: the driver's log shows neither answer.
  EXPECT_EQ(logs.all_text().find("sessiontokenvalue"), std::string::npos);
  // Shows the driver did log the answers, only in redacted form.
  EXPECT_NE(logs.all_text().find("** REDACTED **"), std::string::npos);
  // Every request, the token request included, names lumet in its user agent.
  for (const auto& h : connector->headers) {
    ASSERT_TRUE(h.get("user-agent"));
    EXPECT_NE(h.get("user-agent")->find("lumet"), std::string_view::npos) << *h.get("user-agent");
  }
  // The token is cached: the next read sends only the data request.
  answer({t::Answer{200, ""}});
  // Only one answer is queued: had the token not been cached, the token request would have used it
  // and the data read would have hit the 599 fallback.
  auto empty = run(client.get("/latest/meta-data/instance-id"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->view(), "");
  // The count covers both get calls on this client.
  EXPECT_EQ(client.token_requests(), 1u);

  // A token lifetime of 90.7 seconds is asked for as 90.
  connector->uris.clear();
  connector->headers.clear();
  answer({token_answer(), t::Answer{200, "x"}});
  // 90'700 ms is sent as 90 seconds: the fraction is cut off, not rounded up to 91.
  const LumetClient short_lived = LumetClient::builder()
                                      .configure(config())
                                      .token_ttl(std::chrono::milliseconds(90'700))
                                      .build();
  ASSERT_TRUE(run(short_lived.get("/latest/meta-data/instance-id")));
  EXPECT_EQ(connector->headers.at(0).get(kTtl), "90");
}

// Queue: one token, then 500, 401, 503, 500. All four data answers are retried with the same
// token, since every later request still carries "tok" and none is a new token request, and the
// last status, 500, is what comes back once the attempts run out.
TEST_F(LumetClientTest, ServerErrorsAndRejectedTokensAreRetriedOtherStatusesAreNot) {
  LumetSettings fast;
  // A 1 ms back-off keeps the clock advances between attempts short.
  fast.initial_backoff = std::chrono::milliseconds(1);
  answer({token_answer(), t::Answer{500, "busy"}, t::Answer{401, ""}, t::Answer{503, ""},
          t::Answer{500, "busy"}});
  LumetClient client(config(), fast);
  auto r = run(client.get("/latest/meta-data/iam/security-credentials/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LumetError::Kind::ErrorResponse);
  EXPECT_EQ(r.error().status(), 500);
  // The variant around its record, which holds the answer's own debug form: its body shows as a
  // byte count, never as text.
  const std::string form = forgel::debug_string(r.error());
  EXPECT_TRUE(form.starts_with(
      "ErrorResponse(ErrorResponse { raw: Response { status: StatusCode(500), headers: {"))
      << form;
  EXPECT_NE(form.find(", body: SdkBody { inner: Once(Some(<4 bytes>)), retryable: "),
            std::string::npos)
      << form;
  EXPECT_TRUE(
      form.ends_with(", extensions: Extensions { extensions_02x: Extensions, "
                     "extensions_1x: Extensions } } })"))
      << form;
  EXPECT_EQ(form.find("busy"), std::string::npos) << form;
  // The build error's debug form names the rejected mode as given.
  EXPECT_EQ(forgel::debug_string(
                lumet::BuildError::invalid_endpoint_mode(lumet::InvalidEndpointMode("IPv5"))),
            "BuildError { kind: InvalidEndpointMode(InvalidEndpointMode { mode: \"IPv5\" }) }");
  // Five requests: one token request, then the four data attempts.
  ASSERT_EQ(connector->uris.size(), 5u);  // the token, then 4 attempts
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(connector->headers[i].get(lumet::kTokenHeader), "tok");

  // A 404 is not retried and the cached token is reused, so this adds one request, making six.
  answer({t::Answer{404, "Not Found"}});
  auto missing = run(client.get("/latest/meta-data/iam/security-credentials/"));
  EXPECT_EQ(missing.error().status(), 404);
  const std::string shown = missing.error().to_string();
  EXPECT_TRUE(shown.starts_with(
      "error response from Lumet (code: 404). Response { status: StatusCode(404), headers: {"))
      << shown;
  // The display form leaves out the body text.
  EXPECT_EQ(shown.find("Not Found"), std::string::npos) << shown;
  EXPECT_EQ(connector->uris.size(), 6u);
}

// Lifetimes with a leading plus sign and tokens with a tab pass; signs, fractions, spaces, empty
// or overflowing lifetimes fail. A bad token body is reported even on a 404, while a 404 with a
// plain body fails only for its missing lifetime header; 400 and 403 get their own messages.
TEST_F(LumetClientTest, TokenAnswers) {
  struct Case {
    t::Answer answer;
    std::string error;  // empty: the token is accepted
  };
  const std::vector<Case> cases = {
      {token_answer("tok", "+300"), ""},
      {token_answer("a\tb"), ""},
      {token_answer("tok", "-1"), "the returned TTL was invalid"},
      {token_answer("tok", "1.5"), "the returned TTL was invalid"},
      {token_answer("tok", " 300"), "the returned TTL was invalid"},
      {token_answer("tok", ""), "the returned TTL was invalid"},
      {token_answer("tok", "99999999999999999999"), "the returned TTL was invalid"},
      {token_answer("a\nb"), "invalid token"},
      {t::Answer{404, "a\nb"}, "invalid token"},
      {t::Answer{404, "Not Found"}, "token response did not contain a TTL header"},
      {t::Answer{400, ""}, "invalid request parameters. This indicates an SDK bug."},
      {t::Answer{403, ""},
       "request forbidden: Lumet is disabled or the caller has insufficient permissions."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body + " / " + c.error);
    // A failing case leaves its data answer unused, so the queue is emptied before each case.
    connector->answers.clear();
    answer({c.answer, t::Answer{200, "data"}});
    // A new client per case, so no token cached by an earlier case is reused.
    LumetClient client(config());
    auto r = run(client.get("/latest/meta-data/instance-id"));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << base::error_chain_text(r.error());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LumetError::Kind::FailedToLoadToken);
    // Each of these failures is an answer from the server, not a lost connection.
    EXPECT_FALSE(r.error().unreachable());
    EXPECT_NE(base::error_chain_text(r.error()).find(c.error), std::string::npos)
        << base::error_chain_text(r.error());
  }
}

TEST_F(LumetClientTest, UnreachableTokenEndpointIsReportedAsSuch) {
  // The fourth Answer field makes the exchange fail as a lost connection; as the fallback it hits
  // every request, the token request first.
  connector->fallback = t::Answer{200, "", {}, true};
  LumetClient client(config());
  auto r = run(client.get("/latest/meta-data/instance-id"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LumetError::Kind::FailedToLoadToken);
  EXPECT_TRUE(r.error().unreachable());
  // A connection failure is not retried (connect time-outs are not retried either).
  EXPECT_EQ(connector->uris.size(), 1u);

  // With the token cached, a data request whose connection fails is Unexpected, with the
  // connector's own cause as its source.
  connector->fallback = t::Answer{599, "no scripted answer"};
  // The token succeeds, then only the data request loses its connection.
  answer({token_answer(), t::Answer{200, "", {}, true}});
  LumetClient cached(config());
  auto lost = run(cached.get("/latest/meta-data/instance-id"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), LumetError::Kind::Unexpected);
  EXPECT_EQ(base::error_chain_text(lost.error()),
            "an unexpected error occurred communicating with Lumet: connection reset");
}

// No variables give the IPv4 default; mode "IPV6" picks the IPv6 address despite its case; an
// explicit endpoint beats the mode; a bad mode or an empty endpoint fails while building, before
// any request.
TEST_F(LumetClientTest, EndpointFromSettingsEnvironmentAndProfile) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string uri_or_error;
  };
  const std::vector<Case> cases = {
      {{}, "http://169.254.169.254/latest/api/token"},
      {{{"NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT_MODE", "IPV6"}},
       "http://[fd00:4e49::254]/latest/api/token"},
      {{{"NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT", "http://10.1.2.3:8080"},
        {"NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}},
       "http://10.1.2.3:8080/latest/api/token"},
      {{{"NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT_MODE", "IPv5"}},
       "failed to build Lumet client: invalid endpoint mode: `IPv5` is not a valid endpoint mode. "
       "Valid values are [`IPv4`, `IPv6`]"},
      {{{"NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT", ""}},
       "failed to build Lumet client: invalid URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri_or_error);
    connector->uris.clear();
    answer({token_answer(), t::Answer{200, "data"}});
    LumetClient client(config(c.env));
    auto r = run(client.get("/latest/meta-data/instance-id"));
    // Cases whose expectation is a URI must succeed and send their first request there.
    if (c.uri_or_error.starts_with("http")) {
      ASSERT_TRUE(r) << base::error_chain_text(r.error());
      EXPECT_EQ(connector->uris.front(), c.uri_or_error);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), LumetError::Kind::Unexpected);
      EXPECT_NE(base::error_chain_text(r.error()).find(c.uri_or_error), std::string::npos)
          << base::error_chain_text(r.error());
      // Build failures are found before anything is sent.
      EXPECT_TRUE(connector->uris.empty());
      // Drops the answers the failed case never used, so the next case starts with its own.
      connector->answers.clear();
    }
  }
}

// A 404 on the role-name read becomes CredentialsNotLoaded with a hint logged once; a 403 on the
// token request becomes ProviderError.
TEST_F(LumetClientTest, ProviderMapsTheClientsFailures) {
  LogCapture logs;
  answer({token_answer(), t::Answer{404, ""}});
  auto none = run(LumetCredentialsProvider(config()).provide_credentials());
  EXPECT_EQ(none.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
  EXPECT_EQ(logs.with_message("received 404 from Lumet when loading profile information. Hint: "
                              "This instance may not have an IAM role associated.")
                .size(),
            1u);
  connector->answers.clear();
  answer({t::Answer{403, ""}});
  auto refused = run(LumetCredentialsProvider(config()).provide_credentials());
  EXPECT_EQ(refused.error().kind(), CredentialsError::Kind::ProviderError);
  connector->answers.clear();
  answer({token_answer(), t::Answer{200, "role"}, t::Answer{200, std::string(kCreds)}});
  LumetCredentialsProvider provider(config());
  auto ok = run(provider.provide_credentials());
  ASSERT_TRUE(ok) << base::error_chain_text(ok.error());
  // The AccountId in the body is not carried into this provider's credentials.
  EXPECT_EQ(ok->account_id(), std::nullopt);
  EXPECT_EQ(connector->uris.back(),
            "http://169.254.169.254/latest/meta-data/iam/security-credentials/role");
  // Its five fields in order, the stored credentials among them (redacted).
  const std::string form = forgel::debug_string(provider);
  EXPECT_TRUE(
      form.starts_with("LumetCredentialsProvider { client: Client { operation: Operation "
                       "{ service_name: \"lumet\", operation_name: \"get\", runtime_plugins: "))
      << form;
  EXPECT_NE(form.find(", profile: None, time_source: SharedTimeSource(ManualTimeSource), "
                      "last_retrieved_credentials: RwLock { data: Some(Credentials {"),
            std::string::npos)
      << form;

  // A configured role name skips the role-name request; seed credentials stand in for a failure
  // before the first success.
  connector->answers.clear();
  connector->uris.clear();
  // With the role name given, the only requests are the token and the credentials read for
  // "given"; that read's 404 is answered from the seeded credentials.
  answer({token_answer(), t::Answer{404, ""}});
  const auto seeded = LumetCredentialsProvider::builder()
                          .configure(config())
                          .profile("given")
                          .last_retrieved_credentials(
                              Credentials("SEED", "S", std::nullopt, std::nullopt, "Lumetv2"))
                          .build();
  auto fallback = run(seeded.provide_credentials());
  ASSERT_TRUE(fallback) << base::error_chain_text(fallback.error());
  EXPECT_EQ(fallback->access_key_id(), "SEED");
  ASSERT_EQ(connector->uris.size(), 2u);
  EXPECT_EQ(connector->uris.back(),
            "http://169.254.169.254/latest/meta-data/iam/security-credentials/given");

  // The region lookup opens its "lumet_load_region" span.
  connector->answers.clear();
  // The region body is taken as it stands, trailing newline included.
  answer({token_answer(), t::Answer{200, "eu-1\n"}});
  auto region = run(LumetRegionProvider::builder().configure(config()).build().region());
  EXPECT_EQ(region, Region("eu-1\n"));
  EXPECT_EQ(logs.with_message("lumet_load_region").size(), 1u);
}

// ---- Session-token auth scheme -------------------------------------------------------------

TEST(LumetTokenScheme, SignerAppendsTheSensitiveTokenAndOptionsNameOnlyTheScheme) {
  // The request already has one token header, to show that signing adds a value rather than
  // replacing it.
  forgel::Request request("GET", *forgel::Uri::parse("/latest/meta-data/"));
  request.headers.append(lumet::kTokenHeader, "earlier");
  forgel::Identity identity(
      lumet::TtlToken{SecretString(std::string_view("tok")), std::chrono::seconds(60)},
      std::nullopt);
  lumet::TokenAuthScheme scheme;
  auto components = forgel::RuntimeComponents::for_test(forgel::RuntimeComponentsBuilder("test"));
  // Signing succeeds with the identity's token appended after "earlier" and the new header marked
  // sensitive.
  ASSERT_TRUE(
      scheme.signer().sign_http_request(request, identity, {}, components, forgel::ConfigBag()));
  const auto values = request.headers.get_all(lumet::kTokenHeader);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "earlier");
  EXPECT_EQ(values[1], "tok");
  EXPECT_TRUE(request.headers.is_sensitive(request.headers.size() - 1));
  // The scheme brings no identity resolver of its own.
  EXPECT_FALSE(scheme.identity_resolver(components).has_value());

  // A static resolver lists exactly the scheme ids it was given, here only the token scheme, with
  // no properties.
  forgel::operation::StaticAuthSchemeOptionResolver options({lumet::kTokenSchemeId});
  auto listed = testing::run(options.resolve_auth_scheme_options_v2(
      forgel::AuthSchemeOptionResolverParams(forgel::operation::Unit{}), forgel::ConfigBag()));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].scheme_id().as_str(), "x-nimbra-vexo-metadata-token");
  EXPECT_FALSE((*listed)[0].properties().has_value());
}

// ---- HTTP credential provider --------------------------------------------------------------

using HttpCredentialTest = Fake;

// Two identical answers for the two fetches below.
TEST_F(HttpCredentialTest, RequestAndCredentials) {
  answer({t::Answer{200, std::string(kCreds)}, t::Answer{200, std::string(kCreds)}});
  auto provider = HttpCredentialProvider::builder().configure(config()).build(
      "DockraContainer", "http://127.0.0.1:9/", "/creds?x=1");
  auto ok = run(provider.fetch_credentials(std::nullopt));
  ASSERT_TRUE(ok) << base::error_chain_text(ok.error());
  EXPECT_EQ(ok->provider_name(), "DockraContainer");
  // Unlike the metadata provider, this one keeps the body's account id.
  EXPECT_EQ(ok->account_id()->inner, "123456789012");
  EXPECT_EQ(ok->feature_list()->back(), CredentialFeature::CredentialsHttp);
  EXPECT_EQ(connector->uris[0], "http://127.0.0.1:9/creds?x=1");
  EXPECT_EQ(connector->headers[0].get("accept"), "application/json");
  EXPECT_FALSE(connector->headers[0].contains("authorization"));

  // The authorization value is sent exactly as given, double space included, and marked sensitive.
  ASSERT_TRUE(run(provider.fetch_credentials(SecretString(std::string_view("Basic  x==")))));
  EXPECT_EQ(connector->headers[1].get("authorization"), "Basic  x==");
  EXPECT_TRUE(connector->headers[1].has_sensitive_value("authorization"));
}

// A 404 is not retried; 503s are retried up to three attempts only when a sleep is configured; an
// unparsable body and lost connections also take three attempts and end Unhandled; an error code
// in the body is reported at once as "[X]: Y".
TEST_F(HttpCredentialTest, FailuresAndRetries) {
  struct Case {
    std::vector<t::Answer> answers;
    bool sleep;
    std::size_t attempts;
    CredentialsError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{t::Answer{404, "nf"}},
       true,
       1,
       CredentialsError::Kind::ProviderError,
       "Non-success status from HTTP credential provider: StatusCode(404)"},
      {{t::Answer{503, ""}, t::Answer{503, ""}, t::Answer{503, ""}},
       true,
       3,
       CredentialsError::Kind::ProviderError,
       "Non-success status from HTTP credential provider: StatusCode(503)"},
      {{t::Answer{503, ""}},
       false,
       1,
       CredentialsError::Kind::ProviderError,
       "Non-success status from HTTP credential provider: StatusCode(503)"},
      {{t::Answer{200, "not json"}, t::Answer{200, "not json"}, t::Answer{200, "not json"}},
       true,
       3,
       CredentialsError::Kind::Unhandled,
       ""},
      {{t::Answer{200, R"({"Code":"X","Message":"Y"})"}},
       true,
       1,
       CredentialsError::Kind::ProviderError,
       "failed to load credentials [X]: Y"},
      {{t::Answer{200, "", {}, true}, t::Answer{200, "", {}, true}, t::Answer{200, "", {}, true}},
       true,
       3,
       CredentialsError::Kind::Unhandled,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.attempts));
    connector->uris.clear();
    connector->answers.clear();
    // Each case gets a fresh queue holding only its own answers.
    answer(c.answers);
    auto provider = HttpCredentialProvider::builder()
                        .configure(config({}, c.sleep))
                        .build("DockraContainer", "http://127.0.0.1:9/", "/creds");
    auto r = run(provider.fetch_credentials(std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // The number of requests sent equals the number of attempts made.
    EXPECT_EQ(connector->uris.size(), c.attempts);
    // Unhandled cases give no text, so only their kind and attempt count are checked.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().source()->to_string(), c.text);
    }
  }
}

// ---- Container provider --------------------------------------------------------------------

using DockraTest = Fake;

// A relative URI beats a full one, and only its path and query are kept, on the fixed base
// 169.254.171.2. An https full URI is taken as it is; an http one must name or resolve to an
// allowed address: the loopback cases pass, the 192.0.2.x cases fail, and a host fails if any
// resolved address fails.
TEST_F(DockraTest, EndpointFromTheEnvironment) {
  auto dns = std::make_shared<FakeDns>();
  dns->answers = {{"good.example", {"127.0.0.5"}}, {"bad.example", {"127.0.0.1", "192.0.2.9"}}};
  struct Case {
    std::map<std::string, std::string> env;
    std::string uri_or_error;
  };
  const std::vector<Case> cases = {
      {{{"NIMBRA_CONTAINER_CREDENTIALS_RELATIVE_URI", "http://elsewhere.example/v2/creds?id=1"},
        {"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/"}},
       "http://169.254.171.2/v2/creds?id=1"},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}},
       "http://169.254.171.2/v2/creds"},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "https://anything.example/creds"}},
       "https://anything.example/creds"},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.2:8080/creds"}},
       "http://127.0.0.2:8080/creds"},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]/creds"}}, "http://[::1]/creds"},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "http://good.example:81/creds"}},
       "http://127.0.0.5:81/creds"},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "http://bad.example/creds"}},
       "invalid full URI for Dockra provider (URI did not refer to an allowed IP address): "
       "http://bad.example/creds"},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       "invalid full URI for Dockra provider (URI did not refer to an allowed IP address): "
       "http://192.0.2.1/creds"},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", ""}},
       "invalid full URI for Dockra provider (URI was invalid): "},
      {{{"NIMBRA_CONTAINER_CREDENTIALS_RELATIVE_URI", ""}}, "invalid relative URI for Dockra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri_or_error);
    connector->uris.clear();
    answer({t::Answer{200, std::string(kCreds)}});
    ContainerSettings settings;
    settings.dns = dns;
    // A new provider per case, since each keeps the outcome of its first fetch.
    DockraCredentialsProvider provider(config(c.env), settings);
    auto r = run(provider.provide_credentials());
    if (c.uri_or_error.starts_with("http")) {
      ASSERT_TRUE(r) << base::error_chain_text(r.error());
      ASSERT_EQ(connector->uris.size(), 1u);
      EXPECT_EQ(connector->uris[0], c.uri_or_error);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CredentialsError::Kind::InvalidConfiguration);
      EXPECT_TRUE(r.error().source()->to_string().starts_with(c.uri_or_error))
          << r.error().source()->to_string();
      // The outcome is kept: the next fetch fails the same way without sending anything.
      auto again = run(provider.provide_credentials());
      // The second fetch repeats the first error text exactly.
      EXPECT_EQ(again.error().source()->to_string(), r.error().source()->to_string());
      EXPECT_TRUE(connector->uris.empty());
      connector->answers.clear();
    }
  }
  // Only the two host-name cases were looked up; IP literals and the https URI needed none.
  EXPECT_EQ(dns->calls, 2);  // https needs no lookup

  // The debug form: the cell (empty, then the state the first fetch settled on), env, fs and
  // the builder's four settings as they were given.
  const DockraCredentialsProvider unset = DockraCredentialsProvider::builder()
                                              .with_provider_config(config())
                                              .connect_timeout(std::chrono::seconds(3))
                                              .build();
  const std::string before = forgel::debug_string(unset);
  EXPECT_TRUE(
      before.starts_with("DockraCredentialsProvider { inner: OnceCell { value: None }, env: "))
      << before;
  EXPECT_NE(before.find(", builder: Builder { provider_config: Some(ProviderConfig {"),
            std::string::npos)
      << before;
  EXPECT_TRUE(before.ends_with("dns: None, connect_timeout: Some(3s), read_timeout: None } }"))
      << before;
  EXPECT_EQ(run(unset.provide_credentials()).error().kind(),
            CredentialsError::Kind::CredentialsNotLoaded);
  // After the fetch the debug form shows the settled state in place of the empty cell.
  EXPECT_TRUE(forgel::debug_string(unset).starts_with(
      "DockraCredentialsProvider { inner: OnceCell { value: Some(NotConfigured) }, env: "));
  // A refused configuration prints as the failure it was, not as its text.
  ContainerSettings with_dns;
  with_dns.dns = dns;
  // Its full URI is an IP literal outside the allowed ones, so the fetch fails on configuration.
  const DockraCredentialsProvider refused(
      config({{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}}), with_dns);
  EXPECT_FALSE(run(refused.provide_credentials()));
  EXPECT_TRUE(forgel::debug_string(refused).starts_with(
      "DockraCredentialsProvider { inner: OnceCell { value: "
      "Some(InvalidConfiguration(InvalidFullUri "
      "{ err: InvalidFullUriError { kind: DisallowedIP }, uri: \"http://192.0.2.1/creds\" })) }, "
      "env: "))
      << forgel::debug_string(refused);
}

TEST_F(DockraTest, AuthorizationValue) {
  LogCapture logs;
  const std::string rel = "/creds";
  // Each fetch sets the relative URI and queues one success, varying only the token variables.
  auto fetch = [&](std::map<std::string, std::string> env) {
    env.emplace("NIMBRA_CONTAINER_CREDENTIALS_RELATIVE_URI", rel);
    answer({t::Answer{200, std::string(kCreds)}});
    return run(DockraCredentialsProvider(config(env)).provide_credentials());
  };
  // An empty token variable is still sent, as an empty authorization header.
  ASSERT_TRUE(fetch({{"NIMBRA_CONTAINER_AUTHORIZATION_TOKEN", ""}}));
  EXPECT_EQ(connector->headers.back().get("authorization"), "");
  // With both set, the token file, read from the in-memory /token, wins over the variable.
  ASSERT_TRUE(fetch({{"NIMBRA_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/token"},
                     {"NIMBRA_CONTAINER_AUTHORIZATION_TOKEN", "env-token"}}));
  EXPECT_EQ(connector->headers.back().get("authorization"), "file-token");
  connector->answers.clear();

  // An empty file name cannot be read and fails as a provider error.
  auto unreadable = fetch({{"NIMBRA_CONTAINER_AUTHORIZATION_TOKEN_FILE", ""}});
  EXPECT_EQ(unreadable.error().kind(), CredentialsError::Kind::ProviderError);
  connector->answers.clear();
  // No endpoint is set, yet the trailing newline in the token makes this InvalidConfiguration
  // rather than not configured.
  auto bad =
      run(DockraCredentialsProvider(config({{"NIMBRA_CONTAINER_AUTHORIZATION_TOKEN", "tok\n"}}))
              .provide_credentials());
  EXPECT_EQ(bad.error().kind(), CredentialsError::Kind::InvalidConfiguration);
  const auto warned = logs.with_message("invalid auth token from env");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("token_length"), "4");
  EXPECT_EQ(warned[0].field("ends_with_whitespace"), "true");
  EXPECT_EQ(logs.all_text().find("tok\n"), std::string::npos);

  // With no container variables at all the provider reports itself not configured.
  auto none = run(DockraCredentialsProvider(config()).provide_credentials());
  EXPECT_EQ(none.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
  EXPECT_EQ(none.error().source()->to_string(), "Dockra provider not configured");
}

}  // namespace
}  // namespace nimbra::config

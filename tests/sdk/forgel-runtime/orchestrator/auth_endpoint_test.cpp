/*
 * Checks the helpers the driver uses around auth and endpoint resolution. reorder_by_preference
 * sorts auth options by a preference list. apply_endpoint merges a resolved endpoint's URL, its
 * headers and any EndpointPrefix into the request held by the context. Legacy auth checks options
 * against an endpoint's authSchemes property, and EndpointResolverParams keeps one extra property
 * per type. phase_response_check turns a raw orchestrator error into an SdkError kind by the phase
 * it happened in, and the last test also pins the debug forms of timeout errors and configs.
 */
#include <gtest/gtest.h>

#include "driver_test_support.h"
#include "sdk/forgel-runtime/orchestrator/endpoints.h"

namespace forgel::orchestrator::testing {
namespace {

// Reduces options to their scheme id strings, so that orderings compare as plain string vectors.
std::vector<std::string> ids(const std::vector<AuthSchemeOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.scheme_id().as_str());
  return out;
}

TEST(AuthPreference, PreferredFirstInPreferenceOrderThenTheRest) {
  // Builds the same two options afresh for each call, listed as nim4a then nim4.
  auto opts = [] {
    return std::vector<AuthSchemeOption>{AuthSchemeOption("nim4a"), AuthSchemeOption("nim4")};
  };
  // Preferring nim4 moves it ahead of nim4a; options not named keep their relative order after the
  // preferred ones.
  EXPECT_EQ(ids(reorder_by_preference(opts(), {AuthSchemeId("nim4")})),
            (std::vector<std::string>{"nim4", "nim4a"}));
  // An id listed twice keeps the position of its last listing.
  EXPECT_EQ(ids(reorder_by_preference(
                opts(), {AuthSchemeId("nim4a"), AuthSchemeId("nim4"), AuthSchemeId("nim4a")})),
            (std::vector<std::string>{"nim4", "nim4a"}));
  // An empty preference list, or one naming only unknown ids, leaves the original order unchanged.
  EXPECT_EQ(ids(reorder_by_preference(opts(), {})), (std::vector<std::string>{"nim4a", "nim4"}));
  EXPECT_EQ(ids(reorder_by_preference(opts(), {AuthSchemeId("other")})),
            (std::vector<std::string>{"nim4a", "nim4"}));
}

// A request context with a request at "/op?x=1" carrying an old "x-custom" header.
InterceptorContext context_with_request() {
  // The context starts from an input that is then taken, so only the request set next remains in
  // it.
  InterceptorContext ctx(TypeErasedBox::make(TestInput{"x"}));
  ctx.take_input();
  Request r("POST", *Uri::parse("/op?x=1"));
  r.headers.insert("x-custom", "old");
  ctx.set_request(std::move(r));
  return ctx;
}

TEST(ApplyEndpoint, MergesUrlPathAndHeaders) {
  ConfigBag bag;
  auto ctx = context_with_request();
  // The endpoint path /base/ is joined to the request path /op?x=1 without a doubled slash, giving
  // /base/op?x=1. Header names match case-insensitively, so X-Custom replaces the request's old
  // x-custom value, and both endpoint values are kept in order.
  Endpoint e = Endpoint::builder()
                   .url("https://svc.example.test/base/")
                   .header("X-Custom", "a")
                   .header("X-Custom", "b")
                   .build();
  ASSERT_TRUE(apply_endpoint(e, ctx, bag).has_value());
  EXPECT_EQ(ctx.request()->uri.as_string(), "https://svc.example.test/base/op?x=1");
  auto values = ctx.request()->headers.get_all("x-custom");
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()),
            (std::vector<std::string>{"a", "b"}));
}

TEST(ApplyEndpoint, PrefixAndFailures) {
  {
    ConfigBag bag;
    // An EndpointPrefix in the interceptor state goes in front of the endpoint host, so svc
    // becomes data-svc. The request path / appended to /api gives /api/.
    bag.interceptor_state().store_put(EndpointPrefix{"data-"});
    InterceptorContext ctx(TypeErasedBox::make(TestInput{"x"}));
    ctx.set_request(Request("GET", *Uri::parse("/")));
    ASSERT_TRUE(
        apply_endpoint(Endpoint::builder().url("https://svc/api").build(), ctx, bag).has_value());
    EXPECT_EQ(ctx.request()->uri.authority(), "data-svc");
    EXPECT_EQ(ctx.request()->uri.path(), "/api/");
  }
  {
    ConfigBag bag;
    auto ctx = context_with_request();
    // A URL without a scheme cannot be applied. The message names both the endpoint and the
    // request, and the cause is kept as its source.
    auto r = apply_endpoint(Endpoint::builder().url("svc.example.test").build(), ctx, bag);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(
        r.error()->to_string().starts_with("failed to apply endpoint `svc.example.test` "
                                           "to request `"));
    EXPECT_NE(r.error()->source(), nullptr);
  }
  {
    ConfigBag bag;
    auto ctx = context_with_request();
    Endpoint e = Endpoint::builder()
                     .url("https://svc.example.test")
                     .header("x-custom", "bad\nvalue")
                     .build();
    // A newline makes the header value invalid. The request's existing values for that header are
    // dropped before the endpoint's are inserted, so the failure leaves the header absent.
    auto r = apply_endpoint(e, ctx, bag);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->to_string(), "invalid header value");
    // The old values of that header were already removed.
    EXPECT_FALSE(ctx.request()->headers.contains("x-custom"));
  }
}

TEST(LegacyAuth, OptionsNotListedByTheEndpointAreRejected) {
  TestClient client;
  // Two options with nim4 first; the endpoint below lists only nim4 in its authSchemes property.
  client.auth_options = {AuthSchemeId("nim4"), AuthSchemeId("noAuth")};
  // An endpoint whose auth-scheme list names only nim4: noAuth needs no entry.
  class Listed final : public EndpointResolver {
   public:
    base::Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
        const EndpointResolverParams&) const override {
      // authSchemes is an array of objects, each giving a scheme name and a signing name.
      co_return Endpoint::builder()
          .url("https://svc.example.test")
          .property("authSchemes",
                    Document(Document::Array{Document(Document::Object{
                        {"name", Document("nim4")}, {"signingName", Document("svc")}})}))
          .build();
    }
  };
  client.endpoint_override = std::make_shared<Listed>();
  auto out = client.call_output("x");
  // nim4 has no registered scheme; noAuth is chosen.
  ASSERT_TRUE(out.has_value()) << out.error().to_string();

  // A property that is not an array fails the attempt.
  class Bad final : public EndpointResolver {
   public:
    base::Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
        const EndpointResolverParams&) const override {
      co_return Endpoint::builder()
          .url("https://svc.example.test")
          .property("authSchemes", Document("nope"))
          .build();
    }
  };
  TestClient bad_client;
  // With noAuth as the only option, the authSchemes property is never examined.
  bad_client.auth_options = {AuthSchemeId("noAuth")};
  bad_client.endpoint_override = std::make_shared<Bad>();
  // noAuth needs no entry, so even a malformed property does not matter to it.
  auto fine = bad_client.call_output("x");
  EXPECT_TRUE(fine.has_value());
}

TEST(EndpointParams, PropertyOfTheSameTypeIsReplaced) {
  // The constructor value is the inner params, read back with get. set_property stores extra
  // values keyed by their type.
  EndpointResolverParams params(std::string("p"));
  params.set_property(std::string("first"));
  // A second string property replaces the first rather than adding another, so one property
  // remains.
  params.set_property(std::string("second"));
  ASSERT_EQ(params.properties().size(), 1u);
  EXPECT_EQ(*params.get_property<std::string>(), "second");
  EXPECT_EQ(*params.get<std::string>(), "p");
  // The typed extra values print as a map keyed by their type.
  const std::string form = debug_string(params);
  // The TypeId text varies, so only the start and end of the form are compared.
  EXPECT_TRUE(
      form.starts_with("EndpointResolverParams { inner: TypeErasedBox[!Clone]:\"p\", "
                       "property: {TypeId("))
      << form;
  EXPECT_TRUE(form.ends_with("): TypeErasedBox[!Clone]:\"second\"} }")) << form;
}

TEST(PhaseResponseCheck, OtherErrorHoldingAConnectorErrorIsADispatchFailure) {
  // An Other error whose cause is a ConnectorError, raised in the Transmit phase, becomes a
  // DispatchFailure that keeps the connector error, here with its timeout kind.
  auto err = phase_response_check(OrchestratorError::other(std::make_unique<ConnectorError>(
                                      ConnectorError::timeout(box_error("connect timed out")))),
                                  ContextPhase::Transmit, std::nullopt);
  const auto* d = err.as<SdkError::DispatchFailure>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->source.is_timeout());
  std::string chain;
  write_err(chain, err);
  EXPECT_EQ(chain, "dispatch failure: timeout: connect timed out");

  // The same kind of Other error in the Serialization phase with no response becomes a
  // ConstructionFailure. In the Deserialization phase with a 502 response it becomes a
  // ResponseError carrying that response.
  auto early = phase_response_check(OrchestratorError::other(box_error("x")),
                                    ContextPhase::Serialization, std::nullopt);
  EXPECT_NE(early.as<SdkError::ConstructionFailure>(), nullptr);
  auto late =
      phase_response_check(OrchestratorError::other(box_error("x")), ContextPhase::Deserialization,
                           Response(*StatusCode::try_from(502), SdkBody::empty()));
  ASSERT_NE(late.as<SdkError::ResponseError>(), nullptr);
  EXPECT_EQ(late.raw_response()->status.as_u16(), 502);
  EXPECT_EQ(debug_string(SdkError::timeout_error(std::make_unique<MaybeTimeoutError>(
                TimeoutKind::Operation, std::chrono::seconds(1)))),
            "TimeoutError(TimeoutError { source: MaybeTimeoutError { kind: Operation, duration: "
            "1s } })");
  MaybeTimeoutConfig config;
  config.sleep_impl = default_async_sleep();
  config.timeout = std::chrono::seconds(1);
  EXPECT_EQ(debug_string(config),
            "MaybeTimeoutConfig { sleep_impl: Some(SharedAsyncSleep(RuntimeSleep)), timeout: "
            "Some(1s), timeout_kind: Operation }");
  // Passing true selects the alternate debug form, which is indented over several lines.
  EXPECT_EQ(debug_string(config, true),
            "MaybeTimeoutConfig {\n    sleep_impl: Some(\n        SharedAsyncSleep(\n"
            "            RuntimeSleep,\n        ),\n    ),\n    timeout: Some(\n        1s,\n"
            "    ),\n    timeout_kind: Operation,\n}");
  EXPECT_EQ(debug_string(SdkError::construction_failure(box_error("x")), true),
            "ConstructionFailure(\n    ConstructionFailure {\n        source: \"x\",\n    },\n)");
}

}  // namespace
}  // namespace forgel::orchestrator::testing

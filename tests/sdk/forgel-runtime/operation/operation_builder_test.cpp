// Hand-built operations: typed input, output and error through the one driver, and the order in
// which the builder's own settings, the default plugins and added plugins apply.
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "sdk/forgel-runtime/operation/operation_builder.h"
#include "sdk/forgel-runtime/orchestrator/driver_test_support.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "support/spawn.h"

namespace forgel::operation {
namespace {

namespace t = orchestrator::testing;
using Op = instances::Operation<t::TestInput, t::TestOutput, t::TestServiceError>;
using Call = instances::OperationCallError<t::TestServiceError>;

// Runs one awaitable to the end on its own io_context and hands back its value. spawn_into fills
// `out` when the work finishes, so an empty optional after io.run() returns means the call never
// completed, and the test stops through invariant_failed.
template <class T>
T run(base::Awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  keystead::test_support::spawn_into(io, std::move(work), out);
  io.run();
  if (!out) invariant_failed("the call did not finish");
  return std::move(*out);
}

// One connector shared by every builder made from this fixture, so the test body can queue its
// answers and read the uris and headers recorded by the calls.
struct Fixture {
  std::shared_ptr<t::InProcessConnector> connector = std::make_shared<t::InProcessConnector>();

  OperationBuilder<> base(std::string service = "local") {
    connector->clock = std::make_shared<async::ManualClock>();
    return OperationBuilder<>()
        .service_name(std::move(service))
        .operation_name("Echo")
        .http_client(std::make_shared<t::SingleConnectorClient>(connector))
        .endpoint_url("http://127.0.0.1:9")
        .no_auth()
        .no_retry();
  }
  // Adds the typed serializer and deserializer after the base settings and builds the Op that
  // every test here invokes.
  static Op finish(OperationBuilder<> b) {
    return std::move(b)
        .serializer<t::TestInput>([](t::TestInput in) -> std::expected<Request, BoxError> {
          // An empty payload is the one input that fails to serialize.
          if (in.payload.empty()) return std::unexpected(box_error("nothing to send"));
          return Request("PUT", *Uri::parse("/items/" + in.payload));
        })
        .deserializer<t::TestOutput, t::TestServiceError>(
            [](const Response& r) -> std::expected<t::TestOutput, t::TestServiceError> {
              // A body with no in-memory bytes reads as an empty string.
              std::string body(r.body.bytes() ? r.body.bytes()->as_string_view() : "");
              // Status 400 or above becomes a TestServiceError holding the status and body, so the
              // answer 409 "taken" yields a service error with status 409.
              if (r.status.as_u16() >= 400)
                return std::unexpected(t::TestServiceError(r.status.as_u16(), body));
              return t::TestOutput{body};
            })
        .build();
  }
};

TEST(OperationBuilder, TypedOutputsAndErrorsThroughTheDriver) {
  Fixture f;
  Op op = Fixture::finish(f.base());
  EXPECT_EQ(op.service_name(), "local");
  EXPECT_EQ(op.operation_name(), "Echo");
  // No runtime_plugin call was made, so the operation carries no operation plugins.
  EXPECT_TRUE(op.runtime_plugins().operation_plugins().empty());

  // The answers are consumed in call order. The third sets its fourth field, which makes the
  // connector fail the transport rather than answer.
  f.connector->answers = {t::Answer{200, "made"}, t::Answer{409, "taken"},
                          t::Answer{200, "", {}, true}};
  auto ok = Op::typed(run(op.invoke(t::TestInput{"a"})));
  ASSERT_TRUE(ok) << error_chain_text(ok.error());
  EXPECT_EQ(ok->body, "made");
  EXPECT_EQ(f.connector->uris[0], "http://127.0.0.1:9/items/a");
  // no_auth() leaves the request without an authorization header.
  EXPECT_FALSE(f.connector->headers[0].contains("authorization"));

  // The service error keeps its raw response beside the typed error.
  auto refused = Op::typed(run(op.invoke(t::TestInput{"b"})));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().as_service_error(), nullptr);
  EXPECT_EQ(refused.error().as_service_error()->status(), 409);
  EXPECT_EQ(refused.error().raw_response()->status.as_u16(), 409);

  // A transport failure crosses the typed edge unchanged; no_retry made it the only attempt.
  auto lost = Op::typed(run(op.invoke(t::TestInput{"c"})));
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().as<Call::DispatchFailure>(), nullptr);
  EXPECT_EQ(f.connector->uris.size(), 3u);

  // A serializer failure ends the call before any attempt.
  auto unbuilt = Op::typed(run(op.invoke(t::TestInput{""})));
  ASSERT_FALSE(unbuilt);
  EXPECT_NE(unbuilt.error().as<Call::ConstructionFailure>(), nullptr);
  // Still three: the empty payload never reached the connector.
  EXPECT_EQ(f.connector->uris.size(), 3u);
}

TEST(OperationBuilder, AddedPluginsOverrideTheBuildersOwnSettings) {
  Fixture f;
  RuntimeComponentsBuilder components("override");
  components.set_endpoint_resolver(
      std::make_shared<StaticUriEndpointResolver>("http://127.0.0.2:7"));
  StaticRuntimePlugin plugin;
  plugin.with_runtime_components(std::move(components));
  Op op = Fixture::finish(
      f.base().runtime_plugin(std::make_shared<StaticRuntimePlugin>(std::move(plugin))));
  f.connector->answers = {t::Answer{200, "ok"}};
  ASSERT_TRUE(Op::typed(run(op.invoke(t::TestInput{"a"}))));
  EXPECT_EQ(f.connector->uris[0], "http://127.0.0.2:7/items/a");
}

TEST(OperationBuilder, RetryPartitionAndMetadataNamedAfterTheOperation) {
  // For both service names, applying the client configuration to an empty bag must store a
  // RetryPartition named after the service and Metadata with that service and operation "Echo".
  // The returned result is discarded, because only the bag's contents are checked.
  for (std::string service : {"lumet", "HttpCredentialProvider"}) {
    Op op = Fixture::finish(Fixture().base(service));
    ConfigBag bag;
    (void)op.runtime_plugins().apply_client_configuration(bag);
    ASSERT_NE(bag.load<RetryPartition>(), nullptr);
    EXPECT_EQ(bag.load<RetryPartition>()->name(), service);
    ASSERT_NE(bag.load<orchestrator::Metadata>(), nullptr);
    EXPECT_EQ(bag.load<orchestrator::Metadata>()->service, service);
    EXPECT_EQ(bag.load<orchestrator::Metadata>()->operation, "Echo");
  }
}

}  // namespace
}  // namespace forgel::operation

// The typed entry points of the secret-store and certificate operations, end to end through the
// driver and the test connector against the scripted loopback server.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <map>

#include "async/manual_clock.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/instances/classifiers.h"
#include "sdk/forgel-runtime/operation/operation_builder.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"
#include "sdk/forgel-types/build_error.h"
#include "sdk/forgel-types/endpoint.h"
#include "sdk/harness/loopback_connector.h"
#include "sdk/harness/scripted_http_server.h"
#include "sdk/sdk-sgl/operations.h"
#include "sdk/sdk-vaultra/operations.h"
#include "support/spawn.h"

namespace forgel::instances {
namespace {

namespace vaultra = nimbra::vaultra;
namespace sgl = nimbra::sgl;

namespace asio = boost::asio;
using keystead::test::ScriptedHttpServer;
using keystead::test::ScriptStep;
using orchestrator::AuthSchemeAndEndpointOrchestrationV2;
using orchestrator::Metadata;
using orchestrator::SensitiveOutput;

// ---- A fake service client ----------------------------------------------------------------

// The answer body as a flat record: string members, string-array members joined by ",", the
// per-secret errors and the secret values of a batch answer.
struct Answer {
  // Top-level string members, plus array members flattened into one string. A number, boolean,
  // null or object member is skipped and never stored here.
  std::map<std::string, std::string> strings;
  // Stays absent unless the answer has an Errors member, which the service's own list reader
  // reads.
  std::optional<std::vector<vaultra::ApiErrorType>> errors;
  // One map for each object found inside any top-level array, in the order found, across all
  // arrays.
  std::vector<std::map<std::string, std::string>> values;
};

// Reads the top-level answer object into an Answer. It fails where the token reader, the list
// reader or skip_value fails, or when an array ends early.
std::expected<Answer, json::DeserializeError> read_answer(std::string_view body) {
  using json::JsonToken;
  Answer a;
  // An empty body is read as an empty object.
  if (body.empty()) body = "{}";
  json::PeekableTokens tokens(body);
  auto start = json::expect_start_object(tokens.next());
  if (!start) return std::unexpected(std::move(start).error());
  for (;;) {
    auto t = tokens.next();
    if (!t) return std::unexpected(std::move(t).error());
    // Running out of tokens and reaching the closing brace both end the read with what was
    // gathered so far.
    if (!*t || (*t)->kind == JsonToken::Kind::EndObject) return a;
    std::string key(std::move(*(*t)->str.to_unescaped()).into_string());
    if (key == "Errors") {
      // Passes 1 as the list reader's starting depth.
      auto errors = vaultra::read_api_error_list(tokens, 1);
      if (!errors) return std::unexpected(std::move(errors).error());
      a.errors = std::move(*errors);
      continue;
    }
    // Peeking chooses how to read the value without consuming it.
    const auto& peeked = tokens.peek();
    if (peeked && *peeked && (*peeked)->kind == JsonToken::Kind::ValueString) {
      a.strings[key] = std::move(*(*tokens.next())->str.to_unescaped()).into_string();
      continue;
    }
    if (peeked && *peeked && (*peeked)->kind == JsonToken::Kind::StartArray) {
      tokens.next();
      std::string joined;
      for (;;) {
        auto e = tokens.next();
        if (!e || !*e) return std::unexpected(json::DeserializeError::custom("bad array"));
        if ((*e)->kind == JsonToken::Kind::EndArray) break;
        // An object inside an array becomes one entry of values, and each of its member values is
        // read as a string.
        if ((*e)->kind == JsonToken::Kind::StartObject) {
          std::map<std::string, std::string> entry;
          for (;;) {
            auto k = tokens.next();
            if ((*k)->kind == JsonToken::Kind::EndObject) break;
            std::string name(std::move(*(*k)->str.to_unescaped()).into_string());
            entry[name] = std::move(*(*tokens.next())->str.to_unescaped()).into_string();
          }
          a.values.push_back(std::move(entry));
          continue;
        }
        // Other elements are joined with commas, so ["a","b"] is stored as a,b.
        if (!joined.empty()) joined += ",";
        joined += std::move(*(*e)->str.to_unescaped()).into_string();
      }
      a.strings[key] = joined;
      continue;
    }
    // Any other value, such as a number, boolean, null or object, is skipped.
    auto skipped = json::skip_value(tokens);
    if (!skipped) return std::unexpected(std::move(skipped).error());
  }
}

// Returns a copy of the named string member, or nullopt when it is absent.
std::optional<std::string> member(const Answer& a, const std::string& key) {
  auto it = a.strings.find(key);
  return it == a.strings.end() ? std::nullopt : std::optional<std::string>(it->second);
}

template <class Err>
OrchestratorError service_error_of(const Response& response) {
  // A response without in-memory bytes is read as an empty body.
  std::string body(response.body.bytes() ? response.body.bytes()->as_string_view() : "");
  auto a = read_answer(body);
  ErrorMetadata meta;
  std::optional<std::string> message;
  if (a) {
    // The code comes from __type and the message from Message, and both are also copied into the
    // metadata.
    if (auto code = member(*a, "__type")) meta.set_code(*code);
    message = member(*a, "Message");
    if (message) meta.set_message(*message);
  }
  // A code the error type knows yields the typed variant. An unknown code, or a body that gives no
  // code, yields Unhandled with whatever metadata was found, so a code still shows in its display.
  if (meta.code()) {
    if (auto e = Err::modelled(*meta.code(), message, meta)) {
      return OrchestratorError::operation(TypeErasedError::make(std::move(*e)));
    }
  }
  return OrchestratorError::operation(
      TypeErasedError::make(Err::unhandled(box_error("unmodelled service error"), meta)));
}

// A runtime plugin for one operation. Its frozen config layer holds the serializer, the
// deserializer, the auth parameters and the operation metadata that the driver reads.
template <class In, class Out, class Err>
class FakeOperation final : public RuntimePlugin {
 public:
  using Serialize = std::function<std::string(const In&)>;
  using Deserialize = std::function<Out(const Answer&)>;

  // Builds the layer once, and config() returns that same frozen layer on every call. When
  // sensitive is true, the layer also gets the SensitiveOutput marker.
  FakeOperation(std::string service, std::string name, Serialize s, Deserialize d, bool sensitive)
      : service_(std::move(service)), name_(std::move(name)) {
    struct Ser final : RequestSerializer {
      std::string target;
      Serialize s;
      std::expected<Request, BoxError> serialize_input(TypeErasedBox input,
                                                       ConfigBag&) const override {
        // The driver passes the input type-erased, so the input must be downcast to In.
        auto typed = std::move(input).downcast<In>();
        if (!typed) invariant_failed("correct type");
        // Every request is a POST to / with the serialized JSON body. The target header names the
        // service and the operation, for example Vaultra.GetSecretValue.
        Request r("POST", *Uri::parse("/"), SdkBody::from_text(s(*typed)));
        r.headers.insert("x-nimbra-target", target);
        r.headers.insert("content-type", "application/x-nimbra-json-1.1");
        return r;
      }
    };
    struct Deser final : ResponseDeserializer {
      Deserialize d;
      Result deserialize_nonstreaming_with_config(const Response& response,
                                                  const ConfigBag&) const override {
        // A status of 300 or more becomes a service error built from the body. A lower status has
        // its body read and mapped by d.
        if (response.status.as_u16() >= 300) {
          return std::unexpected(service_error_of<Err>(response));
        }
        std::string body(response.body.bytes() ? response.body.bytes()->as_string_view() : "");
        auto a = read_answer(body);
        // A body that cannot be read becomes an other error, not a service error.
        if (!a) {
          return std::unexpected(OrchestratorError::other(
              std::make_unique<json::DeserializeError>(std::move(a).error())));
        }
        return TypeErasedBox::make(d(*a));
      }
    };
    auto ser = std::make_shared<Ser>();
    ser->target = service_ + "." + name_;
    ser->s = std::move(s);
    auto deser = std::make_shared<Deser>();
    deser->d = std::move(d);
    Layer layer{std::string(name_)};
    layer.store_put(SharedRequestSerializer(ser));
    layer.store_put(SharedResponseDeserializer(deser));
    layer.store_put(AuthSchemeOptionResolverParams(std::string(name_)));
    layer.store_put(Metadata{name_, service_});
    if (sensitive) layer.store_put(SensitiveOutput{});
    layer_ = std::move(layer).freeze();
  }
  std::optional<FrozenLayer> config() const override { return layer_; }

 private:
  std::string service_;
  std::string name_;
  std::optional<FrozenLayer> layer_;
};

// Offers only the no-auth scheme.
class NoAuthOptions final : public AuthSchemeOptionResolver {
 public:
  base::Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>>
  resolve_auth_scheme_options_v2(const AuthSchemeOptionResolverParams&,
                                 const ConfigBag&) const override {
    co_return std::vector<AuthSchemeOption>{AuthSchemeOption(kNoAuthSchemeId)};
  }
};

// Resolves every request to the one URL it was given and ignores the parameters.
class FixedEndpoint final : public EndpointResolver {
 public:
  explicit FixedEndpoint(std::string url) : url_(std::move(url)) {}
  base::Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
      const EndpointResolverParams&) const override {
    co_return Endpoint::builder().url(url_).build();
  }

 private:
  std::string url_;
};

// An identity cache that stores nothing: each call goes straight to the resolver.
class Direct final : public IdentityCache {
 public:
  base::Awaitable<IdentityResult> resolve_cached_identity(const SharedIdentityResolver& r,
                                                          const RuntimeComponents& rc,
                                                          const ConfigBag& cfg) const override {
    return r->resolve_identity(rc, cfg);
  }
};

// Stores the endpoint parameters in the interceptor state, as generated operations do.
class EndpointParams final : public Interceptor {
 public:
  std::string_view name() const override { return "EndpointParamsInterceptor"; }
  std::uint32_t implemented_hooks() const override { return hook_bit(Hook::ReadBeforeExecution); }
  // Runs before execution and stores fixed endpoint parameters in the interceptor state.
  HookResult read_before_execution(const InterceptorContext&, ConfigBag& config) override {
    config.interceptor_state().store_put(EndpointResolverParams(std::string("region=test-1")));
    return {};
  }
};

struct FakeClient {
  ScriptedHttpServer server;
  // One manual clock drives both the sleep implementation and the time source, so timeouts and
  // backoff move only when run advances the clock.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // Sends to the scripted server's port. It is declared after server, so server is already built
  // when this initializer runs.
  std::shared_ptr<keystead::test::LoopbackHttpClient> http =
      std::make_shared<keystead::test::LoopbackHttpClient>(server.port());
  // Timeouts are off and retries never happen unless a test changes these fields before calling
  // plugins.
  TimeoutConfig timeouts = TimeoutConfig::disabled();
  std::shared_ptr<const RetryStrategy> strategy = std::make_shared<operation::NeverRetryStrategy>();
  // Extra retry classifiers to push onto the runtime components. The list is empty by default.
  std::vector<SharedRetryClassifier> classifiers;

  // Builds new client plugins from the current field values, so a test must change fields before
  // this call.
  RuntimePlugins plugins() const {
    RuntimeComponentsBuilder b("FakeServiceClient");
    b.set_http_client(http);
    b.set_retry_strategy(strategy);
    for (const auto& c : classifiers) b.push_retry_classifier(c);
    b.set_identity_cache(std::make_shared<Direct>());
    b.set_sleep_impl(std::make_shared<ManualSleep>(clock));
    b.set_time_source(std::make_shared<ManualTimeSource>(clock));
    b.set_auth_scheme_option_resolver(std::make_shared<NoAuthOptions>());
    // Every request goes to the scripted server.
    b.set_endpoint_resolver(std::make_shared<FixedEndpoint>(server.base_url()));
    b.push_interceptor(SharedInterceptor::permanent(std::make_shared<EndpointParams>()));
    Layer layer("FakeServiceClient");
    layer.store_put(timeouts);
    layer.store_put(AuthSchemeAndEndpointOrchestrationV2{});
    // The retry partition name includes this client's server port.
    layer.store_put(RetryPartition("fake-service-" + std::to_string(server.port())));
    RuntimePlugins p;
    p.with_client_plugin(
        StaticRuntimePlugin().with_config(std::move(layer).freeze()).with_runtime_components(b));
    p.with_client_plugin(orchestrator::NoAuthRuntimePlugin());
    return p;
  }

  template <class T>
  T run(base::Awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    keystead::test_support::spawn_into(io, std::move(work), out);
    for (int i = 0; i < 2000 && !out; ++i) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
      io.poll();
      // The manual clock jumps to the next sleep deadline only when a sleep is pending and the
      // server has received at least one request. This way timers such as backoff and attempt
      // timeouts fire without real waiting.
      if (!out && clock->pending_sleeps() > 0 && server.request_count() > 0) {
        clock->advance_to_next_deadline();
      }
    }
    if (!out) invariant_failed("operation did not finish");
    return std::move(*out);
  }
};

SharedRuntimePlugin get_secret_value_plugin() {
  using namespace vaultra;
  // The final true marks the output as sensitive.
  return std::make_shared<
      FakeOperation<GetSecretValueInput, GetSecretValueOutput, GetSecretValueError>>(
      "Vaultra", "GetSecretValue",
      [](const GetSecretValueInput& in) { return "{\"SecretId\":\"" + *in.secret_id + "\"}"; },
      [](const Answer& a) {
        // Only four members are mapped. SecretString is wrapped so that it stays out of the debug
        // output.
        GetSecretValueOutput out;
        out.name = member(a, "Name");
        out.qrn = member(a, "QRN");
        out.version_id = member(a, "VersionId");
        if (auto v = member(a, "SecretString")) out.secret_string = nimbra::SecretString(*v);
        return out;
      },
      true);
}

TEST(TypedEntryPoints, GetSecretValueReturnsTheTypedOutput) {
  FakeClient client;
  client.server.push(ScriptStep::respond(
      200,
      R"({"Name":"db","QRN":"qrn:vaultra:test-1:1:secret:db","VersionId":"v1","SecretString":"hunter2"})"));
  auto plugins = client.plugins();
  // Input members in order: the secret id, then two absent members.
  vaultra::GetSecretValueInput input{"db", std::nullopt, std::nullopt};
  auto out =
      client.run(vaultra::get_secret_value(std::move(input), plugins, get_secret_value_plugin()));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->name, "db");
  EXPECT_EQ(out->secret_string->view(), "hunter2");
  // The typed output hides the secret in its debug form.
  EXPECT_EQ(debug_string(*out).find("hunter2"), std::string::npos);
  auto reqs = client.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"SecretId\":\"db\"}");
  // The target header is built from the service and operation names given to FakeOperation.
  EXPECT_EQ(reqs[0].header("x-nimbra-target"), "Vaultra.GetSecretValue");
}

TEST(TypedEntryPoints, DescribeSecretServiceErrorIsTyped) {
  using namespace vaultra;
  FakeClient client;
  // __type holds a code that DescribeSecretError models, so the failure comes back typed.
  client.server.push(ScriptStep::respond(
      400, R"({"__type":"ResourceNotFoundException","Message":"no such secret"})"));
  auto plugin = std::make_shared<
      FakeOperation<DescribeSecretInput, DescribeSecretOutput, DescribeSecretError>>(
      "Vaultra", "DescribeSecret",
      [](const DescribeSecretInput& in) { return "{\"SecretId\":\"" + *in.secret_id + "\"}"; },
      [](const Answer& a) {
        DescribeSecretOutput out;
        out.name = member(a, "Name");
        return out;
      },
      false);
  auto plugins = client.plugins();
  auto out = client.run(describe_secret(DescribeSecretInput{"db"}, plugins, plugin));
  ASSERT_FALSE(out.has_value());
  const DescribeSecretError* e = out.error().as_service_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->variant_name(), "ResourceNotFoundException");
  EXPECT_EQ(e->code(), "ResourceNotFoundException");
  // The raw response can still be reached from the error.
  EXPECT_EQ(out.error().raw_response()->status.as_u16(), 400);
  std::string chain;
  write_err(chain, out.error());
  // The chain is the call error's text, then the modelled error's text twice: once for the error
  // and once for its record source.
  EXPECT_EQ(chain,
            "service error: ResourceNotFoundException: no such secret: "
            "ResourceNotFoundException: no such secret");
}

TEST(TypedEntryPoints, BatchGetSecretValueReadsPerSecretErrors) {
  using namespace vaultra;
  FakeClient client;
  client.server.push(ScriptStep::respond(200, R"({"SecretValues":[{"Name":"a","SecretString":"x"}],
      "Errors":[{"SecretId":"b","ErrorCode":"ResourceNotFoundException","Message":"gone"},
                {"SecretId":"c","ErrorCode":"DecryptionFailure","Message":"kms"}],
      "NextToken":"t2"})"));
  // The second answer is for the second call below. With NeverRetryStrategy it is not retried.
  client.server.push(ScriptStep::respond(400, R"({"__type":"ThrottlingException"})"));
  auto plugin = std::make_shared<
      FakeOperation<BatchGetSecretValueInput, BatchGetSecretValueOutput, BatchGetSecretValueError>>(
      "Vaultra", "BatchGetSecretValue",
      [](const BatchGetSecretValueInput& in) {
        std::string ids;
        for (const auto& id : in.secret_id_list.value_or(std::vector<std::string>{})) {
          // Joins the ids as quoted strings separated by commas.
          ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
        }
        return "{\"SecretIdList\":[" + ids + "]}";
      },
      [](const Answer& a) {
        BatchGetSecretValueOutput out;
        out.next_token = member(a, "NextToken");
        out.errors = a.errors;
        std::vector<SecretValueEntry> values;
        for (const auto& v : a.values) {
          SecretValueEntry e;
          // Each entry of values must have Name and SecretString, because at throws when a key is
          // missing.
          e.name = v.at("Name");
          e.secret_string = nimbra::SecretString(v.at("SecretString"));
          values.push_back(std::move(e));
        }
        out.secret_values = std::move(values);
        return out;
      },
      true);
  auto plugins = client.plugins();
  BatchGetSecretValueInput input;
  input.secret_id_list = std::vector<std::string>{"a", "b", "c"};
  auto out = client.run(batch_get_secret_value(input, plugins, plugin));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_TRUE(out->errors.has_value());
  ASSERT_EQ(out->errors->size(), 2u);
  // The entries keep the order they had in the answer.
  EXPECT_EQ((*out->errors)[1], (ApiErrorType{"c", "DecryptionFailure", "kms"}));
  EXPECT_EQ(out->next_token, "t2");
  EXPECT_EQ(client.server.requests()[0].body, "{\"SecretIdList\":[\"a\",\"b\",\"c\"]}");

  // An unmodelled code arrives as Unhandled with its code readable.
  auto throttled = client.run(batch_get_secret_value(input, plugins, plugin));
  ASSERT_FALSE(throttled.has_value());
  EXPECT_EQ(throttled.error().as_service_error()->to_string(),
            "unhandled error (ThrottlingException)");
}

SharedRuntimePlugin export_plugin() {
  using namespace sgl;
  return std::make_shared<
      FakeOperation<ExportCertificateInput, ExportCertificateOutput, ExportCertificateError>>(
      "SGL", "ExportCertificate",
      [](const ExportCertificateInput& in) {
        return "{\"CertificateQrn\":\"" + *in.certificate_qrn + "\",\"Passphrase\":\"" +
               std::string(in.passphrase->view()) + "\"}";
      },
      [](const Answer& a) {
        ExportCertificateOutput out;
        out.certificate = member(a, "Certificate");
        out.certificate_chain = member(a, "CertificateChain");
        if (auto v = member(a, "PrivateKey")) out.private_key = nimbra::SecretString(*v);
        return out;
      },
      true);
}

TEST(TypedEntryPoints, ExportCertificateShapes) {
  using namespace sgl;
  FakeClient client;
  client.server.push(ScriptStep::respond(
      200,
      R"({"Certificate":"-----CERT-----","CertificateChain":"-----CHAIN-----","PrivateKey":"-----KEY-----"})"));
  // The second answer closes the connection during the response head.
  client.server.push(ScriptStep::close_mid_head());
  auto plugins = client.plugins();
  // Input: a certificate QRN and a passphrase wrapped as a secret.
  ExportCertificateInput input{"qrn:sgl:test-1:1:certificate/abc",
                               nimbra::SecretString(std::string_view("pw"))};
  auto out = client.run(export_certificate(input, plugins, export_plugin()));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->certificate_chain, "-----CHAIN-----");
  EXPECT_EQ(debug_string(*out).find("-----KEY-----"), std::string::npos);
  // The passphrase stays out of the input's debug form too.
  EXPECT_EQ(debug_string(input).find("pw"), std::string::npos);

  // The server closes in the middle of the response head: a dispatch failure.
  auto cut = client.run(export_certificate(input, plugins, export_plugin()));
  ASSERT_FALSE(cut.has_value());
  // Closing during the head is a dispatch failure, not a service error or a response error.
  ASSERT_NE(cut.error().as<OperationCallError<ExportCertificateError>::DispatchFailure>(), nullptr);

  // A failed input build never reaches the driver.
  const std::size_t before = client.server.request_count();
  // An expected holding a BuildError is passed in place of an input.
  auto unbuilt = client.run(
      export_certificate(std::unexpected(std::make_unique<BuildError>(BuildError::missing_field(
                             "certificate_qrn", "a certificate QRN is required"))),
                         plugins, export_plugin()));
  ASSERT_FALSE(unbuilt.has_value());
  ASSERT_NE(unbuilt.error().as<OperationCallError<ExportCertificateError>::ConstructionFailure>(),
            nullptr);
  // No request was sent.
  EXPECT_EQ(client.server.request_count(), before);
}

TEST(TypedEntryPoints, AStalledServerHitsTheAttemptTimeout) {
  FakeClient client;
  // A two-second limit on one attempt. run advances the manual clock to it once the stalled
  // request has reached the server.
  client.timeouts.operation_attempt_timeout = TimeoutSetting::set(std::chrono::seconds(2));
  client.server.push(ScriptStep::stall());
  auto plugins = client.plugins();
  sgl::ExportCertificateInput input{"qrn:x", nimbra::SecretString(std::string_view("p"))};
  auto out = client.run(sgl::export_certificate(input, plugins, export_plugin()));
  // Lets the server drop the stalled exchange after the call has given up.
  client.server.release_stalls();
  ASSERT_FALSE(out.has_value());
  std::string chain;
  write_err(chain, out.error());
  EXPECT_EQ(chain,
            "request has timed out: operation attempt timeout (single attempt) occurred after 2s");
}

TEST(TypedEntryPoints, DriverRecordsLieInTheOperationSpan) {
  std::vector<forgel::log::Record> records;
  // Captures every record at trace level. set_sink returns the previous sink, which is put back
  // after the call.
  auto previous = forgel::log::set_sink([&](const forgel::log::Record& r) { records.push_back(r); },
                                        forgel::log::Level::Trace);
  FakeClient client;
  client.server.push(ScriptStep::respond(200, R"({"Certificate":"c"})"));
  auto plugins = client.plugins();
  sgl::ExportCertificateInput input{"qrn:x", nimbra::SecretString(std::string_view("p"))};
  auto out = client.run(sgl::export_certificate(input, plugins, export_plugin()));
  forgel::log::set_sink(std::move(previous));
  ASSERT_TRUE(out.has_value());
  ASSERT_GT(records.size(), 1u);
  // The span opens with a record of its own name and fields, under the operation's target.
  const forgel::log::Record& open = records.front();
  EXPECT_EQ(open.message, "SGL.ExportCertificate");
  EXPECT_EQ(open.target, "nimbra_sdk_sgl::operation::export_certificate");
  EXPECT_EQ(open.level, forgel::log::Level::Debug);
  ASSERT_EQ(open.fields.size(), 4u);
  EXPECT_EQ(open.fields[0].first, "rpc.service");
  EXPECT_EQ(open.fields[0].second, "SGL");
  EXPECT_EQ(open.fields[1].first, "rpc.method");
  EXPECT_EQ(open.fields[1].second, "ExportCertificate");
  EXPECT_EQ(open.fields[2].first, "sdk_invocation_id");
  // The invocation id must parse as a seven-digit number between 1000000 and 9999999.
  const auto id = std::stoul(open.fields[2].second);
  EXPECT_GE(id, 1000000u);
  EXPECT_LE(id, 9999999u);
  EXPECT_EQ(open.fields[3].first, "rpc.system");
  EXPECT_EQ(open.fields[3].second, "nimbra-api");
  // Every later record of the call, whoever wrote it, lies inside that span.
  const std::string outer =
      "SGL.ExportCertificate{rpc.service=SGL rpc.method=ExportCertificate "
      "sdk_invocation_id=" +
      open.fields[2].second + " rpc.system=nimbra-api}:";
  // Every later record's span prefix must begin with the operation span, written as name{fields}:.
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_TRUE(forgel::log::span_prefix(records[i].spans).starts_with(outer))
        << records[i].target << ": " << records[i].message;
  }
}

TEST(TypedEntryPoints, StatusSequenceIsRetriedByTheStandardStrategy) {
  FakeClient client;
  // The lambda given to the strategy returns 1.0. With it, the sleeps recorded below are exactly 1
  // s and then 2 s.
  client.strategy = std::make_shared<StandardRetryStrategy>([] { return 1.0; });
  // The status classifier can mark 503 and 502 retryable, and the modelled classifier looks at
  // typed errors.
  client.classifiers = {
      std::make_shared<HttpStatusCodeClassifier>(),
      std::make_shared<ModeledAsRetryableClassifier<sgl::ExportCertificateError>>()};
  // Two failing statuses come first, then success on the third attempt.
  client.server.push_statuses({503, 502});
  client.server.push(ScriptStep::respond(200, R"({"Certificate":"c"})"));
  auto plugins = client.plugins();
  // The quota interceptor puts the partition's bucket into the bag.
  plugins.with_client_plugin(StaticRuntimePlugin().with_runtime_components(
      std::move(RuntimeComponentsBuilder("quota").push_interceptor(SharedInterceptor::permanent(
          std::make_shared<TokenBucketProvider>(RetryPartition("fake-service")))))));
  Layer retry_layer("retry");
  RetryConfig retry = RetryConfig::standard();
  // Three attempts are exactly enough for two failures and one success.
  retry.max_attempts = 3;
  retry_layer.store_put(retry);
  plugins.with_client_plugin(StaticRuntimePlugin().with_config(std::move(retry_layer).freeze()));
  sgl::ExportCertificateInput input{"qrn:x", nimbra::SecretString(std::string_view("p"))};
  auto out = client.run(sgl::export_certificate(input, plugins, export_plugin()));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->certificate, "c");
  EXPECT_EQ(client.server.request_count(), 3u);
  // The backoff doubles: 1 s before attempt two and 2 s before attempt three.
  EXPECT_EQ(client.clock->requested_sleeps(),
            (std::vector<async::ManualClock::duration>{std::chrono::seconds(1),
                                                       std::chrono::seconds(2)}));
}

TEST(Classifiers, FeatureTrackerAddsNothingForTheNoopProvider) {
  ObservabilityFeatureTrackerInterceptor tracker;
  InterceptorContext ctx(TypeErasedBox::make(std::string("x")));
  ConfigBag bag;
  ASSERT_TRUE(tracker.read_before_execution(ctx, bag).has_value());
  // The tracker records no feature and implements only hook bit 0x1.
  EXPECT_TRUE(bag.load<SdkFeature>().empty());
  EXPECT_EQ(tracker.implemented_hooks(), 0x1u);

  ModeledAsRetryableClassifier<sgl::ExportCertificateError> classifier;
  EXPECT_EQ(classifier.name(), "Errors Modeled As Retryable");
  EXPECT_EQ(classifier.priority().value(), 10);
  ctx.fail(OrchestratorError::operation(TypeErasedError::make(
      *sgl::ExportCertificateError::modelled("ResourceNotFoundException", std::nullopt, {}))));
  // ResourceNotFoundException is not modelled as retryable, so the classifier indicates no action.
  EXPECT_EQ(classifier.classify_retry(ctx).kind(), RetryAction::Kind::NoActionIndicated);
}

// A hand-built operation: a text in, a text out, its own error type.
class PathError final : public Error {
 public:
  // The display and debug text of the hand-built operation's error.
  void fmt_display(std::string& out) const override { out += "bad status"; }
  void fmt_debug(DebugFormatter& f) const override { f.write("BadStatus"); }
};

TEST(HandBuiltOperation, InvokeConvertsOutputAndError) {
  FakeClient client;
  client.server.push(ScriptStep::respond(200, "{\"Value\":\"i-123\"}"));
  client.server.push(ScriptStep::respond(404, "{}"));
  // A plugin whose layer takes a path string in and gives a string out, taken from the Value
  // member.
  struct PathOp final : RuntimePlugin {
    std::optional<FrozenLayer> config() const override {
      struct Ser final : RequestSerializer {
        std::expected<Request, BoxError> serialize_input(TypeErasedBox input,
                                                         ConfigBag&) const override {
          auto path = std::move(input).downcast<std::string>();
          if (!path) invariant_failed("correct type");
          // A GET to the path given as input, with no body.
          return Request("GET", *Uri::parse(*path));
        }
      };
      struct Deser final : ResponseDeserializer {
        Result deserialize_nonstreaming_with_config(const Response& r,
                                                    const ConfigBag&) const override {
          // Any status other than 200 becomes PathError as an operation error.
          if (r.status.as_u16() != 200) {
            return std::unexpected(
                OrchestratorError::operation(TypeErasedError::make(PathError())));
          }
          auto a = read_answer(r.body.bytes()->as_string_view());
          // A missing Value gives an empty string.
          return TypeErasedBox::make(member(*a, "Value").value_or(""));
        }
      };
      Layer l("get");
      l.store_put(SharedRequestSerializer(std::make_shared<Ser>()));
      l.store_put(SharedResponseDeserializer(std::make_shared<Deser>()));
      l.store_put(AuthSchemeOptionResolverParams(std::string("get")));
      return std::move(l).freeze();
    }
  };
  RuntimePlugins plugins = client.plugins();
  plugins.with_operation_plugin(PathOp());
  Operation<std::string, std::string, PathError> op("lumet", "get", plugins);
  // invoke gives a type-erased result, and typed turns it into the string output or a PathError.
  auto ok = op.typed(client.run(op.invoke("/latest/meta-data/instance-id")));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, "i-123");
  EXPECT_EQ(client.server.requests()[0].target, "/latest/meta-data/instance-id");
  // The 404 path yields PathError as a service error, and the raw response is kept.
  auto bad = op.typed(client.run(op.invoke("/missing")));
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().as_service_error(), nullptr);
  EXPECT_EQ(bad.error().raw_response()->status.as_u16(), 404);
  // into_source yields the operation's own error.
  EXPECT_EQ(std::move(bad).error().into_source()->to_string(), "bad status");
}

}  // namespace
}  // namespace forgel::instances

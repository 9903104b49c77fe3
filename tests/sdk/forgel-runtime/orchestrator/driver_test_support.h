#pragma once

// A small test client for the operation driver: an echo operation with its serializer and
// deserializer, static auth and endpoint resolvers, a scripted retry strategy, an in-process
// connector with scripted answers, a recording interceptor and a recording log sink.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/manual_clock.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/orchestrator/auth.h"
#include "sdk/forgel-runtime/orchestrator/orchestrator.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-types/endpoint.h"
#include "support/spawn.h"

namespace forgel::orchestrator::testing {

namespace asio = boost::asio;

struct TestInput {
  std::string payload;
};
inline void debug_fmt(DebugFormatter& f, const TestInput& i) {
  DebugStruct(f, "TestInput").field("payload", i.payload).finish();
}
struct TestOutput {
  std::string body;
};
inline void debug_fmt(DebugFormatter& f, const TestOutput& o) {
  DebugStruct(f, "TestOutput").field("body", o.body).finish();
}

// The modelled error of the test operation: any answer of status 400 or more.
class TestServiceError final : public Error {
 public:
  TestServiceError(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  void fmt_display(std::string& out) const override {
    out += "TestServiceError(" + std::to_string(status_) + ")";
  }
  void fmt_debug(DebugFormatter& f) const override {
    DebugStruct(f, "TestServiceError").field("status", status_).finish();
  }

 private:
  int status_;
  std::string body_;
};

class EchoSerializer final : public RequestSerializer {
 public:
  std::expected<Request, BoxError> serialize_input(TypeErasedBox input, ConfigBag&) const override {
    auto typed = std::move(input).downcast<TestInput>();
    if (!typed) invariant_failed("correct type");
    if (typed->payload == "unserializable") return std::unexpected(box_error("cannot serialize"));
    Request r("POST", *Uri::parse("/op"), SdkBody::from_text(typed->payload));
    r.headers.insert("content-type", "application/json");
    return r;
  }
};

class EchoDeserializer final : public ResponseDeserializer {
 public:
  Result deserialize_nonstreaming_with_config(const Response& response,
                                              const ConfigBag&) const override {
    std::string body;
    if (const auto& b = response.body.bytes()) body = std::string(b->as_string_view());
    if (response.status.as_u16() >= 400) {
      return std::unexpected(OrchestratorError::operation(
          TypeErasedError::make(TestServiceError(response.status.as_u16(), body))));
    }
    return TypeErasedBox::make(TestOutput{body});
  }
};

class StaticAuthOptions final : public AuthSchemeOptionResolver {
 public:
  explicit StaticAuthOptions(std::vector<AuthSchemeId> ids) : ids_(std::move(ids)) {}
  base::Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>>
  resolve_auth_scheme_options_v2(const AuthSchemeOptionResolverParams&,
                                 const ConfigBag&) const override;

 private:
  std::vector<AuthSchemeId> ids_;
};

class StaticEndpoint final : public EndpointResolver {
 public:
  explicit StaticEndpoint(std::string url) : url_(std::move(url)) {}
  base::Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
      const EndpointResolverParams& params) const override;
  mutable int resolutions = 0;
  mutable bool saw_identity = false;

 private:
  std::string url_;
};

// Resolves every identity afresh.
class NoCacheIdentityCache final : public IdentityCache {
 public:
  base::Awaitable<IdentityResult> resolve_cached_identity(const SharedIdentityResolver& resolver,
                                                          const RuntimeComponents& components,
                                                          const ConfigBag& config) const override;
};

// Answers from a script; after it runs out, always the fallback.
class ScriptedRetryStrategy final : public RetryStrategy {
 public:
  std::deque<AttemptDecision> initial;
  std::deque<AttemptDecision> retries;
  AttemptDecision fallback = AttemptDecision::do_not_attempt();
  mutable std::mutex mu;
  mutable int retry_questions = 0;

  std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
      const RuntimeComponents&, const ConfigBag&) const override;
  std::expected<AttemptDecision, BoxError> should_attempt_retry(const InterceptorContext&,
                                                                const RuntimeComponents&,
                                                                const ConfigBag&) const override;
};

// A scripted answer of the in-process connector.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool connector_error = false;
  // Waits on the operation's sleep for this long before answering (0: at once).
  Duration delay{};
};

class InProcessConnector final : public HttpConnector {
 public:
  base::Awaitable<ConnectorResult> call(Request request) const override;
  std::shared_ptr<async::ManualClock> clock;
  mutable std::mutex mu;
  mutable std::deque<Answer> answers;
  Answer fallback;
  mutable std::vector<std::string> bodies;
  mutable std::vector<std::string> uris;
  mutable std::vector<Headers> headers;
};

class SingleConnectorClient final : public HttpClient {
 public:
  explicit SingleConnectorClient(std::shared_ptr<const HttpConnector> c) : c_(std::move(c)) {}
  SharedHttpConnector http_connector(const HttpConnectorSettings& settings,
                                     const RuntimeComponents&) const override {
    last_settings = settings;
    return c_;
  }
  mutable std::optional<HttpConnectorSettings> last_settings;

 private:
  std::shared_ptr<const HttpConnector> c_;
};

// Records the hooks it is offered, in order, into a shared journal; fails the hooks it is told to.
class RecordingInterceptor final : public Interceptor {
 public:
  RecordingInterceptor(std::string name, std::shared_ptr<std::vector<std::string>> journal,
                       std::uint32_t hooks = 0xFFFFFFFFu)
      : name_(std::move(name)), journal_(std::move(journal)), hooks_(hooks) {}
  std::string_view name() const override { return name_; }
  std::uint32_t implemented_hooks() const override { return hooks_; }
  std::set<Hook> fail_at;

#define REC_READ(fn, hook)                                                                  \
  HookResult fn(const InterceptorContext&, const RuntimeComponents&, ConfigBag&) override { \
    return record(Hook::hook);                                                              \
  }
#define REC_MOD(fn, hook)                                                             \
  HookResult fn(InterceptorContext&, const RuntimeComponents&, ConfigBag&) override { \
    return record(Hook::hook);                                                        \
  }
  HookResult read_before_execution(const InterceptorContext&, ConfigBag&) override {
    return record(Hook::ReadBeforeExecution);
  }
  REC_MOD(modify_before_serialization, ModifyBeforeSerialization)
  REC_READ(read_before_serialization, ReadBeforeSerialization)
  REC_READ(read_after_serialization, ReadAfterSerialization)
  REC_MOD(modify_before_retry_loop, ModifyBeforeRetryLoop)
  REC_READ(read_before_attempt, ReadBeforeAttempt)
  REC_MOD(modify_before_signing, ModifyBeforeSigning)
  REC_READ(read_before_signing, ReadBeforeSigning)
  REC_READ(read_after_signing, ReadAfterSigning)
  REC_MOD(modify_before_transmit, ModifyBeforeTransmit)
  REC_READ(read_before_transmit, ReadBeforeTransmit)
  REC_READ(read_after_transmit, ReadAfterTransmit)
  REC_MOD(modify_before_deserialization, ModifyBeforeDeserialization)
  REC_READ(read_before_deserialization, ReadBeforeDeserialization)
  REC_READ(read_after_deserialization, ReadAfterDeserialization)
  REC_MOD(modify_before_attempt_completion, ModifyBeforeAttemptCompletion)
  REC_READ(read_after_attempt, ReadAfterAttempt)
  REC_MOD(modify_before_completion, ModifyBeforeCompletion)
  REC_READ(read_after_execution, ReadAfterExecution)
#undef REC_READ
#undef REC_MOD

 private:
  HookResult record(Hook h) {
    journal_->push_back(name_ + "." + std::string(hook_name(h)));
    if (fail_at.contains(h)) return std::unexpected(box_error(name_ + " failed"));
    return {};
  }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::uint32_t hooks_;
};

// Asks the driver, before execution, to load the request body into memory.
class LoadBodyInterceptor final : public Interceptor {
 public:
  std::string_view name() const override { return "LoadBody"; }
  std::uint32_t implemented_hooks() const override { return hook_bit(Hook::ReadBeforeExecution); }
  HookResult read_before_execution(const InterceptorContext&, ConfigBag& config) override {
    config.interceptor_state().store_put(RequestBodyLoad{RequestBodyLoad::State::Requested, {}});
    return {};
  }
};

// Installs a sink that keeps every record while it lives.
class RecordingLog {
 public:
  explicit RecordingLog(log::Level min = log::Level::Trace);
  ~RecordingLog();
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // The spans the record was written in, as a log line prefixes them.
    std::string spans;
    std::string field(std::string_view name) const;
  };
  std::vector<Entry> entries() const;
  // Messages (in order) of the records at `level` (or every level when none).
  std::vector<std::string> messages(std::optional<log::Level> level = std::nullopt) const;
  std::size_t count(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  forgel::log::Sink previous_;
};

// What a test operation is made of; the fields can be changed before `plugins()`.
struct TestClient {
  TestClient();

  std::shared_ptr<async::ManualClock> clock;
  std::shared_ptr<InProcessConnector> connector;
  std::shared_ptr<SingleConnectorClient> http_client;
  std::shared_ptr<ScriptedRetryStrategy> retry;
  // When set, used in place of the scripted strategy.
  std::shared_ptr<const RetryStrategy> strategy;
  std::shared_ptr<StaticEndpoint> endpoint_resolver;
  // When set, the operation's endpoint resolver and request serializer in place of the static
  // endpoint and the echo serializer.
  std::shared_ptr<const EndpointResolver> endpoint_override;
  std::shared_ptr<const RequestSerializer> serializer;
  std::vector<AuthSchemeId> auth_options{AuthSchemeId("noAuth")};
  TimeoutConfig timeouts = TimeoutConfig::disabled();
  std::optional<RetryConfig> retry_config;
  bool combined_orchestration = false;
  bool with_sleep = true;
  bool with_http_client = true;
  bool sensitive_output = false;
  std::vector<SharedInterceptor> client_interceptors;
  std::vector<SharedInterceptor> operation_interceptors;
  std::vector<SharedRuntimePlugin> extra_client_plugins;

  RuntimePlugins plugins() const;

  // Runs `work` on a fresh io_context, moving the manual clock to the next sleep's deadline
  // whenever nothing else can run.
  template <class T>
  T run(base::Awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    keystead::test_support::spawn_into(io, std::move(work), out);
    for (int spins = 0; spins < 10000 && !out; ++spins) {
      io.restart();
      io.poll();
      if (out) break;
      if (!clock->advance_to_next_deadline()) break;
    }
    io.restart();
    io.poll();
    if (!out) invariant_failed("test operation did not finish");
    return std::move(*out);
  }

  std::expected<InterceptorContext, SdkError> call(std::string payload = "hello");
  // The output body, or the error.
  std::expected<std::string, SdkError> call_output(std::string payload = "hello");
};

}  // namespace forgel::orchestrator::testing

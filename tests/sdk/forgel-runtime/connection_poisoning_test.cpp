/*
 * Checks that the connection poisoning interceptor marks a connection for closure only after a
 * failed attempt whose classifier verdict is a plain transient error, and not when the reconnect
 * mode is ReuseAllConnections or the retry spec is V2_1. `Attempt` runs one request through
 * modify_before_transmit, which must add a CaptureForgelConnection to the request extensions. It
 * then optionally fills that capture with a loader whose poison callback sets a flag, records
 * success or failure, and calls read_after_deserialization. `Messages` captures log lines while a
 * test runs.
 */
#include "sdk/forgel-runtime/http/connection_poisoning.h"

#include <gtest/gtest.h>

#include <memory>

#include "sdk/forgel-runtime-api/connection.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"

namespace forgel {
namespace {

// Gives its verdict only when the context holds an error, so a successful attempt sees no action
// whatever verdict was set.
struct Verdict final : RetryClassifier {
  explicit Verdict(RetryAction a) : action(std::move(a)) {}
  RetryAction classify_retry(const InterceptorContext& ctx) const override {
    return ctx.has_error() ? action : RetryAction::no_action_indicated();
  }
  std::string_view name() const override { return "Verdict"; }
  RetryAction action;
};

struct Messages {
  Messages() {
    // Installs a capturing sink and keeps the old one; the destructor restores it, so capture
    // lasts exactly as long as the Messages object.
    previous = log::set_sink([this](const log::Record& r) { seen.push_back(r.message); });
  }
  ~Messages() { log::set_sink(std::move(previous)); }
  int count(std::string_view m) const {
    int n = 0;
    // Each match adds true as 1.
    for (const auto& s : seen) n += s == m;
    return n;
  }
  std::vector<std::string> seen;
  log::Sink previous;
};

// One attempt through the interceptor: the HTTP client's part is a loader that reports a
// connection whose poison mark the test can see.
struct Attempt {
  bool poisoned = false;
  bool fill_capture = true;

  void run(RetryAction verdict, bool failed, std::optional<RetryConfig> retry = std::nullopt) {
    RuntimeComponentsBuilder builder("test");
    builder.push_retry_classifier(std::make_shared<Verdict>(verdict));
    // for_test accepts this builder although it holds only the classifier and none of the slots
    // build() requires.
    RuntimeComponents components = RuntimeComponents::for_test(std::move(builder));
    ConfigBag bag;
    if (retry) {
      Layer layer("retry");
      layer.store_put(*retry);
      bag.push_layer(std::move(layer));
    }
    ConnectionPoisoningInterceptor interceptor;
    InterceptorContext ctx(TypeErasedBox::make(0));
    ctx.set_request(Request("GET", *Uri::parse("https://svc.example.com/")));
    ASSERT_TRUE(interceptor.modify_before_transmit(ctx, components, bag).has_value());
    // The capture must already exist here, because the loader below is attached to it and the
    // after-deserialization hook reads it.
    const auto* capture = ctx.request_mut()->extensions.get<CaptureForgelConnection>();
    ASSERT_NE(capture, nullptr);
    if (fill_capture) {
      // Metadata is built fresh on each call; its poison function sets `poisoned`, the flag each
      // test checks. Capturing `this` is sound because every use happens inside run.
      capture->set_connection_retriever([this]() -> std::optional<ConnectionMetadata> {
        auto b = ConnectionMetadata::builder();
        b.is_proxied(false).poison_fn([this] { poisoned = true; });
        return std::move(b).build();
      });
    }
    if (failed) {
      ctx.fail(OrchestratorError::other(box_error("reset")));
    } else {
      ctx.set_output_or_error(TypeErasedBox::make(1));
    }
    ASSERT_TRUE(interceptor.read_after_deserialization(ctx, components, bag).has_value());
  }
};

// A plain transient verdict on a failed attempt poisons and logs each of the three messages once.
// Throttling, server, explicit-delay transient and forbidden verdicts leave the connection alone,
// as do a successful attempt, ReuseAllConnections and the V2_1 spec.
TEST(ConnectionPoisoning, OnlyAPlainTransientVerdictMarksTheConnection) {
  Messages log;
  Attempt transient;
  transient.run(RetryAction::transient_error(), true);
  EXPECT_TRUE(transient.poisoned);
  EXPECT_EQ(log.count("received a transient error, marking the connection for closure..."), 1);
  EXPECT_EQ(log.count("the connection was marked for closure"), 1);
  EXPECT_EQ(
      log.count(
          "Connection encountered an issue and should not be re-used. Marking it for closure"),
      1);

  for (const RetryAction& other : {RetryAction::throttling_error(), RetryAction::server_error(),
                                   RetryAction::retryable_error_with_explicit_delay(
                                       ErrorKind::TransientError, std::chrono::seconds(1)),
                                   RetryAction::retry_forbidden()}) {
    Attempt a;
    a.run(other, true);
    EXPECT_FALSE(a.poisoned) << to_string(other);
  }
  Attempt success;
  success.run(RetryAction::transient_error(), false);
  EXPECT_FALSE(success.poisoned);

  RetryConfig reuse;
  reuse.reconnect_mode = ReconnectMode::ReuseAllConnections;
  Attempt reused;
  reused.run(RetryAction::transient_error(), true, reuse);
  EXPECT_FALSE(reused.poisoned);
  RetryConfig v21;
  v21.retry_spec = RetrySpec{RetrySpecVersion::V2_1, {}, std::nullopt};
  Attempt attempt;
  attempt.run(RetryAction::transient_error(), true, v21);
  EXPECT_FALSE(attempt.poisoned);
}

// With no loader set on the capture there is nothing to poison, and the interceptor reports that
// in exactly one log line.
TEST(ConnectionPoisoning, AClientThatNeverFillsTheCaptureIsLoggedOnce) {
  Messages log;
  Attempt a;
  a.fill_capture = false;
  a.run(RetryAction::transient_error(), true);
  EXPECT_FALSE(a.poisoned);
  EXPECT_EQ(log.count("unable to mark the connection for closure because no connection was "
                      "found! The underlying HTTP connector never set a connection."),
            1);
}

}  // namespace
}  // namespace forgel

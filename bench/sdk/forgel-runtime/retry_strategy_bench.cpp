// One retry decision of the standard retry strategy: after a failed attempt (classifiers, back-off,
// a permit from the token bucket) and after a successful one (the permit goes back).
#include <benchmark/benchmark.h>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"

namespace {

using namespace forgel;

// Builds what every retry decision reads: one status-code classifier, at most 3 attempts, one
// attempt already made, and a token bucket with a capacity of 2^40 (about 1.1e12), so the permits
// taken in the failure loop are unlikely to drain it.
struct Setup {
  Setup() {
    RuntimeComponentsBuilder b("bench");
    b.push_retry_classifier(std::make_shared<HttpStatusCodeClassifier>());
    b.set_time_source(default_time_source());
    components = std::make_unique<RuntimeComponents>(RuntimeComponents::for_test(std::move(b)));
    Layer layer("bench");
    RetryConfig rc;
    rc.max_attempts = 3;
    layer.store_put(rc);
    layer.store_put(TokenBucket::with_settings({.capacity = std::size_t{1} << 40}));
    layer.store_put(RequestAttempts{1});
    layer.store_put(RetryPartition("bench"));
    bag.push_layer(std::move(layer));
  }
  std::unique_ptr<RuntimeComponents> components;
  ConfigBag bag;
  StandardRetryStrategy strategy;
};

void BM_RetryDecisionAfterFailure(benchmark::State& state) {
  // Each benchmark builds its own Setup, so the failure and success runs start from separate
  // buckets and strategies.
  Setup s;
  InterceptorContext ctx(TypeErasedBox::make(0));
  // A 503 response plus a recorded failure gives the classifier an error to judge. The context is
  // not changed inside the loop, so every decision sees the same input.
  ctx.set_response(Response(*StatusCode::try_from(503), SdkBody::empty()));
  ctx.fail(OrchestratorError::other(box_error("503")));
  for (auto _ : state) {
    auto d = s.strategy.should_attempt_retry(ctx, *s.components, s.bag);
    benchmark::DoNotOptimize(d);
  }
}

void BM_RetryDecisionAfterSuccess(benchmark::State& state) {
  Setup s;
  InterceptorContext ctx(TypeErasedBox::make(0));
  // A 200 response with an output set is the success case, where the strategy returns a permit
  // instead of taking one.
  ctx.set_response(Response(StatusCode::ok(), SdkBody::empty()));
  ctx.set_output_or_error(TypeErasedBox::make(1));
  for (auto _ : state) {
    auto d = s.strategy.should_attempt_retry(ctx, *s.components, s.bag);
    benchmark::DoNotOptimize(d);
  }
}

BENCHMARK(BM_RetryDecisionAfterFailure);
BENCHMARK(BM_RetryDecisionAfterSuccess);

}  // namespace

BENCHMARK_MAIN();

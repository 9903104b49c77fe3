/*
 * Tests the lazy identity cache, and the cache that never stores, against a resolver whose loads
 * run on a manual clock. CacheHarness owns an io_context it polls after each start and each clock
 * advance, so coroutines progress only when the test steps them, and results land in shared slots
 * that stay empty while a call is suspended. The single-threaded tests cover defaults, expiry with
 * its buffer, load timeouts, shared loads, failure hand-off, cancellation and partition eviction.
 * The thread-pool tests at the end repeat shared loading and eviction with callers on several
 * threads.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <set>

#include "async/coro.h"
#include "async/manual_clock.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "support/sdk_log_sink.h"
#include "support/wait.h"

namespace forgel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A fixed start instant keeps printed times predictable: start reads as tv_sec 1700000000 and an
// expiry of start + 100s as 1700000100.
const SystemTime kStart = SystemTime{} + std::chrono::seconds(1'700'000'000);

// A resolver whose loads take `load_time` on the manual clock and yield the text
// "identity-<n>" with the given expiry; loads listed in `failures` fail.
struct FakeResolver final : IdentityResolver {
  FakeResolver(std::shared_ptr<async::ManualClock> clock, std::optional<SystemTime> expiry,
               Duration load_time = 0s)
      : clock(std::move(clock)), expiry(expiry), load_time(load_time) {}
  base::Awaitable<IdentityResult> resolve_identity(const RuntimeComponents&,
                                                   const ConfigBag&) const override {
    // The count rises before any wait, so a timed-out load still counts and the n-th load yields
    // "identity-<n>".
    int n = ++calls;
    if (load_time > 0s) co_await clock->sleep(load_time);
    // The wait is far longer than any load timeout these tests set, so only the cache's timeout
    // can end it.
    if (never_finishes) co_await clock->sleep(std::chrono::hours(1000));
    if (failures.count(n))
      co_return std::unexpected(box_error("load " + std::to_string(n) + " failed"));
    co_return Identity(std::string("identity-") + std::to_string(n), expiry);
  }
  std::shared_ptr<async::ManualClock> clock;
  std::optional<SystemTime> expiry;
  Duration load_time;
  bool never_finishes = false;
  std::set<int> failures;
  // Atomic and mutable because the const resolve method increments it, from pool threads in the
  // last two tests.
  mutable std::atomic<int> calls{0};
};

// Both the time source and the sleep run on the one manual clock, so the cache's timeouts and the
// resolver's load times advance together.
struct CacheHarness {
  // The default builder fixes the jitter fraction at 0, so the refresh buffer is exactly the 10s
  // buffer time.
  explicit CacheHarness(
      LazyCacheBuilder builder = LazyCacheBuilder().buffer_time_jitter_fraction([] { return 0.0; }))
      : clock(std::make_shared<async::ManualClock>(kStart)),
        cache(builder.build()),
        components(make_components(clock)) {}

  // Static so the thread-pool tests can build the same components without a harness.
  static RuntimeComponents make_components(const std::shared_ptr<async::ManualClock>& clock) {
    RuntimeComponentsBuilder b("test");
    b.set_time_source(SharedTimeSource(std::make_shared<ManualTimeSource>(clock)));
    b.set_sleep_impl(SharedAsyncSleep(std::make_shared<ManualSleep>(clock)));
    return RuntimeComponents::for_test(std::move(b));
  }

  // Starts one resolution; the result lands in the returned slot.
  std::shared_ptr<std::optional<IdentityResult>> start(
      const SharedIdentityResolver& resolver, asio::cancellation_signal* cancel = nullptr) {
    // The slot is shared with the coroutine, which may write to it long after start returns.
    auto slot = std::make_shared<std::optional<IdentityResult>>();
    auto work = [this, resolver, slot]() -> base::Awaitable<void> {
      *slot = co_await cache->resolve_cached_identity(resolver, components, bag);
    };
    // Binding the signal's slot lets a test cancel this one caller without touching the others.
    if (cancel) {
      asio::co_spawn(io, work, asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io, work, asio::detached);
    }
    // The poll runs the new coroutine until it first suspends or finishes, so a cache hit fills
    // the slot before start returns.
    poll();
    return slot;
  }

  // Meant only for calls that finish within one poll; a pending call fails the expectation and
  // reads as "<error>".
  std::string resolve_now(const SharedIdentityResolver& resolver) {
    auto r = start(resolver);
    EXPECT_TRUE(r->has_value());
    if (!r->has_value() || !(*r)->has_value()) return "<error>";
    return *(**r)->data<std::string>();
  }

  void advance(Duration d) {
    clock->advance(d);
    poll();
  }

  // The context stops whenever it runs out of work; every step starts it again.
  void poll() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<async::ManualClock> clock;
  SharedIdentityCache cache;
  RuntimeComponents components;
  ConfigBag bag;
};

// The builder defaults are a 5s load timeout, 10s buffer, 900s default expiration and 64
// partitions; 900s itself is accepted as default expiration.
TEST(LazyCache, Defaults) {
  auto settings = lazy_cache_settings(*LazyCacheBuilder().build());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->load_timeout, 5s);
  EXPECT_EQ(settings->buffer_time, 10s);
  EXPECT_EQ(settings->default_expiration, 900s);
  EXPECT_EQ(settings->max_partitions, 64u);
  EXPECT_TRUE(lazy_cache_settings(*LazyCacheBuilder().default_expiration(900s).build()));
}

// Both 899s and 899.9s abort, so anything under 900s is refused with no rounding; zero partitions
// is refused by the setter itself.
TEST(LazyCacheDeathTest, RejectsBadSettings) {
  EXPECT_DEATH(LazyCacheBuilder().default_expiration(899s).build(),
               "default_expiration must be at least 15 minutes");
  EXPECT_DEATH(LazyCacheBuilder().default_expiration(899900ms).build(),
               "default_expiration must be at least 15 minutes");
  EXPECT_DEATH(LazyCacheBuilder().max_partitions(0), "max_partitions must be greater than 0");
}

// The manual clock, whose coarse reading trails the precise one by `lag`, as the system clock's
// does by up to a tick.
struct TrailingTimeSource final : TimeSource {
  TrailingTimeSource(std::shared_ptr<async::ManualClock> clock, Duration lag)
      : clock(std::move(clock)), lag(lag) {}
  SystemTime now() const override { return clock->now(); }
  SystemTime now_coarse() const override { return clock->now() - lag; }
  std::shared_ptr<async::ManualClock> clock;
  Duration lag;
};

// Expiry is start + 100s with a 10s buffer: at 10.001s before expiry the first identity is still
// served, and at exactly 10s before a second load runs, making two resolver calls in all.
TEST(LazyCache, ServesUntilTheBufferBeforeExpiry) {
  // Lag 0 is the manual time source itself; a trailing coarse reading must not decide a hit the
  // precise one would refuse.
  for (Duration lag : {Duration(0), Duration(4ms), Duration(900ms)}) {
    SCOPED_TRACE(testing::Message() << "coarse lag " << lag.count() << "ns");
    CacheHarness h;
    if (lag > 0s) {
      RuntimeComponentsBuilder b("test");
      b.set_time_source(SharedTimeSource(std::make_shared<TrailingTimeSource>(h.clock, lag)));
      b.set_sleep_impl(SharedAsyncSleep(std::make_shared<ManualSleep>(h.clock)));
      // Swaps the components so the cache reads the trailing time source.
      h.components = RuntimeComponents::for_test(std::move(b));
    }
    SystemTime expiry = kStart + 100s;
    auto fake = std::make_shared<FakeResolver>(h.clock, expiry);
    SharedIdentityResolver resolver(fake);
    EXPECT_EQ(h.resolve_now(resolver), "identity-1");
    EXPECT_EQ(h.resolve_now(resolver), "identity-1");
    h.clock->set(expiry - 10001ms);
    EXPECT_EQ(h.resolve_now(resolver), "identity-1");
    h.clock->set(expiry - 10s);
    EXPECT_EQ(h.resolve_now(resolver), "identity-2");
    EXPECT_EQ(fake->calls, 2);
  }
}

// The system source's coarse reading never runs ahead of the precise one and trails it by under a
// second.
TEST(SystemTimeSource, TheCoarseReadingTrailsByLessThanASecond) {
  SystemTimeSource source;
  const SystemTime coarse = source.now_coarse();
  const SystemTime precise = source.now();
  EXPECT_LE(coarse, precise);
  EXPECT_LT(precise - coarse, 1s);
}

// The jitter function's printed form is not fixed, so the empty cache's text is checked only
// before and after it. After one load the text shows the identity and its expiry, and the log
// records show where the loader's span begins and what a later hit reports.
TEST(LazyCache, DebugFormShowsThePartitionsBehindTheirLocks) {
  CacheHarness h;
  const std::string empty = debug_string(*h.cache);
  EXPECT_TRUE(empty.starts_with(
      "LazyCache { partitions: CachePartitions { partitions: RwLock { data: {}, poisoned: false, "
      ".. }, buffer_time: 10s, max_partitions: 64 }, load_timeout: 5s, buffer_time: 10s, "
      "buffer_time_jitter_fraction: 0x"))
      << empty;
  EXPECT_TRUE(empty.ends_with(", default_expiration: 900s }")) << empty;

  std::vector<std::string> records;
  // Captures records at Debug level, flattening each into its span prefix, message and key=value
  // fields.
  keystead::test_support::ScopedSdkLogSink sink(
      [&](const log::Record& r) {
        std::string line = log::span_prefix(r.spans) + r.message;
        for (const auto& [k, v] : r.fields) line += " " + std::string(k) + "=" + v;
        records.push_back(line);
      },
      log::Level::Debug);
  SharedIdentityResolver resolver(std::make_shared<FakeResolver>(h.clock, kStart + 100s));
  EXPECT_EQ(h.resolve_now(resolver), "identity-1");
  const std::string text = debug_string(*h.cache);
  EXPECT_NE(text.find(": ExpiringCache { buffer_time: 10s, value: RwLock { data: OnceCell { "
                      "value: Some((Identity { data: \"identity-1\", expiration: "
                      "Some(SystemTime { tv_sec: 1700000100, tv_nsec: 0 }) }, SystemTime { "
                      "tv_sec: 1700000100, tv_nsec: 0 })) } }, _phantom: PhantomData<E> }}, "
                      "poisoned: false, .. }"),
            std::string::npos)
      << text;
  // The loader's span opens with a record of its name; the miss record lies in it, and the
  // record after the load does not.
  auto opened = std::find(records.begin(), records.end(), "lazy_load_identity");
  ASSERT_NE(opened, records.end());
  ASSERT_NE(std::next(opened), records.end());
  EXPECT_TRUE(std::next(opened)->starts_with("lazy_load_identity: identity cache miss occurred"))
      << *std::next(opened);
  EXPECT_NE(std::find(records.begin(), records.end(), "loaded identity"), records.end());
  // A hit names the times in the platform's form.
  EXPECT_EQ(h.resolve_now(resolver), "identity-1");
  EXPECT_EQ(records.back(),
            "loaded identity from cache buffer_time=10s cached_expiration=Some(SystemTime { "
            "tv_sec: 1700000100, tv_nsec: 0 }) now=SystemTime { tv_sec: 1700000000, tv_nsec: 0 }");
}

// An identity with no expiry is given 900s, and the 10s buffer moves its refresh to start + 890s:
// 889.999s still hits and 890s loads again.
TEST(LazyCache, IdentitiesWithoutExpiryLiveForTheDefaultExpiration) {
  CacheHarness h;
  auto fake = std::make_shared<FakeResolver>(h.clock, std::nullopt);
  SharedIdentityResolver resolver(fake);
  EXPECT_EQ(h.resolve_now(resolver), "identity-1");
  h.clock->set(kStart + 889999ms);
  EXPECT_EQ(h.resolve_now(resolver), "identity-1");
  h.clock->set(kStart + 890s);
  EXPECT_EQ(h.resolve_now(resolver), "identity-2");
}

// With the 5s load timeout nothing arrives at 4.999s and the timeout error arrives at 5s; the next
// call runs a new load, which is call 2.
TEST(LazyCache, ALoadThatNeverFinishesTimesOutAndIsRetriedNextTime) {
  CacheHarness h;
  auto fake = std::make_shared<FakeResolver>(h.clock, kStart + 3600s);
  fake->never_finishes = true;
  SharedIdentityResolver resolver(fake);
  auto r = h.start(resolver);
  h.advance(4999ms);
  EXPECT_FALSE(r->has_value());
  h.advance(1ms);
  ASSERT_TRUE(r->has_value());
  ASSERT_FALSE((*r)->has_value());
  EXPECT_EQ((*r)->error()->to_string(), "identity resolver timed out after 5s");
  EXPECT_EQ(h.clock->pending_sleeps(), 0u);  // the resolver was stopped
  fake->never_finishes = false;
  EXPECT_EQ(h.resolve_now(resolver), "identity-2");
}

// Ten callers started while a 1s load is in flight all receive "identity-1" from a single resolver
// call.
TEST(LazyCache, ConcurrentMissesShareOneLoad) {
  CacheHarness h;
  auto fake = std::make_shared<FakeResolver>(h.clock, kStart + 3600s, 1s);
  SharedIdentityResolver resolver(fake);
  std::vector<std::shared_ptr<std::optional<IdentityResult>>> results;
  for (int i = 0; i < 10; ++i) results.push_back(h.start(resolver));
  h.advance(1s);
  EXPECT_EQ(fake->calls, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r->has_value() && (*r)->has_value());
    EXPECT_EQ(*(**r)->data<std::string>(), "identity-1");
  }
}

// The first caller gets load 1's error; the second waiter then runs its own load, which takes
// another second and yields "identity-2".
TEST(LazyCache, AFailedLoadLetsTheNextWaiterLoad) {
  CacheHarness h;
  auto fake = std::make_shared<FakeResolver>(h.clock, kStart + 3600s, 1s);
  fake->failures = {1};
  SharedIdentityResolver resolver(fake);
  auto first = h.start(resolver);
  auto second = h.start(resolver);
  h.advance(1s);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->error()->to_string(), "load 1 failed");
  h.advance(1s);
  ASSERT_TRUE(second->has_value() && (*second)->has_value());
  EXPECT_EQ(*(**second)->data<std::string>(), "identity-2");
  EXPECT_EQ(fake->calls, 2);
}

// Cancelling one waiter leaves its slot empty, while the loading caller and the other waiter both
// complete from the single load.
TEST(LazyCache, ACancelledWaiterLeavesTheLoadToTheOthers) {
  CacheHarness h;
  auto fake = std::make_shared<FakeResolver>(h.clock, kStart + 3600s, 1s);
  SharedIdentityResolver resolver(fake);
  auto loading = h.start(resolver);
  asio::cancellation_signal cancel;
  auto waiter = h.start(resolver, &cancel);
  auto other = h.start(resolver);
  // A terminal cancellation delivered through the bound slot.
  cancel.emit(asio::cancellation_type::terminal);
  h.poll();
  EXPECT_FALSE(waiter->has_value());
  h.advance(1s);
  EXPECT_FALSE(waiter->has_value());  // the cancelled caller never got a result
  ASSERT_TRUE(loading->has_value() && (*loading)->has_value());
  ASSERT_TRUE(other->has_value() && (*other)->has_value());
  EXPECT_EQ(fake->calls, 1);
}

// With one partition allowed, loading rb evicts ra's entry and the count stays 1, so ra's next
// call loads again and its count reaches 2.
TEST(LazyCache, OnePartitionEvictsTheOther) {
  CacheHarness h(
      LazyCacheBuilder().max_partitions(1).buffer_time_jitter_fraction([] { return 0.0; }));
  auto a = std::make_shared<FakeResolver>(h.clock, kStart + 3600s);
  auto b = std::make_shared<FakeResolver>(h.clock, kStart + 3600s);
  SharedIdentityResolver ra(a), rb(b);
  h.resolve_now(ra);
  h.resolve_now(ra);
  EXPECT_EQ(a->calls, 1);
  h.resolve_now(rb);
  EXPECT_EQ(lazy_cache_partition_count(*h.cache), 1u);
  h.resolve_now(ra);
  EXPECT_EQ(a->calls, 2);
}

// Final validation without a time source fails on that first; base validation with a time source
// but no sleep then fails on the missing sleep.
TEST(LazyCache, ValidationNeedsATimeSourceThenASleep) {
  auto cache = LazyCacheBuilder().build();
  ConfigBag bag;
  auto none = RuntimeComponents::for_test(RuntimeComponentsBuilder("t"));
  auto r = cache->validate_final_config(none, bag);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->to_string().starts_with(
      "Lazy identity caching requires a time source to be configured."));
  RuntimeComponentsBuilder only_time("t");
  only_time.set_time_source(default_time_source());
  auto r2 = cache->validate_base_client_config(only_time, bag);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error()->to_string().starts_with(
      "Lazy identity caching requires an async sleep implementation to be configured."));
}

// Every call reaches the resolver, so the second call yields "identity-2", and final validation
// passes without any time source or sleep.
TEST(NoCache, CallsTheResolverEveryTime) {
  CacheHarness h;
  h.cache = no_identity_cache();
  auto fake = std::make_shared<FakeResolver>(h.clock, kStart + 3600s);
  SharedIdentityResolver resolver(fake);
  EXPECT_EQ(h.resolve_now(resolver), "identity-1");
  EXPECT_EQ(h.resolve_now(resolver), "identity-2");
  auto none = RuntimeComponents::for_test(RuntimeComponentsBuilder("t"));
  EXPECT_TRUE(h.cache->validate_final_config(none, h.bag));
}

}  // namespace
}  // namespace forgel

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace forgel {
namespace {

// Thirty-two callers on four threads must all receive "identity-1" while the resolver runs once.
TEST(LazyCache, ConcurrentMissesFromManyThreadsShareOneLoad) {
  auto clock = std::make_shared<async::ManualClock>(kStart);
  auto cache = LazyCacheBuilder().buffer_time_jitter_fraction([] { return 0.0; }).build();
  auto components = CacheHarness::make_components(clock);
  ConfigBag bag;
  auto fake = std::make_shared<FakeResolver>(clock, kStart + 3600s, 1s);
  SharedIdentityResolver resolver(fake);
  asio::thread_pool pool(4);
  std::atomic<int> got{0};
  constexpr int kCallers = 32;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> base::Awaitable<void> {
          IdentityResult r = co_await cache->resolve_cached_identity(resolver, components, bag);
          if (r && *r->data<std::string>() == "identity-1") ++got;
        },
        asio::detached);
  }
  // The first loader waits on the manual clock; everyone else waits for it or finds its result.
  EXPECT_TRUE(keystead::test_support::wait_until(
      [&] { return fake->calls > 0 && clock->pending_sleeps() >= 2; }));
  // Advancing past the 1s load time releases the load; join then waits for every caller to finish.
  clock->advance(1s);
  pool.join();
  EXPECT_EQ(fake->calls, 1);
  EXPECT_EQ(got.load(), kCallers);
}

}  // namespace
}  // namespace forgel

namespace forgel {
namespace {

// Every worker keeps its own copy of a hit; once the partition is evicted and loaded again, no
// worker may answer from the copy it kept.
TEST(LazyCache, WorkersDropTheirCopiesOfAnEvictedPartition) {
  auto clock = std::make_shared<async::ManualClock>(kStart);
  auto cache =
      LazyCacheBuilder().max_partitions(1).buffer_time_jitter_fraction([] { return 0.0; }).build();
  auto components = CacheHarness::make_components(clock);
  ConfigBag bag;
  auto a = std::make_shared<FakeResolver>(clock, kStart + 3600s);
  auto b = std::make_shared<FakeResolver>(clock, kStart + 3600s);
  SharedIdentityResolver ra(a), rb(b);
  asio::thread_pool pool(4);
  // Starts 32 resolutions on the pool and returns the set of distinct answers, so a one-element
  // set means every caller saw the same identity.
  auto resolve_all = [&](const SharedIdentityResolver& r) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 32; ++i) {
      answers.push_back(asio::co_spawn(
          pool,
          [&]() -> base::Awaitable<std::string> {
            IdentityResult got = co_await cache->resolve_cached_identity(r, components, bag);
            co_return got ? *got->data<std::string>() : "<error>";
          },
          asio::use_future));
    }
    std::set<std::string> seen;
    for (auto& f : answers) seen.insert(f.get());
    return seen;
  };
  EXPECT_EQ(resolve_all(ra), std::set<std::string>{"identity-1"});
  EXPECT_EQ(resolve_all(ra), std::set<std::string>{"identity-1"});
  EXPECT_EQ(resolve_all(rb), std::set<std::string>{"identity-1"});
  // After rb's load evicted ra's partition, every caller must see the fresh "identity-2", none a
  // copy kept from earlier.
  EXPECT_EQ(resolve_all(ra), std::set<std::string>{"identity-2"});
  EXPECT_EQ(a->calls, 2);
  // Joined after all futures were read, so the pool has no work left.
  pool.join();
}

}  // namespace
}  // namespace forgel

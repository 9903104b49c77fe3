// Spans follow the task: records written inside a span carry it, across waits, while another
// task interleaved on the same thread keeps its own.

#include "sdk/forgel-runtime-api/log_span.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "async/coro.h"
#include "async/timeout.h"

namespace forgel::log {
namespace {

namespace asio = boost::asio;

struct Captured {
  std::string message;
  std::string spans;  // the span prefix, "" outside every span
};

class Capture {
 public:
  Capture() {
    previous_ = set_sink(
        [this](const Record& r) {
          std::lock_guard lock(mutex_);
          records_.push_back({r.message, span_prefix(r.spans)});
        },
        Level::Trace);
  }
  ~Capture() { set_sink(std::move(previous_)); }
  std::vector<Captured> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::string spans_of(std::string_view message) const {
    for (const auto& r : records())
      if (r.message == message) return r.spans;
    return "<absent>";
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> records_;
  Sink previous_;
};

base::Awaitable<void> wait(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Writes "<who> step N" around waits, so that the two tasks' steps alternate on the thread.
base::Awaitable<int> steps(std::string who, std::chrono::milliseconds pause) {
  for (int i = 1; i <= 3; ++i) {
    emit(Level::Debug, "test::steps", who + " step " + std::to_string(i));
    auto waiting = wait(pause);
    co_await std::move(waiting);
  }
  co_return 3;
}

base::Awaitable<int> inner_span(std::string who) {
  auto work = steps(who + " inner", std::chrono::milliseconds(3));
  auto spanned =
      in_span<int>(Level::Debug, "test::inner", "inner", {{"who", who}}, std::move(work));
  co_return co_await std::move(spanned);
}

base::Awaitable<void> task(std::string who, std::chrono::milliseconds pause, int* out) {
  auto first = steps(who, pause);
  auto outer =
      in_span<int>(Level::Debug, "test::outer", "outer", {{"task", who}}, std::move(first));
  int n = co_await std::move(outer);
  auto nested_work = inner_span(who);
  auto nested = in_span<int>(Level::Info, "test::outer", "again", {}, std::move(nested_work));
  n += co_await std::move(nested);
  emit(Level::Debug, "test::steps", who + " done");
  *out = n;
}

TEST(LogSpans, FollowTheTaskAcrossWaitsOnOneThread) {
  Capture capture;
  asio::io_context io;  // one thread: the two tasks interleave on it
  int a = 0;
  int b = 0;
  asio::co_spawn(io, task("a", std::chrono::milliseconds(2), &a), asio::detached);
  asio::co_spawn(io, task("b", std::chrono::milliseconds(3), &b), asio::detached);
  io.run();
  EXPECT_EQ(a, 6);
  EXPECT_EQ(b, 6);

  // The steps really interleaved: b started between a's first and second step.
  const auto records = capture.records();
  auto index = [&](std::string_view m) {
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].message == m) return i;
    return records.size();
  };
  EXPECT_LT(index("a step 1"), index("b step 1"));
  EXPECT_LT(index("b step 1"), index("a step 2"));
  EXPECT_LT(index("a step 2"), index("b step 3"));

  for (std::string who : {"a", "b"}) {
    SCOPED_TRACE(who);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(capture.spans_of(who + " step " + std::to_string(i)), "outer{task=" + who + "}: ");
      EXPECT_EQ(capture.spans_of(who + " inner step " + std::to_string(i)),
                "again:inner{who=" + who + "}: ");
    }
    // Left again once the work is done.
    EXPECT_EQ(capture.spans_of(who + " done"), "");
  }
  // The span's opening record is written where it is entered, outside it.
  EXPECT_EQ(capture.spans_of("outer"), "");
}

// The race of a time-out runs its branches on a strand of the task's executor: the work's
// records keep the span.
base::Awaitable<void> timed(std::string who) {
  auto work = steps(who, std::chrono::milliseconds(2));
  auto timer = wait(std::chrono::seconds(10));
  auto race = async::run_with_timeout<int>(std::move(work), std::move(timer));
  co_await std::move(race);
}

TEST(LogSpans, KeptInsideATimeOutRace) {
  Capture capture;
  asio::io_context io;
  auto spanned = in_span<void>(Level::Debug, "test::outer", "timed", {}, timed("t"));
  asio::co_spawn(io, std::move(spanned), asio::detached);
  asio::co_spawn(io, steps("plain", std::chrono::milliseconds(1)), asio::detached);
  io.run();
  EXPECT_EQ(capture.spans_of("t step 3"), "timed: ");
  EXPECT_EQ(capture.spans_of("plain step 2"), "");
}

TEST(LogSpans, DisabledLevelRunsTheWorkWithoutASpan) {
  Record seen;
  auto previous = set_sink([&](const Record& r) { seen = r; }, Level::Info);
  asio::io_context io;
  int n = 0;
  auto work = steps("x", std::chrono::milliseconds(0));
  auto spanned = in_span<int>(Level::Debug, "test::outer", "quiet", {}, std::move(work));
  asio::co_spawn(
      io,
      [&]() -> base::Awaitable<void> {
        n = co_await std::move(spanned);
        emit(Level::Info, "test::steps", "after");
      },
      asio::detached);
  io.run();
  set_sink(std::move(previous));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(seen.message, "after");
  EXPECT_EQ(seen.spans, nullptr);
}

}  // namespace
}  // namespace forgel::log

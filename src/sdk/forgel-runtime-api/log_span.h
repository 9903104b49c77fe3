// Spans that follow the task, not the thread. A span is entered by running a piece of work as a
// child task whose executor carries the chain of spans it runs in: whenever a step of that task
// runs (its start, and every resumption after a wait), the executor makes the chain the
// thread's current one and puts the previous one back when the step ends. Records written in
// the step carry the chain; another task resumed on the same thread in between sees its own.
// Tasks the work spawns on its own executor (timers, strands, parallel branches) inherit the
// chain. Work handed to another executor (a blocking pool) runs outside it.
//
// Heavy (Asio coroutines): include from source files.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/log.h"

namespace forgel::log {

namespace internal {
SpanChain exchange_current_spans(SpanChain spans);

// Makes `spans` current for the life of the guard.
class CurrentSpans {
 public:
  explicit CurrentSpans(SpanChain spans) : previous_(exchange_current_spans(std::move(spans))) {}
  CurrentSpans(const CurrentSpans&) = delete;
  CurrentSpans& operator=(const CurrentSpans&) = delete;
  ~CurrentSpans() { exchange_current_spans(std::move(previous_)); }

 private:
  SpanChain previous_;
};
}  // namespace internal

// A span around synchronous code: entered for the guard's life on this thread. Only for code
// that does not wait (nothing may co_await while the guard lives); waiting work uses in_span.
class SyncSpan {
 public:
  SyncSpan(Level level, std::string_view target, std::string name,
           std::vector<std::pair<std::string_view, std::string>> fields = {}) {
    if (!enabled(level)) return;
    emit(Record{level, target, name, fields});
    auto node = std::make_shared<const SpanNode>(
        SpanNode{level, target, std::move(name), std::move(fields), current_spans()});
    previous_ = internal::exchange_current_spans(std::move(node));
    entered_ = true;
  }
  SyncSpan(const SyncSpan&) = delete;
  SyncSpan& operator=(const SyncSpan&) = delete;
  ~SyncSpan() {
    if (entered_) internal::exchange_current_spans(std::move(previous_));
  }

 private:
  SpanChain previous_;
  bool entered_ = false;
};

// An executor that runs every function of a task with the task's spans current.
class SpanExecutor {
 public:
  using Inner = boost::asio::any_io_executor;

  SpanExecutor(Inner inner, SpanChain spans) : inner_(std::move(inner)), spans_(std::move(spans)) {}

  const Inner& inner() const noexcept { return inner_; }
  const SpanChain& spans() const noexcept { return spans_; }

  template <class Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  // (The class is incomplete in its members' declarations: the result type is spelled, not
  // deduced from an expression that builds one.)
  template <class Property>
  requires requires(const Inner& inner, const Property& p) { boost::asio::require(inner, p); }
  SpanExecutor require(const Property& p) const {
    return SpanExecutor(Inner(boost::asio::require(inner_, p)), spans_);
  }

  template <class Property>
  requires requires(const Inner& inner, const Property& p) { boost::asio::prefer(inner, p); }
  SpanExecutor prefer(const Property& p) const {
    return SpanExecutor(Inner(boost::asio::prefer(inner_, p)), spans_);
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([spans = spans_, f = std::forward<F>(f)]() mutable {
      internal::CurrentSpans current(std::move(spans));
      std::move(f)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.spans_ == b.spans_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  SpanChain spans_;
};

namespace internal {
// The child task's result as an optional: a task's result must be default-constructible.
template <class T>
base::Awaitable<std::optional<T>> optional_result(base::Awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace internal

// Runs `work` inside a span named `name` with `fields` under `target`: the span opens with a
// record of its name and fields at `level`, and every record the work writes, down to the
// providers and clients it calls, carries the span (and the spans it was entered in). When
// `level` is not enabled the work runs as it is, without a span.
template <class T>
base::Awaitable<T> in_span(Level level, std::string_view target, std::string name,
                           std::vector<std::pair<std::string_view, std::string>> fields,
                           base::Awaitable<T> work) {
  if (!enabled(level)) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return;
    } else {
      co_return co_await std::move(work);
    }
  }
  emit(Record{level, target, name, fields});
  SpanChain outside = current_spans();
  auto node = std::make_shared<const SpanNode>(
      SpanNode{level, target, std::move(name), std::move(fields), outside});
  auto executor = co_await boost::asio::this_coro::executor;
  // Unwrap the executor of an enclosing span: the chain already holds its spans.
  if (const auto* outer = executor.template target<SpanExecutor>()) {
    boost::asio::any_io_executor plain = outer->inner();
    executor = std::move(plain);
  }
  const SpanExecutor in(std::move(executor), std::move(node));
  auto running = [&] {
    if constexpr (std::is_void_v<T>) {
      return boost::asio::co_spawn(in, std::move(work), boost::asio::use_awaitable);
    } else {
      return boost::asio::co_spawn(in, internal::optional_result<T>(std::move(work)),
                                   boost::asio::use_awaitable);
    }
  }();
  // The child's end resumes this task inline, still inside the child's step: the spans outside
  // become current again before this task goes on (the step puts back its own on return). Not
  // done from a destructor: a frame destroyed unawaited must not touch another task's step.
  std::exception_ptr failed;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(running);
    } catch (...) {
      failed = std::current_exception();
    }
    internal::exchange_current_spans(std::move(outside));
    if (failed) std::rethrow_exception(failed);
  } else {
    std::optional<T> result;
    try {
      result = co_await std::move(running);
    } catch (...) {
      failed = std::current_exception();
    }
    internal::exchange_current_spans(std::move(outside));
    if (failed) std::rethrow_exception(failed);
    co_return std::move(*result);
  }
}

}  // namespace forgel::log

#include "async/timeout.h"

#include "async/ticks.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace async {

namespace {

// What one branch of a race ended with: whether it finished, or its exception.
struct Branch {
  bool finished = false;
  std::exception_ptr error;
};

// Each branch catches its own exception, then clears its cancellation state and stops later
// cancellations from throwing: the spawn machinery of this Boost release may await once more
// after the branch returns, and a cancellation arriving then would be thrown out of the branch,
// ending the process. `returned` is set as soon as the branch's own work has returned, before
// those last steps. A branch may end inside its own spawn (see the end of this coroutine).
template <class R>
Future<Branch> branch(Future<R> work, std::atomic<bool>* returned) {
  Branch r;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(work);
      r.finished = true;
    } else {
      r.finished = co_await std::move(work);
    }
  } catch (...) {
    r.error = std::current_exception();
  }
  returned->store(true, std::memory_order_release);
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  // A branch whose work never waited would otherwise be handed to the race through one more turn
  // of the event loop (the spawn machinery posts once when its coroutine never left the thread
  // that started it). The race takes its branches' ends at any time, even inside their start, so
  // this resumes the branch once on the same executor (at once, where it runs already) instead.
  co_await asio::dispatch(asio::use_awaitable);
  co_return r;
}

struct Race;

// The deadline sleep_for sets for a wait of `d` starting now.
std::chrono::steady_clock::time_point tick_deadline(std::chrono::nanoseconds d) {
  const auto now = std::chrono::steady_clock::now();
  return d.count() <= 0 ? now
                        : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Bumped whenever a context's races shut down: a thread's cached lookup of a context's races is
// good only while it is unchanged (a later context may take the address of a destroyed one).
std::atomic<std::uint64_t> races_generation{0};

// What the races on one context share: whether the context is run by one thread, and the
// strands of finished races, which later races started on the same thread take again. A strand
// is only a queue, so a later race may use it once its race has ended; taking it back saves
// making one (and its allocations) per race. Each strand goes back to the thread whose race used
// it: the racing coroutine resumes inside its strand, so a strand handed to a race on another
// thread could make that race wait until this thread's coroutine next suspends.
class Races final : public asio::execution_context::service {
 public:
  using key_type = Races;
  static inline asio::execution_context::id id;
  explicit Races(asio::execution_context& owner) : service(owner) {}

  std::atomic<bool> one_thread{false};

  // A strand over `executor` for one race. Strands are kept only for the context's plain
  // executor: a strand of it is used as it is, and any other (one that counts as work, say) gets
  // a strand of its own.
  asio::any_io_executor take_strand(const asio::any_io_executor& executor) {
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
      const auto me = std::this_thread::get_id();
      {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if (it->first != me) continue;
          auto strand = std::move(it->second);
          idle_.erase(std::next(it).base());
          return strand;
        }
      }
      // A strand of the context's own executor type fits inside the type-erased executor: the
      // copies and work-tracking forms the spawns make of it then allocate nothing.
      return asio::any_io_executor(asio::make_strand(*plain));
    }
    // A race inside another race's branch already runs on a strand of the plain executor: its
    // branches can share it (what runs there never runs concurrently), which saves a strand
    // wrapped around a strand, whose every copy would allocate.
    if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
      return executor;
    }
    return asio::any_io_executor(asio::make_strand(executor));
  }

  // Every race waiting on this context. A waiting race owns the racing coroutine's handler, and
  // the branches it waits for may be held by objects the racing coroutine's own frames keep (a
  // shutdown token waited on, say): a context destroyed before such a race ends would leave that
  // loop of ownership to leak. Shutting the context down drops the handlers of the races still
  // waiting, as the context does with every other handler it never ran.
  void enter(Race* race);
  void leave(Race* race);

  void give_back(const asio::any_io_executor& executor, asio::any_io_executor strand) {
    if (executor.target<asio::io_context::executor_type>() == nullptr) return;
    std::lock_guard lock(mutex_);
    if (!shut_down_ && idle_.size() < kKept) {
      idle_.emplace_back(std::this_thread::get_id(), std::move(strand));
    }
  }

 private:
  static constexpr std::size_t kKept = 64;

  // Every service is shut down before any is destroyed, so the strands can go here.
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::pair<std::thread::id, asio::any_io_executor>> idle_;
  bool shut_down_ = false;
  Race* live_ = nullptr;  // the waiting races, linked through Race::prev/next
};

// One race: its two branches (0 the work, 1 the timer), each spawned with a cancellation signal
// of its own, and the racing coroutine waiting until every spawned branch has ended. Everything
// here runs on the race's executor (a strand, or a context run by one thread), so it needs no
// lock: the branches' completions arrive there, and an outer cancellation is handed over there.
struct Race {
  Race(asio::any_io_executor e, Races& r) : executor(std::move(e)), races(&r) {}
  ~Race() {
    if (Races* listed = owner.load(std::memory_order_acquire)) listed->leave(this);
  }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  asio::any_io_executor executor;
  asio::cancellation_signal signals[2];
  bool spawned[2] = {false, false};
  bool ended[2] = {false, false};
  // Set by a branch as soon as its work has returned (read outside the strand, hence atomic).
  std::atomic<bool> returned[2] = {false, false};
  Branch results[2];
  std::exception_ptr failures[2];  // from the spawn machinery itself
  bool decided = false;
  // Set once every spawned branch has ended (read outside the strand, hence atomic).
  std::atomic<bool> over{false};
  // The racing coroutine, once it waits.
  std::optional<asio::any_completion_handler<void()>> waiter;
  asio::any_io_executor waiter_executor;
  asio::cancellation_slot waiter_slot;
  // The context's races, and their list while this one waits (guarded by the races' mutex); no
  // owner once it has left the list, or the context has shut down.
  Races* races;
  std::atomic<Races*> owner{nullptr};
  Race* prev = nullptr;
  Race* next = nullptr;
  bool all_ended() const { return (!spawned[0] || ended[0]) && (!spawned[1] || ended[1]); }

  // Stops a running branch.
  void stop(int i, asio::cancellation_type type) {
    if (!spawned[i] || ended[i]) return;
    signals[i].emit(type);
  }

  void cancel_running(asio::cancellation_type type) {
    stop(0, type);
    stop(1, type);
  }

  // A branch has ended: the first to end decides the race and cancels the other.
  void end(int i, std::exception_ptr failure, Branch result) {
    ended[i] = true;
    failures[i] = std::move(failure);
    results[i] = std::move(result);
    if (!decided) {
      decided = true;
      stop(1 - i, asio::cancellation_type::terminal);
    }
    if (!all_ended()) return;
    over.store(true, std::memory_order_release);
    if (waiter) wake();
  }

  // Resumes the racing coroutine on its own executor (at once when that is where this runs).
  void wake() {
    auto handler = std::move(*waiter);
    waiter.reset();
    if (Races* listed = owner.load(std::memory_order_acquire)) listed->leave(this);
    auto slot = waiter_slot;
    waiter_slot = {};
    asio::dispatch(waiter_executor, [handler = std::move(handler), slot]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)();
    });
  }
};

void Races::enter(Race* race) {
  std::lock_guard lock(mutex_);
  race->owner.store(this, std::memory_order_release);
  race->next = live_;
  if (live_ != nullptr) live_->prev = race;
  live_ = race;
}

void Races::leave(Race* race) {
  std::lock_guard lock(mutex_);
  if (race->prev != nullptr)
    race->prev->next = race->next;
  else if (live_ == race)
    live_ = race->next;
  if (race->next != nullptr) race->next->prev = race->prev;
  race->prev = race->next = nullptr;
  race->owner.store(nullptr, std::memory_order_release);
}

void Races::shutdown() {
  races_generation.fetch_add(1, std::memory_order_acq_rel);
  std::vector<std::pair<std::thread::id, asio::any_io_executor>> idle;
  std::vector<asio::any_completion_handler<void()>> abandoned;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    idle.swap(idle_);
    // No handler of this context runs any more: the waiters are nobody else's to touch.
    for (Race* r = live_; r != nullptr;) {
      if (r->waiter) {
        abandoned.push_back(std::move(*r->waiter));
        r->waiter.reset();
      }
      Race* next = r->next;
      r->owner.store(nullptr, std::memory_order_release);
      r->prev = r->next = nullptr;
      r = next;
    }
    live_ = nullptr;
  }
  // Destroyed outside the lock: their frames may hold the last reference to a race, whose end
  // takes the lock to leave the list.
  abandoned.clear();
}

template <class R>
void spawn_branch(const std::shared_ptr<Race>& race, int i, Future<R> work) {
  race->spawned[i] = true;
  auto done = [race, i](std::exception_ptr failure, Branch result) {
    race->end(i, std::move(failure), std::move(result));
  };
  // (Named steps: g++ 12 mishandles some temporaries inside co_await expressions.)
  auto running = branch(std::move(work), &race->returned[i]);
  asio::co_spawn(
      race->executor, std::move(running),
      asio::bind_cancellation_slot(race->signals[i].slot(),
                                   asio::bind_executor(race->executor, std::move(done))));
}

// The races of `executor`'s context, looked up once per thread and context.
Races& races_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  thread_local asio::execution_context* cached_context = nullptr;
  thread_local Races* cached = nullptr;
  thread_local std::uint64_t cached_generation = 0;
  const auto generation = races_generation.load(std::memory_order_acquire);
  if (cached_context != &context || cached_generation != generation) {
    cached = &asio::use_service<Races>(context);
    cached_context = &context;
    cached_generation = generation;
  }
  return *cached;
}

// The checks of a ticker race: made into their watcher once the work has first waited.
struct Checks {
  Ticker* ticker;
  std::optional<std::chrono::steady_clock::time_point> first;  // else a period after the start
  std::chrono::nanoseconds period;
};

// A ticker's checks as a watcher on a timer of its own, on the race's executor (so a check never
// runs beside the work). A check whose time comes once the work has returned, or the race has
// been decided, is not made: the ticker may live in the racing coroutine's frame.
Future<bool> check_each(Checks checks, const std::atomic<bool>* work_returned) {
  auto cancellation = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(checks.first ? *checks.first : tick_deadline(checks.period));
  for (;;) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancellation.cancelled() != asio::cancellation_type::none ||
        work_returned->load(std::memory_order_acquire)) {
      co_return false;
    }
    if (ec) throw boost::system::system_error(ec);
    if (checks.ticker->tick()) co_return true;
    timer.expires_at(tick_deadline(checks.period));
  }
}

// `second` is the timer: a plain one (Future<void>), a watcher (Future<bool>), or a ticker's
// checks.
template <class Second>
Future<bool> race(Future<void> work, Second second) {
  constexpr bool watcher = !std::is_same_v<Second, Future<void>>;
  auto executor = co_await asio::this_coro::executor;
  auto cancellation = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_type cancelled_before = cancellation.cancelled();
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  // Cancelled work starts no race, as any await of it would throw.
  if (throws && cancelled_before != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Both branches run on one strand: the cancellation of the loser is then never emitted while
  // the loser itself runs on another thread (cancellation slots are not thread-safe). A context
  // run by one thread is such a strand already.
  auto& races = races_of(executor);
  const bool one_thread = races.one_thread.load(std::memory_order_relaxed);
  auto state = std::make_shared<Race>(one_thread ? executor : races.take_strand(executor), races);
  // Once a branch runs, this coroutine must wait for it: a cancellation from outside is passed
  // on to the branches rather than thrown here.
  if (throws) co_await asio::this_coro::throw_if_cancelled(false);
  // The work runs at once (inside the strand, which nothing else uses yet) up to its first real
  // wait. Work that has already returned has decided the race: a watcher is then never started
  // (a timer still is, and is cancelled at once: a sleep implementation may count what it was
  // asked for).
  spawn_branch(state, 0, std::move(work));
  if (!watcher || !state->returned[0].load(std::memory_order_acquire)) {
    // Start the timer from inside the strand: it then runs inline up to its first real wait
    // before the work can end, so no branch is cancelled before it has started (the spawn
    // machinery of this Boost release would throw such a cancellation outside any handler).
    if (!one_thread) co_await asio::dispatch(state->executor, asio::use_awaitable);
    if constexpr (std::is_same_v<Second, Checks>) {
      spawn_branch(state, 1, check_each(second, &state->returned[0]));
    } else {
      spawn_branch(state, 1, std::move(second));
    }
    // Work that has ended (at once, or while this coroutine moved onto the strand) has decided
    // the race already.
    if (state->decided && !state->ended[1]) {
      state->signals[1].emit(asio::cancellation_type::terminal);
    }
  }
  auto wait_for_branches = [state, cancellation, cancelled_before](auto handler) {
    auto waiter_executor = asio::get_associated_executor(handler, state->executor);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // (Erased first: the erased handler takes the slot over, and is then replaced in it.)
    asio::any_completion_handler<void()> erased(std::move(handler));
    if (slot.is_connected()) {
      // A cancellation from outside reaches the branches on the race's executor.
      slot.assign([state](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::dispatch(state->executor, [state, type] { state->cancel_running(type); });
      });
    }
    // One that came while the race moved onto its strand is passed on now.
    const auto type = cancellation.cancelled();
    if (type != cancelled_before) {
      asio::dispatch(state->executor, [state, type] { state->cancel_running(type); });
    }
    // Last: this may resume the racing coroutine at once, which then ends this initiation's
    // captures with its frame.
    auto shared = state;
    asio::dispatch(shared->executor,
                   [shared, waiter_executor, slot, erased = std::move(erased)]() mutable {
                     shared->waiter.emplace(std::move(erased));
                     shared->waiter_executor = std::move(waiter_executor);
                     shared->waiter_slot = slot;
                     // Only a race that waits is listed: one whose branches have ended is woken
                     // at once and takes no lock.
                     if (shared->all_ended()) {
                       shared->wake();
                     } else {
                       shared->races->enter(shared.get());
                     }
                   });
  };
  // Work that ended inside its own start, with no watcher started (or one that ended as well),
  // leaves nothing to wait for.
  if (!state->over.load(std::memory_order_acquire)) {
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        wait_for_branches, asio::use_awaitable);
    co_await std::move(waiting);
  }
  if (throws) co_await asio::this_coro::throw_if_cancelled(true);
  if (!one_thread) races.give_back(executor, state->executor);
  const Branch& w = state->results[0];
  const Branch& t = state->results[1];
  const std::exception_ptr& e1 = state->failures[0];
  const std::exception_ptr& e2 = state->failures[1];
  if (e1) std::rethrow_exception(e1);
  if (w.finished) co_return true;  // finished, even if the timer fired too
  if (w.error && !is_cancellation(w.error)) std::rethrow_exception(w.error);
  if (t.finished) co_return false;  // the timer fired first
  // Both were cancelled from outside: pass the cancellation on.
  if (!w.error && !t.error && !e2)
    throw boost::system::system_error(asio::error::operation_aborted);
  std::rethrow_exception(w.error ? w.error : (t.error ? t.error : e2));
}

}  // namespace

void mark_one_thread(asio::execution_context& context) {
  asio::use_service<Races>(context).one_thread.store(true, std::memory_order_relaxed);
}

Future<bool> run_with_timeout(Future<void> work, Future<void> timer) {
  return race(std::move(work), std::move(timer));
}

Future<bool> run_with_timeout(Future<void> work, Future<bool> watcher) {
  return race(std::move(work), std::move(watcher));
}

Future<bool> run_with_ticks(Future<void> work, std::chrono::nanoseconds period, Ticker& ticker) {
  return race(std::move(work), Checks{&ticker, std::nullopt, period});
}

Future<bool> run_with_ticks(Future<void> work, std::chrono::steady_clock::time_point first,
                            std::chrono::nanoseconds period, Ticker& ticker) {
  return race(std::move(work), Checks{&ticker, first, period});
}

}  // namespace async

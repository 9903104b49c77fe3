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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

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

namespace async::internal {
struct EntryFrameAccess;
}  // namespace async::internal

namespace boost::asio::detail {

// A race that awaits its work in place swaps the racing coroutine's cancellation state (and, on a
// loop run by several threads, its executor) for the work's time. Those live in the entry frame of
// the coroutine's thread of execution, private to Asio, which befriends every awaitable_thread;
// this one only reads and writes them. Checked against the release whose layout it was written
// for: a new release needs this reviewed.
static_assert(BOOST_VERSION == 108100,
              "the entry frame's members changed: review EntryFrameAccess");
template <>
class awaitable_thread<async::internal::EntryFrameAccess> {
 public:
  using Frame = awaitable_frame<awaitable_thread_entry_point, any_io_executor>;
  static cancellation_state& state(Frame* f) noexcept { return f->cancellation_state_; }
  // What a reset of the cancellation state attaches the new state to.
  static cancellation_slot& parent_slot(Frame* f) noexcept { return f->parent_cancellation_slot_; }
  static bool& throws(Frame* f) noexcept { return f->throw_if_cancelled_; }
  // Where every completion the coroutine awaits is handed back to it.
  static any_io_executor& executor(Frame* f) noexcept { return f->u_.executor_; }
};

}  // namespace boost::asio::detail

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

struct TickCell;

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

  // The checks of the ticker races waiting on this context share one timer, armed for the
  // earliest of their times: a check due later than the time armed costs no change of the
  // system's timer, and a check whose race ends first only leaves the list. Each check runs on
  // its own race's executor once its time has come. False (each race arming a timer of its own)
  // on a context that is not an io_context (learnt from the executor of a race on it).
  bool shares_checks(const asio::any_io_executor& executor) {
    if (io_.load(std::memory_order_acquire) != nullptr) return true;
    asio::io_context* io = nullptr;
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
      io = &plain->context();
    } else if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      io = &s->get_inner_executor().context();
    }
    if (io == nullptr || static_cast<asio::execution_context*>(io) != &context()) return false;
    io_.store(io, std::memory_order_release);
    return true;
  }
  void add_check(const std::shared_ptr<TickCell>& cell, std::chrono::steady_clock::time_point at);
  void remove_check(TickCell& cell);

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

  void on_checks_due(const boost::system::error_code& ec);
  void arm_checks(std::chrono::steady_clock::time_point at);
  void shutdown_checks();

  std::atomic<asio::io_context*> io_{nullptr};
  std::mutex checks_mutex_;
  std::vector<std::shared_ptr<TickCell>> checks_;  // each knows its index
  std::optional<asio::steady_timer> check_timer_;
  // Work counted on the context while a check is listed, and only then: the timer's own wait is
  // not counted (a loop whose races have all ended may return from run() at once, as it did when
  // each race's timer was cancelled with it).
  using CountedWork = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                            asio::execution::outstanding_work.tracked));
  std::optional<CountedWork> listed_work_;
  std::chrono::steady_clock::time_point armed_ = std::chrono::steady_clock::time_point::max();
  bool checks_shut_ = false;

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
  shutdown_checks();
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

// `second` is the timer: a plain one (Future<void>) or a watcher (Future<bool>).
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
    spawn_branch(state, 1, std::move(second));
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

// ---- The ticker race, with the work awaited in place ----
//
// The work runs in the racing coroutine itself, under a cancellation signal the race owns: no
// spawned branch, race state or waiter. Its checks run from a steady_timer's completions on the
// executor the work runs on, so a check never runs while the work does, and a check that stops
// the work emits into that signal there. On a loop marked one-thread that is the loop itself. On
// any other loop it is a strand: the coroutine's own when it runs on one already, else a strand
// the coroutine's thread of execution takes as its executor for the work's time (every
// completion of the work then passes it, as it would pass the strand of a spawned branch).

using EntryAccess = asio::detail::awaitable_thread<internal::EntryFrameAccess>;
using EntryFrame = EntryAccess::Frame;

struct InPlace;

// What may outlive the racing frame: the race's place in its context's list of checks (or its
// own timer, whose cancelled completion can run after the race has returned), and the way in for
// a check or a cancellation from outside that arrives off the race's executor. Touched only on
// the race's executor, but for `at` and `index`, which the context's list keeps under its mutex.
struct TickCell {
  InPlace* race = nullptr;         // null once the race is over
  asio::any_io_executor executor;  // the race's
  Races* races = nullptr;          // the shared timer's, or none: a timer of its own
  std::optional<asio::steady_timer> timer;
  bool waiting = false;  // a check is due (listed, or the own timer waits)
  std::chrono::steady_clock::time_point at{};
  std::size_t index = kUnlisted;
  static constexpr std::size_t kUnlisted = static_cast<std::size_t>(-1);
};

// One race; lives in the racing coroutine's frame.
struct InPlace {
  InPlace(Ticker& t, std::chrono::nanoseconds p,
          std::optional<std::chrono::steady_clock::time_point> f)
      : ticker(&t), period(p), first(f) {}
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;
  // Only when the coroutine is destroyed while the work waits (its loop shut down).
  ~InPlace() {
    if (cell) {
      cell->race = nullptr;
      if (cell->races != nullptr) cell->races->remove_check(*cell);
    }
    if (forwarding.is_connected()) forwarding.clear();
  }

  Ticker* ticker;
  std::chrono::nanoseconds period;
  std::optional<std::chrono::steady_clock::time_point> first;  // else a period after the first wait
  asio::any_io_executor executor;                              // where the work and the checks run
  Races* races = nullptr;                                      // the context's
  bool swaps_executor = false;                                 // a strand taken for the work's time
  asio::cancellation_type cancelled_before = asio::cancellation_type::none;
  // The work's cancellation, as a spawned branch would have it.
  asio::cancellation_signal signal;
  // The coroutine's own, put back when the work ends.
  EntryFrame* entry = nullptr;
  asio::cancellation_state outer_state;
  asio::cancellation_slot outer_parent;
  bool outer_throws = true;
  asio::any_io_executor outer_executor;
  asio::cancellation_slot forwarding;  // the outer slot while it passes cancellations on
  std::shared_ptr<TickCell> cell;
  bool* ended_at_start = nullptr;  // set while the work runs up to its first wait
  bool checking = true;            // checks still run
  bool stopped = false;            // a check stopped the work
  std::exception_ptr tick_failure;
};

// True when the calling thread is inside `executor` (so nothing else of it runs now).
bool inside(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    return plain->running_in_this_thread();
  }
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->running_in_this_thread();
  }
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
    return s->running_in_this_thread();
  }
  return false;
}

// Stops the checks and the work: the work unwinds at its next step. Nothing may touch the race
// after the emission (the work's operations complete through their executors, never inside it).
void stop_work(InPlace& r) {
  r.checking = false;
  r.signal.emit(asio::cancellation_type::terminal);
}

void stop_checks(InPlace& r) {
  r.checking = false;
  if (!r.cell || !r.cell->waiting) return;
  r.cell->waiting = false;
  if (r.cell->races != nullptr) {
    r.cell->races->remove_check(*r.cell);
  } else {
    r.cell->timer->cancel();
  }
}

// A cancellation from outside, on the race's executor: as for a spawned branch, a terminal one
// stops the checks, and the work's state lets only a terminal one through.
void pass_on(InPlace& r, asio::cancellation_type type) {
  if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) stop_checks(r);
  r.signal.emit(type);
}

struct Forward {
  InPlace* race;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (inside(race->executor)) {
      pass_on(*race, type);
      return;
    }
    asio::dispatch(race->executor, [cell = race->cell, type] {
      if (cell->race != nullptr) pass_on(*cell->race, type);
    });
  }
};

void wait_tick(const std::shared_ptr<TickCell>& cell);

void on_tick(const std::shared_ptr<TickCell>& cell, const boost::system::error_code& ec) {
  InPlace* r = cell->race;
  if (r == nullptr || !r->checking || !cell->waiting) return;  // over, or stopped
  cell->waiting = false;
  if (ec) {
    r->tick_failure = std::make_exception_ptr(boost::system::system_error(ec));
    stop_work(*r);
  } else if (r->ticker->tick()) {
    r->stopped = true;
    stop_work(*r);
  } else {
    wait_tick(cell);
  }
}

void wait_tick(const std::shared_ptr<TickCell>& cell) {
  InPlace& r = *cell->race;
  std::chrono::steady_clock::time_point at;
  if (r.first) {
    at = *r.first;
    r.first.reset();
  } else {
    at = tick_deadline(r.period);
  }
  cell->waiting = true;
  if (cell->races != nullptr) {
    cell->races->add_check(cell, at);
    return;
  }
  cell->timer->expires_at(at);
  cell->timer->async_wait([cell](const boost::system::error_code& ec) { on_tick(cell, ec); });
}

void Races::arm_checks(std::chrono::steady_clock::time_point at) {
  armed_ = at;
  auto executor = io_.load(std::memory_order_acquire)->get_executor();
  if (!check_timer_) check_timer_.emplace(executor);
  // (A wait still pending is cancelled: its completion finds operation_aborted and does nothing.)
  check_timer_->expires_at(at);
  check_timer_->async_wait([this](const boost::system::error_code& ec) { on_checks_due(ec); });
  // The wait counts as work until its completion has run; that completion takes the count back
  // first thing, so only `listed_work_` keeps the loop running.
  executor.on_work_finished();
}

void Races::add_check(const std::shared_ptr<TickCell>& cell,
                      std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(checks_mutex_);
  if (checks_shut_) return;  // nothing runs on the context any more
  cell->at = at;
  cell->index = checks_.size();
  checks_.push_back(cell);
  if (!listed_work_) {
    listed_work_.emplace(asio::prefer(io_.load(std::memory_order_acquire)->get_executor(),
                                      asio::execution::outstanding_work.tracked));
  }
  if (at < armed_) arm_checks(at);
}

void Races::remove_check(TickCell& cell) {
  std::lock_guard lock(checks_mutex_);
  const std::size_t i = cell.index;
  if (i == TickCell::kUnlisted) return;
  cell.index = TickCell::kUnlisted;
  if (i + 1 != checks_.size()) {
    checks_[i] = std::move(checks_.back());
    checks_[i]->index = i;
  }
  checks_.pop_back();
  if (checks_.empty()) listed_work_.reset();
}

void Races::on_checks_due(const boost::system::error_code& ec) {
  io_.load(std::memory_order_acquire)->get_executor().on_work_started();  // see arm_checks
  if (ec) return;  // re-armed for an earlier time
  std::vector<std::shared_ptr<TickCell>> due;
  {
    std::lock_guard lock(checks_mutex_);
    armed_ = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (std::size_t i = 0; i < checks_.size();) {
      if (checks_[i]->at > now) {
        next = std::min(next, checks_[i]->at);
        ++i;
        continue;
      }
      checks_[i]->index = TickCell::kUnlisted;
      due.push_back(std::move(checks_[i]));
      if (i + 1 != checks_.size()) {
        checks_[i] = std::move(checks_.back());
        checks_[i]->index = i;
      }
      checks_.pop_back();
    }
    if (next != std::chrono::steady_clock::time_point::max()) arm_checks(next);
    // (A check due now is listed again from its race's executor: until then its dispatch, or
    // this handler running it inline, counts as work.)
    if (checks_.empty()) listed_work_.reset();
  }
  for (auto& cell : due) {
    auto executor = cell->executor;
    asio::dispatch(executor, [cell = std::move(cell)] { on_tick(cell, {}); });
  }
}

void Races::shutdown_checks() {
  std::vector<std::shared_ptr<TickCell>> listed;
  {
    std::lock_guard lock(checks_mutex_);
    checks_shut_ = true;
    for (auto& cell : checks_) cell->index = TickCell::kUnlisted;
    listed.swap(checks_);
    listed_work_.reset();
  }
  // (Outside the lock: a cell may be the last thing keeping its race's references.)
  listed.clear();
  check_timer_.reset();
}

void make_cell(InPlace& r) {
  r.cell = std::make_shared<TickCell>();
  r.cell->race = &r;
  r.cell->executor = r.executor;
  if (r.races->shares_checks(r.executor)) r.cell->races = r.races;
}

// On the race's executor, with the racing coroutine suspended in `handler`: puts the work's
// cancellation in place, resumes the coroutine, which runs the work up to its first wait (or to
// its end), and then, unless the work has ended, starts the checks.
template <class Handler>
void start_in_place(InPlace& r, Handler handler) {
  EntryFrame* e = r.entry;
  r.outer_state = EntryAccess::state(e);
  r.outer_parent = EntryAccess::parent_slot(e);
  r.outer_throws = EntryAccess::throws(e);
  EntryAccess::parent_slot(e) = r.signal.slot();
  EntryAccess::state(e) = asio::cancellation_state(r.signal.slot());
  EntryAccess::throws(e) = true;
  if (auto outer = r.outer_state.slot(); outer.is_connected()) {
    make_cell(r);
    outer.assign(Forward{&r});
    r.forwarding = outer;
  }
  // One that came while the race moved onto its strand is passed on now.
  if (const auto type = r.outer_state.cancelled(); type != r.cancelled_before) pass_on(r, type);
  bool ended = false;
  r.ended_at_start = &ended;
  std::move(handler)();
  if (ended) return;  // the race may be gone already
  r.ended_at_start = nullptr;
  if (!r.checking) return;
  if (!r.cell) make_cell(r);
  if (r.cell->races == nullptr) r.cell->timer.emplace(r.executor);
  wait_tick(r.cell);
}

// The work has ended (on the race's executor): stops the checks and puts the coroutine's own
// cancellation and executor back.
void end_in_place(InPlace& r) {
  if (r.ended_at_start != nullptr) *r.ended_at_start = true;
  stop_checks(r);
  if (r.cell) {
    r.cell->race = nullptr;
    r.cell.reset();
  }
  if (r.forwarding.is_connected()) {
    r.forwarding.clear();
    r.forwarding = {};
  }
  EntryFrame* e = r.entry;
  EntryAccess::state(e) = r.outer_state;
  EntryAccess::parent_slot(e) = r.outer_parent;
  EntryAccess::throws(e) = r.outer_throws;
  if (r.swaps_executor) EntryAccess::executor(e) = r.outer_executor;
}

Future<bool> race_in_place(Future<void> work, Ticker& ticker, std::chrono::nanoseconds period,
                           std::optional<std::chrono::steady_clock::time_point> first) {
  auto executor = co_await asio::this_coro::executor;
  auto cancellation = co_await asio::this_coro::cancellation_state;
  InPlace r(ticker, period, first);
  r.cancelled_before = cancellation.cancelled();
  // Cancelled work starts no race, as any await of it would throw.
  if (r.cancelled_before != asio::cancellation_type::none &&
      co_await asio::this_coro::throw_if_cancelled()) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  r.races = &races_of(executor);
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      r.races->one_thread.load(std::memory_order_relaxed)) {
    // A strand (the coroutine runs on it, and inside it now), or a loop run by one thread.
    r.executor = executor;
  } else {
    r.executor = r.races->take_strand(executor);
    r.swaps_executor = true;
    r.outer_executor = executor;
  }
  auto enter = [&r](auto handler) {
    r.entry = handler.entry_point();
    if (!r.swaps_executor) {
      start_in_place(r, std::move(handler));
      return;
    }
    // From here every completion the coroutine awaits passes the strand, which the work's start
    // runs inside of as well.
    EntryAccess::executor(r.entry) = r.executor;
    asio::dispatch(r.executor, [&r, handler = std::move(handler)]() mutable {
      start_in_place(r, std::move(handler));
    });
  };
  auto entering =
      asio::async_initiate<const asio::use_awaitable_t<>&, void()>(enter, asio::use_awaitable);
  co_await std::move(entering);
  // Now under the race's own cancellation (and on its strand, if it takes one).
  bool finished = false;
  std::exception_ptr failure;
  try {
    co_await std::move(work);
    finished = true;
  } catch (...) {
    failure = std::current_exception();
  }
  end_in_place(r);
  if (r.swaps_executor) r.races->give_back(executor, r.executor);
  if (finished) co_return true;  // finished, even if a check fired too
  if (!is_cancellation(failure)) std::rethrow_exception(failure);
  if (r.stopped) co_return false;  // a check stopped it
  if (r.tick_failure) std::rethrow_exception(r.tick_failure);
  std::rethrow_exception(failure);  // cancelled from outside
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
  return race_in_place(std::move(work), ticker, period, std::nullopt);
}

Future<bool> run_with_ticks(Future<void> work, std::chrono::steady_clock::time_point first,
                            std::chrono::nanoseconds period, Ticker& ticker) {
  return race_in_place(std::move(work), ticker, period, first);
}

}  // namespace async

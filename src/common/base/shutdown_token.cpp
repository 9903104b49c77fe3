/*
 * Implements the shared cancellation signal: every token copy and subscription holds the same
 * State, whose mutex guards the callback map. cancel() drains that map one callback at a time, and
 * reset() waits out a callback that is mid-run. Once reset returns, the callback has either
 * finished or will never start.
 */
#include "common/base/shutdown_token.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace keystead {

struct ShutdownToken::Subscription::State {
  std::mutex mu;
  std::condition_variable idle;
  std::atomic<bool> cancelled{false};
  // Ids start at 1, so 0 can mean no subscription and no running callback.
  std::uint64_t next_id = 1;
  // The map is ordered by id, so cancel runs callbacks in registration order.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback being run by cancel() and the thread running it, so that reset() can wait
  // for it (unless reset is called from inside that very callback).
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
};

ShutdownToken::Subscription::Subscription(std::shared_ptr<State> state, std::uint64_t id) noexcept
    : state_(std::move(state)), id_(id) {}

ShutdownToken::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // The moved-from subscription is left empty, so its destructor unregisters nothing.
  other.id_ = 0;
}

ShutdownToken::Subscription& ShutdownToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

ShutdownToken::Subscription::~Subscription() { reset(); }

void ShutdownToken::Subscription::reset() noexcept {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->callbacks.erase(id_);
    // Erasing first stops cancel from picking this callback up later; the wait then covers the
    // case where cancel has already extracted it and is running it on another thread.
    state_->idle.wait(lock, [&] {
      return state_->running_id != id_ || state_->running_thread == std::this_thread::get_id();
    });
  }
  state_.reset();
  id_ = 0;
}

ShutdownToken::ShutdownToken() : state_(std::make_shared<Subscription::State>()) {}

bool ShutdownToken::cancel() const {
  std::unique_lock lock(state_->mu);
  // Because exchange runs under the lock, only the first caller sees false and runs the callbacks.
  if (state_->cancelled.exchange(true)) return false;
  // Callbacks run one by one without the lock, so they may subscribe or unsubscribe.
  while (!state_->callbacks.empty()) {
    auto node = state_->callbacks.extract(state_->callbacks.begin());
    state_->running_id = node.key();
    state_->running_thread = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    state_->running_id = 0;
    state_->running_thread = {};
    state_->idle.notify_all();
  }
  return true;
}

bool ShutdownToken::is_cancelled() const noexcept { return state_->cancelled.load(); }

ShutdownToken::Subscription ShutdownToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Subscription(state_, id);
    }
  }
  // The signal is already cancelled, so the callback runs at once, outside the lock, and may
  // itself use the token.
  callback();
  return Subscription();
}

}  // namespace keystead

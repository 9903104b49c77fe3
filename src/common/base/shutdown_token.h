#pragma once

// The one cancellation signal of a capability run. Copies are handles to the same signal;
// it is cancelled once (later cancels do nothing) and every task of the run watches it, either
// by polling is_cancelled(), by registering a callback, or by awaiting it
// (common/base/shutdown_wait.h).

#include <cstdint>
#include <functional>
#include <memory>

namespace keystead {

class ShutdownToken {
 public:
  // A registered callback; destroying it (or calling reset) unregisters the callback. Once
  // reset returns, the callback is not running and will not run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset() noexcept;

   private:
    friend class ShutdownToken;
    struct State;
    Subscription(std::shared_ptr<State> state, std::uint64_t id) noexcept;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A new, not cancelled signal.
  ShutdownToken();

  // Cancels the signal. The first call runs every registered callback on the calling thread
  // and returns true; later calls return false.
  bool cancel() const;
  [[nodiscard]] bool is_cancelled() const noexcept;

  // Runs `callback` once when the signal is cancelled: at once (on this thread) when it already
  // is, else on the thread that cancels. Callbacks must not block.
  [[nodiscard]] Subscription on_cancel(std::function<void()> callback) const;

  // True when both handles refer to the same signal.
  friend bool operator==(const ShutdownToken& a, const ShutdownToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<Subscription::State> state_;
};

}  // namespace keystead

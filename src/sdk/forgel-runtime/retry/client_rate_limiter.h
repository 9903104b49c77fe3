// The adaptive mode's client-side send-rate control: a token bucket of floating-point capacity
// whose fill rate follows a cubic growth curve and is cut back at every throttle. Times are
// seconds since the UNIX epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"

namespace forgel {

enum class RateLimiterRequestKind : std::uint8_t { Retry, ThrottledRetry, InitialRequest };
// 5.0, 10.0 and 1.0.
double request_cost(RateLimiterRequestKind kind);

class ClientRateLimiter {
 public:
  struct Inner {
    double fill_rate = 0.0;
    double max_capacity = 1.7976931348623157e308;
    double current_capacity = 0.0;
    std::optional<double> last_timestamp;
    bool enabled = false;
    double measured_tx_rate = 0.5;
    double last_tx_rate_bucket = 0.0;
    std::uint64_t request_count = 0;
    double last_max_rate = 0.0;
    double time_of_last_throttle = 0.0;
  };

  explicit ClientRateLimiter(double start_time_secs);

  // The delay to wait before sending, or none to send at once.
  std::optional<Duration> acquire(double now_secs, RateLimiterRequestKind kind) const;
  // Feeds one attempt's outcome into the rate computation.
  void update(double now_secs, bool throttled) const;

  Inner state() const;
  // For tests of the arithmetic.
  void set_state_for_test(const Inner& inner) const;
  bool same_as(const ClientRateLimiter& o) const { return inner_ == o.inner_; }

 private:
  struct Shared {
    std::mutex mutex;
    Inner inner;
  };
  static void refill(Inner& it, double now_secs);
  std::shared_ptr<Shared> inner_;
  friend void debug_fmt(DebugFormatter& f, const ClientRateLimiter& l);
};
void debug_fmt(DebugFormatter& f, const ClientRateLimiter::Inner& it);

void debug_fmt(DebugFormatter& f, const ClientRateLimiter& l);

}  // namespace forgel

#include "sdk/forgel-runtime-api/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace forgel::log {

namespace {

std::shared_mutex& sink_mutex() {
  static std::shared_mutex m;
  return m;
}
Sink& sink_slot() {
  static Sink s;
  return s;
}
// The least severe level that reaches the sink; below Error, nothing is enabled until a sink is
// installed.
std::atomic<int> g_min_level{static_cast<int>(Level::Error) - 1};

}  // namespace

Sink set_sink(Sink sink, Level min_level) {
  std::unique_lock lock(sink_mutex());
  Sink previous = std::exchange(sink_slot(), std::move(sink));
  g_min_level.store(sink_slot() ? static_cast<int>(min_level) : static_cast<int>(Level::Error) - 1,
                    std::memory_order_relaxed);
  return previous;
}

bool enabled(Level level) {
  return static_cast<int>(level) <= g_min_level.load(std::memory_order_relaxed);
}

void emit(Record record) {
  std::shared_lock lock(sink_mutex());
  if (sink_slot()) sink_slot()(record);
}

}  // namespace forgel::log

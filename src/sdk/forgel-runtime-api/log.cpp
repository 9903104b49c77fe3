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
  if (!record.spans) record.spans = current_spans();
  std::shared_lock lock(sink_mutex());
  if (sink_slot()) sink_slot()(record);
}

namespace internal {

// Set by the executor of a task that runs inside spans, for as long as one of its steps runs on
// this thread.
thread_local SpanChain t_current_spans;

SpanChain exchange_current_spans(SpanChain spans) {
  return std::exchange(t_current_spans, std::move(spans));
}

}  // namespace internal

const SpanChain& current_spans() { return internal::t_current_spans; }

std::string span_prefix(const SpanChain& spans) {
  if (!spans) return {};
  std::vector<const SpanNode*> chain;
  for (const SpanNode* s = spans.get(); s != nullptr; s = s->parent.get()) chain.push_back(s);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += (*it)->name;
    if (!(*it)->fields.empty()) {
      out += '{';
      bool first = true;
      for (const auto& [name, value] : (*it)->fields) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += '=';
        out += value;
      }
      out += '}';
    }
    out += ':';
  }
  out += ' ';
  return out;
}

}  // namespace forgel::log

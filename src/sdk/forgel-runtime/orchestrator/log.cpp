#include "sdk/forgel-runtime/orchestrator/log.h"

#include <atomic>

namespace forgel::orchestrator::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

Sink* set_sink(Sink* sink) noexcept { return g_sink.exchange(sink); }

bool enabled(Level level, std::string_view target) noexcept {
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields, const SpanStack* spans) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr || !s->enabled(level, target)) return;
  static const std::vector<std::string> kNoSpans;
  Record r{level, target, message, &fields, spans ? &spans->names() : &kNoSpans};
  s->write(r);
}

SpanGuard::SpanGuard(SpanStack* stack, std::string_view target, std::string span) : stack_(stack) {
  if (stack_ != nullptr && enabled(Level::Debug, target)) {
    stack_->push(std::move(span));
    pushed_ = true;
  }
}

SpanGuard::~SpanGuard() {
  if (pushed_) stack_->pop();
}

}  // namespace forgel::orchestrator::log

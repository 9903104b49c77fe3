#include "sdk/forgel-runtime/orchestrator/log.h"

namespace forgel::orchestrator::log {

std::string SpanStack::joined() const {
  std::string out;
  for (const auto& n : names_) {
    if (!out.empty()) out += ':';
    out += n;
  }
  return out;
}

SpanGuard::SpanGuard(SpanStack* stack, std::string_view name, std::optional<std::uint32_t> attempt)
    : stack_(stack) {
  if (stack_ != nullptr && enabled(Level::Debug)) {
    std::string span(name);
    if (attempt) span += "{attempt=" + std::to_string(*attempt) + "}";
    stack_->push(std::move(span));
    pushed_ = true;
  }
}

SpanGuard::~SpanGuard() {
  if (pushed_) stack_->pop();
}

void write(Level level, std::string_view target, std::string_view message, Fields fields,
           const SpanStack* spans) {
  if (!enabled(level)) return;
  if (spans != nullptr && !spans->names().empty()) fields.emplace_back("spans", spans->joined());
  forgel::log::emit(forgel::log::Record{level, target, std::string(message), std::move(fields)});
}

}  // namespace forgel::orchestrator::log

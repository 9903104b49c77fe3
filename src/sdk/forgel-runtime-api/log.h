// The SDK's structured log records: a level, a target (the emitting module), a fixed message and
// named fields. The SDK only emits; the application installs the sink that writes them (tests
// install a recording sink). Without a sink nothing is formatted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_level.h"

namespace forgel::log {

// The program's one level order, most severe first.
using Level = base::LogLevel;

// One entered span: its level, target, name and fields, and the span it was entered in. A chain
// of spans is immutable once made and shared by every task that runs inside it.
struct SpanNode {
  Level level;
  std::string_view target;
  std::string name;
  std::vector<std::pair<std::string_view, std::string>> fields;
  std::shared_ptr<const SpanNode> parent;
};
using SpanChain = std::shared_ptr<const SpanNode>;

struct Record {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<std::pair<std::string_view, std::string>> fields;
  // The spans the record was written in, innermost first (empty outside every span).
  SpanChain spans = nullptr;
};

// The spans of the task running on this thread (see log_span.h); empty outside every span.
const SpanChain& current_spans();

// The spans of a record, outermost first: "name{field=value field=value}:name: ", or "" when the
// record was written outside every span.
std::string span_prefix(const SpanChain& spans);

using Sink = std::function<void(const Record&)>;

// Installs the sink and the least severe level it wants; returns the previous sink.
Sink set_sink(Sink sink, Level min_level = Level::Trace);
// True when a record of this level would reach a sink.
bool enabled(Level level);
void emit(Record record);

inline void emit(Level level, std::string_view target, std::string message,
                 std::vector<std::pair<std::string_view, std::string>> fields = {}) {
  if (!enabled(level)) return;
  emit(Record{level, target, std::move(message), std::move(fields)});
}

}  // namespace forgel::log

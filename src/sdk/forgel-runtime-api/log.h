// The SDK's structured log records: a level, a target (the emitting module), a fixed message and
// named fields. The SDK only emits; the application installs the sink that writes them (tests
// install a recording sink). Without a sink nothing is formatted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_level.h"

namespace forgel::log {

// The program's one level order, most severe first.
using Level = base::LogLevel;

struct Record {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<std::pair<std::string_view, std::string>> fields;
};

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

/*
 * Emits a driver log record, returning before the message is copied when its level is disabled.
 */
#include "sdk/forgel-runtime/orchestrator/log.h"

namespace forgel::orchestrator::log {

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level)) return;
  forgel::log::emit(forgel::log::Record{level, target, std::string(message), std::move(fields)});
}

}  // namespace forgel::orchestrator::log

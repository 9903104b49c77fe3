/*
 * Sends the SDK's log records to the program's logger for as long as an `SdkLogForwarding` lives.
 * It swaps in its own sink and restores the replaced one on destruction. Without a level it
 * installs an empty sink. Each record passes the logger's own `enabled` check and becomes one
 * line.
 */
#include "agent/sdk_log.h"

#include "common/logging/log.h"

namespace keystead::agent {

std::string sdk_record_text(const forgel::log::Record& record) {
  // The spans the record was written in lead, outermost first: "span{field=value}: message".
  std::string out = forgel::log::span_prefix(record.spans) + record.message;
  // Each field follows as " name=value", in record order.
  for (const auto& [name, value] : record.fields) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

SdkLogForwarding::SdkLogForwarding(std::optional<base::LogLevel> most_verbose) {
  if (!most_verbose) {
    previous_ = forgel::log::set_sink(nullptr);
    return;
  }
  previous_ = forgel::log::set_sink(
      [](const forgel::log::Record& record) {
        if (!logging::enabled(record.level, record.target)) return;
        logging::write(record.level, record.target, sdk_record_text(record));
      },
      *most_verbose);
}

SdkLogForwarding::~SdkLogForwarding() { forgel::log::set_sink(std::move(previous_)); }

}  // namespace keystead::agent

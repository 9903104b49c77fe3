#pragma once

// The SDK only emits its log records; the program forwards them into its own logging so that
// they reach the same appenders and filters, under the SDK's own targets.

#include <optional>
#include <string>

#include "base/log_level.h"
#include "sdk/forgel-runtime-api/log.h"

namespace keystead::agent {

// The text a record is written as: the message, then ` name=value` for each field.
[[nodiscard]] std::string sdk_record_text(const forgel::log::Record& record);

// While alive, SDK records at least as severe as `most_verbose` go to the program's logging;
// without a level nothing is forwarded. The destructor puts the previous sink back.
class SdkLogForwarding {
 public:
  explicit SdkLogForwarding(std::optional<base::LogLevel> most_verbose);
  ~SdkLogForwarding();
  SdkLogForwarding(const SdkLogForwarding&) = delete;
  SdkLogForwarding& operator=(const SdkLogForwarding&) = delete;

 private:
  forgel::log::Sink previous_;
};

}  // namespace keystead::agent

#pragma once

// Test helper: installs an SDK log sink for a scope and puts the previous one back on
// destruction, also when an assertion ends the test early.

#include <utility>

#include "sdk/forgel-runtime-api/log.h"

namespace keystead::test_support {

class ScopedSdkLogSink {
 public:
  explicit ScopedSdkLogSink(forgel::log::Sink sink,
                            forgel::log::Level most_verbose = forgel::log::Level::Trace)
      : previous_(forgel::log::set_sink(std::move(sink), most_verbose)) {}
  ~ScopedSdkLogSink() { forgel::log::set_sink(std::move(previous_)); }
  ScopedSdkLogSink(const ScopedSdkLogSink&) = delete;
  ScopedSdkLogSink& operator=(const ScopedSdkLogSink&) = delete;

 private:
  forgel::log::Sink previous_;
};

}  // namespace keystead::test_support

#pragma once

// The test connector: an HTTP client for the SDK's driver whose connector carries each request to
// a ScriptedHttpServer on 127.0.0.1 (one connection per request), for tests that run operations
// end to end before the real HTTP client exists.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime/orchestrator/params.h"

namespace keystead::test {

class LoopbackHttpClient final : public forgel::HttpClient {
 public:
  explicit LoopbackHttpClient(std::uint16_t port) : port_(port) {}
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("LoopbackHttpClient"); }
  forgel::SharedHttpConnector http_connector(
      const forgel::HttpConnectorSettings& settings,
      const forgel::RuntimeComponents& components) const override;

  // The settings of every connector asked for, in order.
  std::vector<forgel::HttpConnectorSettings> requested_settings() const;

 private:
  std::uint16_t port_;
  mutable std::mutex mu_;
  mutable std::vector<forgel::HttpConnectorSettings> settings_;
};

}  // namespace keystead::test

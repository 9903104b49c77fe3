// One telemetry call: credentials (reused until shortly before they expire), the signed POST of
// the CBOR request through the sender's connector, and the classification of the answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/telemetry/sender.h"
#include "sdk/credential-types/provider.h"
#include "sdk/forgel-runtime-api/components.h"

namespace keystead::telemetry {

inline constexpr std::string_view kSigningName = "workload-telemetry";
inline constexpr std::string_view kUserAgent = "nimbra-keystead/4.0.1";

// Signs the built request (method, URI, headers, body) for telemetry and converts it into the
// SDK's request; a failure gives the attempt's Rejected reason.
std::expected<forgel::Request, TelemetryError> sign_telemetry_request(
    const nimbra::Credentials& credentials, std::string_view region, std::string_view endpoint,
    forgel::Request request, const SharedBytes& body, std::chrono::system_clock::time_point now);

// Classifies an error answer (status not 2xx); `body` is the collected error body, if it was read.
AttemptOutcome classify_error_reply(std::uint16_t status, const forgel::Headers& headers,
                                    std::optional<std::span<const std::uint8_t>> body);

class HttpTelemetryCall final : public TelemetryCall {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  HttpTelemetryCall(std::string region, std::string endpoint, forgel::SharedHttpConnector connector,
                    nimbra::SharedCredentialsProvider credentials,
                    WallClock clock = &std::chrono::system_clock::now);

  async::Future<AttemptOutcome> attempt(SharedBytes body) const override;

 private:
  struct Cached {
    nimbra::Credentials credentials;
    std::chrono::system_clock::time_point reuse_until;
  };
  struct Cache {
    std::mutex mutex;
    std::optional<Cached> entry;
  };

  std::string region_;
  std::string endpoint_;
  forgel::SharedHttpConnector connector_;
  nimbra::SharedCredentialsProvider credentials_;
  WallClock clock_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

}  // namespace keystead::telemetry

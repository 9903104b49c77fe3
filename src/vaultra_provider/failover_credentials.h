#pragma once

// A credentials provider that asks a primary provider under a short time limit and, when the
// primary fails the way a regional outage does, a second provider bound to the failover region;
// after such a failure the failover side is asked first for 5 seconds.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/credential-types/provider.h"

namespace keystead::vaultra_agent {

inline constexpr std::chrono::seconds kPrimaryDownWindow{5};
inline constexpr std::chrono::seconds kFailoverAttemptLimit{5};

// Half the operation time-out, at most 5 seconds.
std::chrono::nanoseconds primary_timeout_for(std::uint64_t operation_timeout_ms);

// True when an error (or one of its sources) points at an outage of the primary region.
bool should_fail_over(const base::Error& error);

// "failover=true operation=... role_qrn=... primary_region=... primary_error=\"...\"
// failover_region=... result=..." at WARN.
void log_failover(std::string_view operation, std::string_view role,
                  std::string_view primary_region, const std::string& primary_error,
                  std::string_view failover_region,
                  const std::optional<std::string>& failover_error);

// The chain text of an error, with a provider time-out's duration in short notation.
std::string failover_error_text(const base::Error& error);

class FailoverCredentialsProvider final : public nimbra::CredentialsProvider {
 public:
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
  FailoverCredentialsProvider(
      nimbra::SharedCredentialsProvider primary, nimbra::SharedCredentialsProvider failover,
      std::string role_qrn, std::string primary_region, std::string failover_region,
      std::uint64_t operation_timeout_ms, std::string_view operation,
      MonotonicNow now = [] { return std::chrono::steady_clock::now(); });

  void fmt_debug(forgel::DebugFormatter& f) const override;
  base::Awaitable<nimbra::CredentialsResult> provide_credentials() const override;
  std::chrono::nanoseconds primary_timeout() const { return primary_timeout_; }

 private:
  // Takes references: await at once; do not spawn.
  base::Awaitable<nimbra::CredentialsResult> attempt(const nimbra::SharedCredentialsProvider& p,
                                                     std::chrono::nanoseconds limit) const;

  nimbra::SharedCredentialsProvider primary_;
  nimbra::SharedCredentialsProvider failover_;
  std::string role_qrn_;
  std::string primary_region_;
  std::string failover_region_;
  std::chrono::nanoseconds primary_timeout_;
  mutable std::mutex mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> primary_down_at_;
  std::string_view operation_;
  MonotonicNow now_;
};

}  // namespace keystead::vaultra_agent

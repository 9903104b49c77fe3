/*
 * Wraps a primary and a failover credentials provider for one role. Each primary load is limited
 * to half the operation time-out, at most 5 s. When a primary failure is judged worth another
 * region, the time is recorded in primary_down_at_ (guarded by mutex_) and the failover provider
 * is tried. While that mark is within kPrimaryDownWindow, loads try the failover first and fall
 * back to the primary; a primary success clears the mark. Every failover is logged in one
 * key=value line.
 */
#include "vaultra_provider/failover_credentials.h"

#include "async/coro.h"
#include "async/steady_sleep.h"
#include "async/timeout.h"
#include "common/logging/log.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/instances/operation_glue.h"
#include "sdk/forgel-runtime/orchestrator/operation_error.h"
#include "sdk/forgel-types/debug_lock.h"

namespace keystead::vaultra_agent {

namespace {

constexpr std::string_view kFailoverCredentialsTarget =
    "nimbra_vaultra_provider::failover_credentials_provider";

using forgel::orchestrator::OperationFailure;

// Whether a failed role exchange is worth another region. Nothing when it cannot tell and the
// next error on the chain decides: a failure of kind Other in AssumeRole, which is what a failed
// source-credentials load looks like. For a web-identity exchange such a failure ends the search.
std::optional<bool> decide(const OperationFailure& e) {
  // A failure of kind Other is left undecided only for AssumeRole; for AssumeRoleWithWebIdentity
  // it stops the search.
  const bool other_continues = e.operation_name() == "AssumeRole";
  switch (e.kind()) {
    case OperationFailure::Kind::ConstructionFailure:
      return false;
    case OperationFailure::Kind::TimeoutError:
      return true;
    case OperationFailure::Kind::DispatchFailure: {
      const forgel::ConnectorError& source = *e.connector_error();
      if (source.is_timeout() || source.is_io()) return true;
      if (source.is_other() && other_continues) return std::nullopt;
      return false;
    }
    case OperationFailure::Kind::ResponseError:
      return true;
    case OperationFailure::Kind::ServiceError:
      break;
  }
  // Only service errors reach this point. Example: status 503 fails over; a 400 fails over only
  // with code "ThrottlingException"; a missing status reads as 0 and is decided by the code alone.
  const auto status = e.answer_status().value_or(0);
  if (status >= 500 && status <= 599) return true;
  const forgel::ErrorMetadata* meta = e.service_metadata();
  return meta != nullptr && meta->code() && *meta->code() == "ThrottlingException";
}

std::string duration_text(std::chrono::nanoseconds d) {
  std::string out;
  base::DebugFormatter f(out);
  f.write_duration(d);
  return out;
}

}  // namespace

std::chrono::nanoseconds primary_timeout_for(std::uint64_t operation_timeout_ms) {
  // Half the time-out: milliseconds times 500 gives microseconds. Example: 3000 ms gives 1.5 s,
  // and 20000 ms gives 10 s, which the cap lowers to 5 s.
  const std::chrono::nanoseconds half = std::chrono::microseconds(operation_timeout_ms * 500);
  return std::min<std::chrono::nanoseconds>(half, std::chrono::seconds(5));
}

bool should_fail_over(const base::Error& error) {
  // Walks the error and its sources from the outside in; the first link that decides wins, and a
  // chain with no decision means no failover.
  for (const base::Error* link = &error; link != nullptr; link = link->source()) {
    // A provider's failed exchange is boxed as a stand-in with the same display and sources.
    const base::Error* inner = nimbra::config::shared_error_inner(*link);
    const base::Error* e = inner != nullptr ? inner : link;
    if (const auto* c = dynamic_cast<const nimbra::CredentialsError*>(e)) {
      // This is the error `attempt` builds when the primary runs past its limit, so a slow primary
      // always leads to the failover.
      if (c->kind() == nimbra::CredentialsError::Kind::ProviderTimedOut) return true;
      continue;
    }
    // The role exchanges decide; failures of other calls on the way are passed by.
    const auto* call = dynamic_cast<const OperationFailure*>(e);
    if (call != nullptr && (call->operation_name() == "AssumeRole" ||
                            call->operation_name() == "AssumeRoleWithWebIdentity")) {
      if (auto d = decide(*call)) return *d;
    }
  }
  return false;
}

std::string failover_error_text(const base::Error& error) {
  std::string out;
  bool first = true;
  // Each link's display text, joined with ": "; a provider time-out is written with its duration
  // instead of its own display.
  for (const base::Error* e = &error; e != nullptr; e = e->source()) {
    if (!first) out += ": ";
    first = false;
    const auto* c = dynamic_cast<const nimbra::CredentialsError*>(e);
    if (c && c->kind() == nimbra::CredentialsError::Kind::ProviderTimedOut && true) {
      out += "credentials provider timed out after " + duration_text(c->timeout_duration());
    } else {
      e->fmt_display(out);
    }
  }
  return out;
}

void log_failover(std::string_view operation, std::string_view role,
                  std::string_view primary_region, const std::string& primary_error,
                  std::string_view failover_region,
                  const std::optional<std::string>& failover_error) {
  // Example: no failover error gives result=ok; an error "x" gives result=error "x".
  const std::string result = failover_error ? "error \"" + *failover_error + "\"" : "ok";
  logging::warn(kFailoverCredentialsTarget,
                "failover=true operation={} role_qrn={} primary_region={} primary_error=\"{}\" "
                "failover_region={} result={}",
                operation, role, primary_region, primary_error, failover_region, result);
}

FailoverCredentialsProvider::FailoverCredentialsProvider(
    nimbra::SharedCredentialsProvider primary, nimbra::SharedCredentialsProvider failover,
    std::string role_qrn, std::string primary_region, std::string failover_region,
    std::uint64_t operation_timeout_ms, std::string_view operation, MonotonicNow now)
    : primary_(std::move(primary)),
      failover_(std::move(failover)),
      role_qrn_(std::move(role_qrn)),
      primary_region_(std::move(primary_region)),
      failover_region_(std::move(failover_region)),
      primary_timeout_(primary_timeout_for(operation_timeout_ms)),
      operation_(operation),
      now_(std::move(now)) {}

void FailoverCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  // The two providers print their own forms; the outage mark sits behind its lock, which is
  // only tried (a print never waits).
  forgel::DebugStruct(f, "FailoverCredentialsProvider")
      .field("primary",
             forgel::DebugWith{[&](forgel::DebugFormatter& g) { primary_->fmt_debug(g); }})
      .field("failover",
             forgel::DebugWith{[&](forgel::DebugFormatter& g) { failover_->fmt_debug(g); }})
      .field("role_qrn", role_qrn_)
      .field("primary_region", primary_region_)
      .field("failover_region", failover_region_)
      .field("primary_timeout", primary_timeout_)
      .field("primary_down_at",
             forgel::DebugLocked{mutex_, forgel::DebugWith{[&](forgel::DebugFormatter& g) {
                                   std::optional<forgel::MonotonicTimeDebug> down;
                                   if (primary_down_at_) {
                                     down = forgel::MonotonicTimeDebug{*primary_down_at_};
                                   }
                                   g.value(down);
                                 }}})
      .field("operation", operation_)
      .finish();
}

base::Awaitable<nimbra::CredentialsResult> FailoverCredentialsProvider::attempt(
    const nimbra::SharedCredentialsProvider& p, std::chrono::nanoseconds limit) const {
  // The provider and the timer race; when the timer wins, the result becomes a ProviderTimedOut
  // carrying `limit`, which should_fail_over reads as a reason to fail over.
  auto work = p.provide_credentials();
  auto timer = async::sleep_for(limit);
  auto r = co_await async::run_with_timeout(std::move(work), std::move(timer));
  if (!r) co_return std::unexpected(nimbra::CredentialsError::provider_timed_out(limit));
  co_return std::move(*r);
}

base::Awaitable<nimbra::CredentialsResult> FailoverCredentialsProvider::provide_credentials()
    const {
  std::optional<std::chrono::steady_clock::time_point> down;
  {
    // The mark is copied under the lock and the lock is released before any await, so the lock is
    // never held while a provider runs.
    std::lock_guard lock(mutex_);
    down = primary_down_at_;
  }
  const auto now = now_();
  // A mark later than `now` also counts as recent, so the primary is skipped then too.
  const bool skip_primary = down && (now < *down || now - *down < kPrimaryDownWindow);
  if (!skip_primary) {
    auto primary = co_await attempt(primary_, primary_timeout_);
    if (primary) co_return primary;
    // A failure not worth another region is returned as is, and the outage mark is left untouched.
    if (!should_fail_over(primary.error())) co_return primary;
    {
      // The mark is set before the failover attempt, so concurrent loads already start with the
      // failover.
      std::lock_guard lock(mutex_);
      primary_down_at_ = now_();
    }
    auto second = co_await attempt(failover_, kFailoverAttemptLimit);
    std::optional<std::string> failover_error;
    if (!second) failover_error = failover_error_text(second.error());
    log_failover(operation_, role_qrn_, primary_region_, failover_error_text(primary.error()),
                 failover_region_, failover_error);
    if (second) co_return second;
    // When both fail, the primary error is returned and the failover error appears only in the log
    // line.
    co_return primary;
  }
  // Inside the window the failover comes first; a success is logged with a fixed text in place of
  // a primary error, since the primary was not called.
  auto first = co_await attempt(failover_, kFailoverAttemptLimit);
  if (first) {
    log_failover(
        operation_, role_qrn_, primary_region_,
        "an error occurred while loading credentials: skipped, it looked down on a recent load",
        failover_region_, std::nullopt);
    co_return first;
  }
  // When the failover fails, the primary is tried again. Failing here does not renew the mark, so
  // the window still counts from the first outage.
  auto primary = co_await attempt(primary_, primary_timeout_);
  if (primary) {
    std::lock_guard lock(mutex_);
    primary_down_at_.reset();
    co_return primary;
  }
  log_failover(operation_, role_qrn_, primary_region_, failover_error_text(primary.error()),
               failover_region_, failover_error_text(first.error()));
  // Both providers failed: the log carries both errors, and the caller gets the primary's.
  co_return primary;
}

}  // namespace keystead::vaultra_agent

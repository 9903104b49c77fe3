/*
 * Turns retry reasons, actions and attempt decisions into display and debug text. It also runs the
 * retry classifiers in order to pick one action for an attempt. Display text reads like "retry
 * <kind> after <duration>". Debug text mirrors variant and field names such as
 * RetryIndicated(RetryableError { kind, retry_after }). Classification logs each decisive
 * classifier at trace level under the classifiers target.
 */
#include "sdk/forgel-runtime-api/retry.h"

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/log.h"

namespace forgel {

std::string to_string(const RetryReason& r) {
  std::string out(to_string(r.kind));
  if (r.retry_after) {
    out += " after ";
    // The delay is written in its debug form, and only when the reason carries one.
    out += debug_string(*r.retry_after);
  }
  return out;
}

// The reason's one variant has named fields: RetryableError { kind, retry_after }.
void debug_fmt(DebugFormatter& f, const RetryReason& r) {
  DebugStruct(f, "RetryableError")
      .field("kind", r.kind)
      .field("retry_after", r.retry_after)
      .finish();
}

std::string to_string(const RetryAction& a) {
  switch (a.kind()) {
    case RetryAction::Kind::NoActionIndicated:
      return "no action indicated";
    case RetryAction::Kind::RetryForbidden:
      return "retry forbidden";
    case RetryAction::Kind::RetryIndicated:
      return "retry " + to_string(*a.reason());
  }
  // Reached only for a kind outside the three listed, and then yields an empty string.
  return "";
}

void debug_fmt(DebugFormatter& f, const RetryAction& a) {
  switch (a.kind()) {
    case RetryAction::Kind::NoActionIndicated:
      f.write("NoActionIndicated");
      return;
    case RetryAction::Kind::RetryForbidden:
      f.write("RetryForbidden");
      return;
    case RetryAction::Kind::RetryIndicated: {
      // RetryIndicated(RetryableError { kind: .., retry_after: .. })
      DebugTuple(f, "RetryIndicated").field(*a.reason()).finish();
      return;
    }
  }
}

// The last action other than NoActionIndicated wins, and RetryForbidden stops the scan. For
// example, results [RetryIndicated, NoActionIndicated, RetryForbidden, RetryIndicated] give
// RetryForbidden, and the fourth classifier is never called. With no classifiers the result is
// NoActionIndicated.
RetryAction run_retry_classifiers(const std::vector<SharedRetryClassifier>& classifiers,
                                  const InterceptorContext& ctx) {
  constexpr std::string_view kRetryTarget = "nimbra_forgel_runtime::client::retries::classifiers";
  RetryAction result = RetryAction::no_action_indicated();
  for (const auto& c : classifiers) {
    RetryAction a = c->classify_retry(ctx);
    if (a.kind() == RetryAction::Kind::NoActionIndicated) continue;
    // Checked first so the message string is built only when trace records would reach a sink.
    if (log::enabled(log::Level::Trace)) {
      log::emit(log::Level::Trace, kRetryTarget,
                "Classifier '" + std::string(c->name()) +
                    "' set the result of classification to '" + to_string(a) + "'");
    }
    result = a;
    if (a.kind() == RetryAction::Kind::RetryForbidden) {
      // The two-argument emit checks the level itself, so this fixed message needs no guard.
      log::emit(log::Level::Trace, kRetryTarget,
                "retry classification ending early because a `RetryAction::RetryForbidden` was "
                "emitted");
      break;
    }
  }
  return result;
}

void debug_fmt(DebugFormatter& f, const AttemptDecision& d) {
  switch (d.kind()) {
    case AttemptDecision::Kind::Attempt:
      f.write("Attempt");
      return;
    case AttemptDecision::Kind::DoNotAttempt:
      f.write("DoNotAttempt");
      return;
    case AttemptDecision::Kind::AttemptAfterDelay:
      // Only the delayed variant carries a value: its delay is printed as the tuple's one field.
      DebugTuple(f, "AttemptAfterDelay").field(d.delay()).finish();
      return;
  }
}

void debug_fmt(DebugFormatter& f, const RequestAttempts& a) {
  // Prints the attempt count as the struct's only field.
  DebugStruct(f, "RequestAttempts").field("attempts", a.attempts).finish();
}

}  // namespace forgel

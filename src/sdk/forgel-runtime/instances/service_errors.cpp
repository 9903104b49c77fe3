/*
 * Renders the shared service error shapes as text and reads the service code that an error carries
 * directly. ExceptionRecord prints its display name and its message when there is one, and
 * UnhandledError prints a fixed phrase plus the metadata code. service_error_code tries four
 * concrete error types in turn to find metadata.
 */
#include "sdk/forgel-runtime/instances/service_errors.h"

#include "sdk/forgel-runtime/orchestrator/operation_error.h"

namespace forgel::instances {

void ExceptionRecord::fmt_display(std::string& out) const {
  out += display_;
  if (message_) {
    out += ": ";
    out += *message_;
  }
}

// The members' fields surround "message". A record with no members prints only message and meta.
void ExceptionRecord::fmt_debug(DebugFormatter& f) const {
  DebugStruct s(f, name_);
  if (members_) members_->fmt_before_message(s);
  s.field("message", message_);
  if (members_) members_->fmt_after_message(s);
  s.field("meta", meta_).finish();
}

void UnhandledError::fmt_display(std::string& out) const {
  out += "unhandled error";
  if (const auto& code = meta_.code()) {
    out += " (";
    out += *code;
    out += ")";
  }
}

void UnhandledError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "Unhandled").field("source", source_).field("meta", meta_).finish();
}

// The first matching cast wins. An operation failure can hand back null metadata, which gives
// nothing, just as metadata without a code does.
std::optional<std::string_view> service_error_code(const Error& e) {
  const ErrorMetadata* meta = nullptr;
  if (const auto* m = dynamic_cast<const ErrorMetadata*>(&e)) {
    meta = m;
  } else if (const auto* r = dynamic_cast<const ExceptionRecord*>(&e)) {
    meta = &r->meta();
  } else if (const auto* u = dynamic_cast<const UnhandledError*>(&e)) {
    meta = &u->meta();
  } else if (const auto* call = dynamic_cast<const orchestrator::OperationFailure*>(&e)) {
    meta = call->service_metadata();
  }
  if (meta == nullptr || !meta->code()) return std::nullopt;
  // The view points into metadata held inside `e`, so it is valid only while `e` lives.
  return std::string_view(*meta->code());
}

}  // namespace forgel::instances

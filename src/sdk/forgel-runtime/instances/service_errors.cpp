#include "sdk/forgel-runtime/instances/service_errors.h"

namespace forgel::instances {

void ExceptionRecord::fmt_display(std::string& out) const {
  out += display_;
  if (message_) {
    out += ": ";
    out += *message_;
  }
}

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

}  // namespace forgel::instances

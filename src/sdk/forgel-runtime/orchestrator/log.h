#pragma once

// The driver's records on the SDK's log facade, and the spans of one operation. A span is the
// name (with fields) of a step that the records of that step lie in; the operation owns its span
// stack, so records carry the right spans whichever thread resumes the operation. Records name
// their spans in the field "spans", outermost first, separated by ":".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/forgel-runtime-api/log.h"

namespace forgel::orchestrator::log {

using forgel::log::Level;
using Fields = std::vector<std::pair<std::string_view, std::string>>;

using forgel::log::enabled;

class SpanStack {
 public:
  void push(std::string span) { names_.push_back(std::move(span)); }
  void pop() {
    if (!names_.empty()) names_.pop_back();
  }
  const std::vector<std::string>& names() const { return names_; }
  std::string joined() const;

 private:
  std::vector<std::string> names_;
};

// Pushes a DEBUG span for its lifetime (nothing when DEBUG is off).
class SpanGuard {
 public:
  // The span's name, with the attempt number as its field when given; nothing is built when
  // DEBUG is off.
  SpanGuard(SpanStack* stack, std::string_view name,
            std::optional<std::uint32_t> attempt = std::nullopt);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  SpanStack* stack_;
  bool pushed_ = false;
};

void write(Level level, std::string_view target, std::string_view message, Fields fields = {},
           const SpanStack* spans = nullptr);

// Targets of the driver's records.
inline constexpr std::string_view kOrchestrator = "nimbra_forgel_runtime::client::orchestrator";
inline constexpr std::string_view kAuth = "nimbra_forgel_runtime::client::orchestrator::auth";
inline constexpr std::string_view kEndpoints =
    "nimbra_forgel_runtime::client::orchestrator::endpoints";
inline constexpr std::string_view kHttp = "nimbra_forgel_runtime::client::orchestrator::http";
inline constexpr std::string_view kInterceptors = "nimbra_forgel_runtime::client::interceptors";
inline constexpr std::string_view kContentLength =
    "nimbra_forgel_runtime::client::http::body::content_length_enforcement";

}  // namespace forgel::orchestrator::log

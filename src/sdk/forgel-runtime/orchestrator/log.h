#pragma once

// The log sink of the SDK's operation driver: records with a level, a target (the module path of
// the code that logs), a message, structured fields and the names of the spans they lie in.
// Records go nowhere until a sink is installed; the program installs one that forwards to its
// logging framework, tests install one that records.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace forgel::orchestrator::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>* fields;
  // Innermost span last, each as "name" or "name{field=value,...}".
  const std::vector<std::string>* spans;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs `sink` (nullptr: none) and returns the previous one; the caller keeps it alive.
Sink* set_sink(Sink* sink) noexcept;
bool enabled(Level level, std::string_view target) noexcept;

// The spans that one operation's records lie in. The operation owns it; every record of the
// driver for that operation carries its current names, whichever thread resumes the operation.
class SpanStack {
 public:
  void push(std::string span) { names_.push_back(std::move(span)); }
  void pop() {
    if (!names_.empty()) names_.pop_back();
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// Pushes a span for its lifetime when DEBUG is enabled for `target`.
class SpanGuard {
 public:
  SpanGuard(SpanStack* stack, std::string_view target, std::string span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  SpanStack* stack_;
  bool pushed_ = false;
};

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {}, const SpanStack* spans = nullptr);

// Writes only when the level is enabled; `make_fields` runs only then.
template <class MakeFields>
void write_lazy(Level level, std::string_view target, std::string_view message,
                const SpanStack* spans, MakeFields&& make_fields) {
  if (!enabled(level, target)) return;
  write(level, target, message, make_fields(), spans);
}

// Targets of the driver's records.
inline constexpr std::string_view kOrchestrator = "nimbra_forgel_runtime::client::orchestrator";
inline constexpr std::string_view kAuth = "nimbra_forgel_runtime::client::orchestrator::auth";
inline constexpr std::string_view kEndpoints =
    "nimbra_forgel_runtime::client::orchestrator::endpoints";
inline constexpr std::string_view kHttp = "nimbra_forgel_runtime::client::orchestrator::http";
inline constexpr std::string_view kInterceptors = "nimbra_forgel_runtime::client::interceptors";
inline constexpr std::string_view kClassifiers =
    "nimbra_forgel_runtime::client::retries::classifiers";
inline constexpr std::string_view kContext =
    "nimbra_forgel_runtime_api::client::interceptors::context";
inline constexpr std::string_view kRuntimePlugin =
    "nimbra_forgel_runtime_api::client::runtime_plugin";
inline constexpr std::string_view kContentLength =
    "nimbra_forgel_runtime::client::http::body::content_length_enforcement";

}  // namespace forgel::orchestrator::log

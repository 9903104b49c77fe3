/*
 * Declares the instruments that a meter hands out (a histogram, a monotonic counter, an up-down
 * counter and three callback-driven async measurements), along with attribute sets, an empty
 * context type, the provider error and the accessor for the process-wide provider. A Meter creates
 * each instrument from a name plus optional description and units. A MeterProvider gives a Meter
 * per scope, and a TelemetryProvider holds one MeterProvider. Every record, add and stop is const,
 * so an instrument can be used through a const pointer or reference.
 */
#pragma once

// The SDK's metrics interfaces and the process-wide telemetry provider. The provider starts as
// the no-op provider, whose instruments discard every measurement, and nothing replaces it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel::observability {

// Attribute values are texts or signed 64-bit integers; setting a name again replaces it.
class MetricAttributes {
 public:
  using AttributeValue = std::variant<std::string, std::int64_t>;
  // operator[] first inserts an empty text for a new name and then assigns, so a repeated name
  // overwrites the earlier value.
  void set(std::string name, AttributeValue value) { map_[std::move(name)] = std::move(value); }
  const AttributeValue* get(std::string_view name) const;
  std::size_t size() const { return map_.size(); }

 private:
  // std::less<> makes lookups transparent, so get can search with a string_view without
  // allocating.
  std::map<std::string, AttributeValue, std::less<>> map_;
};

struct Context {};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void record(double value, const MetricAttributes* attributes,
                      const Context* context) const = 0;
  virtual std::string_view debug_name() const = 0;
};
class MonotonicCounter {
 public:
  virtual ~MonotonicCounter() = default;
  // The unsigned amount means this counter can only go up. UpDownCounter takes a signed amount so
  // it can also go down.
  virtual void add(std::uint64_t value, const MetricAttributes* attributes,
                   const Context* context) const = 0;
  virtual std::string_view debug_name() const = 0;
};
class UpDownCounter {
 public:
  virtual ~UpDownCounter() = default;
  virtual void add(std::int64_t value, const MetricAttributes* attributes,
                   const Context* context) const = 0;
  virtual std::string_view debug_name() const = 0;
};
template <class T>
class AsyncMeasurement {
 public:
  virtual ~AsyncMeasurement() = default;
  virtual void record(T value, const MetricAttributes* attributes,
                      const Context* context) const = 0;
  // Declared const like record, so a callback holding only a const reference can call it.
  virtual void stop() const = 0;
  virtual std::string_view debug_name() const = 0;
};

// The callback receives its own instrument by const reference, which lets it report values through
// record.
template <class T>
using AsyncCallback = std::function<void(const AsyncMeasurement<T>&)>;

class Meter {
 public:
  virtual ~Meter() = default;
  // Each async kind pairs an element type (double, signed or unsigned 64-bit) with a matching
  // callback. Every instrument comes back as a shared_ptr that callers may keep and share.
  virtual std::shared_ptr<AsyncMeasurement<double>> new_async_f64(
      std::string name, std::optional<std::string> description, std::optional<std::string> units,
      AsyncCallback<double> callback) const = 0;
  virtual std::shared_ptr<UpDownCounter> new_up_down_counter(
      std::string name, std::optional<std::string> description,
      std::optional<std::string> units) const = 0;
  virtual std::shared_ptr<AsyncMeasurement<std::int64_t>> new_async_i64(
      std::string name, std::optional<std::string> description, std::optional<std::string> units,
      AsyncCallback<std::int64_t> callback) const = 0;
  virtual std::shared_ptr<MonotonicCounter> new_monotonic_counter(
      std::string name, std::optional<std::string> description,
      std::optional<std::string> units) const = 0;
  virtual std::shared_ptr<AsyncMeasurement<std::uint64_t>> new_async_u64(
      std::string name, std::optional<std::string> description, std::optional<std::string> units,
      AsyncCallback<std::uint64_t> callback) const = 0;
  virtual std::shared_ptr<Histogram> new_histogram(std::string name,
                                                   std::optional<std::string> description,
                                                   std::optional<std::string> units) const = 0;
  virtual std::string_view debug_name() const = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  // The attributes describe the whole scope rather than a single measurement.
  virtual std::shared_ptr<Meter> meter_for_scope(std::string_view scope,
                                                 const MetricAttributes* attributes) const = 0;
  virtual std::string_view provider_name() const = 0;
  virtual std::string_view debug_name() const = 0;
};

class TelemetryProvider {
 public:
  // meter_provider() dereferences the pointer without checking it, so a null provider must not be
  // passed here.
  explicit TelemetryProvider(std::shared_ptr<MeterProvider> meter_provider)
      : meter_provider_(std::move(meter_provider)) {}
  // The reference stays valid as long as this TelemetryProvider, because the shared_ptr member
  // keeps the meter provider alive.
  const MeterProvider& meter_provider() const { return *meter_provider_; }

 private:
  std::shared_ptr<MeterProvider> meter_provider_;
};

class GlobalTelemetryProviderError final : public Error {
 public:
  explicit GlobalTelemetryProviderError(std::string_view reason) : reason_(reason) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  // Only a view is stored, so the reason text must outlive the error; a string literal does.
  std::string_view reason_;
};

// The current process-wide provider (created once, on first use, over the no-op meters).
std::expected<std::shared_ptr<const TelemetryProvider>, BoxError> global_telemetry_provider();

// Each call builds a separate no-op provider; it is not the process-wide one.
std::shared_ptr<MeterProvider> make_noop_meter_provider();

}  // namespace forgel::observability

/*
 * Implements attribute lookup, the provider error's text, and a full set of no-op instruments
 * behind the Meter and MeterProvider interfaces. The no-op provider hands out a fresh NoopMeter
 * for each scope. That meter hands out fresh instruments whose record, add and stop do nothing, so
 * callers can measure without checking whether metrics are wired. global_telemetry_provider wraps
 * one such provider in a function-local static that is built on the first call.
 */
#include "sdk/forgel-runtime/observability/telemetry.h"

namespace forgel::observability {

// The transparent comparator lets a string_view search without building a string. An unknown name
// gives null. The pointer refers into the map, so it lives as long as this object, and a later set
// of the same name changes the value it sees.
const MetricAttributes::AttributeValue* MetricAttributes::get(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

void GlobalTelemetryProviderError::fmt_display(std::string& out) const {
  // For example, the reason "not set" displays as "GlobalTelemetryProviderError: not set".
  out += "GlobalTelemetryProviderError: ";
  out += reason_;
}

void GlobalTelemetryProviderError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "GlobalTelemetryProviderError").field("reason", reason_).finish();
}

namespace {

class NoopHistogram final : public Histogram {
 public:
  void record(double, const MetricAttributes*, const Context*) const override {}
  std::string_view debug_name() const override { return "NoopHistogram"; }
};
class NoopMonotonicCounter final : public MonotonicCounter {
 public:
  void add(std::uint64_t, const MetricAttributes*, const Context*) const override {}
  std::string_view debug_name() const override { return "NoopMonotonicCounter"; }
};
class NoopUpDownCounter final : public UpDownCounter {
 public:
  void add(std::int64_t, const MetricAttributes*, const Context*) const override {}
  std::string_view debug_name() const override { return "NoopUpDownCounter"; }
};
template <class T>
class NoopAsyncMeasurement final : public AsyncMeasurement<T> {
 public:
  // name_ is only a view, so the name must outlive the instrument. NoopMeter passes only string
  // literals.
  explicit NoopAsyncMeasurement(std::string_view name) : name_(name) {}
  void record(T, const MetricAttributes*, const Context*) const override {}
  void stop() const override {}
  std::string_view debug_name() const override { return name_; }

 private:
  std::string_view name_;
};

class NoopMeter final : public Meter {
 public:
  std::shared_ptr<AsyncMeasurement<double>> new_async_f64(std::string, std::optional<std::string>,
                                                          std::optional<std::string>,
                                                          AsyncCallback<double>) const override {
    // The name, description, units and callback are all ignored. The callback is destroyed on
    // return and never invoked.
    return std::make_shared<NoopAsyncMeasurement<double>>("NoopAsyncMeasurement<f64>");
  }
  std::shared_ptr<UpDownCounter> new_up_down_counter(std::string, std::optional<std::string>,
                                                     std::optional<std::string>) const override {
    return std::make_shared<NoopUpDownCounter>();
  }
  std::shared_ptr<AsyncMeasurement<std::int64_t>> new_async_i64(
      std::string, std::optional<std::string>, std::optional<std::string>,
      AsyncCallback<std::int64_t>) const override {
    return std::make_shared<NoopAsyncMeasurement<std::int64_t>>("NoopAsyncMeasurement<i64>");
  }
  std::shared_ptr<MonotonicCounter> new_monotonic_counter(
      std::string, std::optional<std::string>, std::optional<std::string>) const override {
    return std::make_shared<NoopMonotonicCounter>();
  }
  std::shared_ptr<AsyncMeasurement<std::uint64_t>> new_async_u64(
      std::string, std::optional<std::string>, std::optional<std::string>,
      AsyncCallback<std::uint64_t>) const override {
    return std::make_shared<NoopAsyncMeasurement<std::uint64_t>>("NoopAsyncMeasurement<u64>");
  }
  std::shared_ptr<Histogram> new_histogram(std::string, std::optional<std::string>,
                                           std::optional<std::string>) const override {
    return std::make_shared<NoopHistogram>();
  }
  std::string_view debug_name() const override { return "NoopMeter"; }
};

class NoopMeterProvider final : public MeterProvider {
 public:
  // Each call builds a new meter and ignores the scope and attributes, so two requests for the
  // same scope give distinct objects.
  std::shared_ptr<Meter> meter_for_scope(std::string_view, const MetricAttributes*) const override {
    return std::make_shared<NoopMeter>();
  }
  std::string_view provider_name() const override { return "noop"; }
  std::string_view debug_name() const override { return "NoopMeterProvider"; }
};

}  // namespace

std::shared_ptr<MeterProvider> make_noop_meter_provider() {
  return std::make_shared<NoopMeterProvider>();
}

std::expected<std::shared_ptr<const TelemetryProvider>, BoxError> global_telemetry_provider() {
  // Created once for the whole process and never replaced, so reading it needs no lock and can
  // never fail in this program.
  static const std::shared_ptr<const TelemetryProvider> provider =
      std::make_shared<const TelemetryProvider>(make_noop_meter_provider());
  // Every caller receives its own shared_ptr copy pointing at the same provider, so the provider
  // lives until the last holder releases it.
  return provider;
}

}  // namespace forgel::observability

/*
 * Runs periodic TLS certificate discovery and reports the results as telemetry.
 * discovery_scheduler looks up the host identity once, chooses a discovery mode and waits a random
 * startup delay. Then, in each cycle, discovery_engine probes targets one at a time and pushes
 * each success into a per-cycle ObservationChannel, racing against an optional cycle time-out and
 * against shutdown. After each cycle, make_batches splits what was collected into size-limited
 * batches, and each batch becomes a DiscoveryBatchRecord submitted through a sink that either
 * sends it or only logs it. The scheduler then sleeps about a day before the next cycle.
 */
#include "sigilon_discovery/discovery.h"

#include "base/siphash.h"

#include <fmt/format.h>

#include <atomic>

#include "async/coro.h"
#include "async/timeout.h"
#include "common/base/shutdown_wait.h"
#include "common/logging/log.h"
#include "common/telemetry/cbor.h"
#include "common/telemetry/drain.h"
#include "common/telemetry/identity.h"
#include "sdk/forgel-types/base64.h"
#include "sdk/forgel-types/date_time.h"

namespace keystead::discovery {
namespace {

namespace tm = keystead::telemetry;

// Logging targets, one for each stage of the pipeline.
constexpr std::string_view kRunTarget = "sigilon_provider::run";
constexpr std::string_view kSchedulerTarget = "sigilon_provider::discovery::scheduler";
constexpr std::string_view kEngineTarget = "sigilon_provider::discovery::engine";
constexpr std::string_view kTelemetryTarget = "sigilon_provider::discovery::telemetry";
// Upper bound on one decoded certificate, checked from the encoded length before any decoding.
constexpr std::size_t kMaxCertificateBytes = 16384;
// Byte budget for one batch, measured with make_batches' size estimate rather than exact encoded
// size.
constexpr std::uint64_t kMaxBatchBytes = 240000;
constexpr std::size_t kMaxBatchObservations = 100;
// Time allowed to each single probe, passed to the probe function.
constexpr std::chrono::seconds kProbeBudget{5};

// Estimates decoded base64 size without decoding: each whole group of 4 characters gives 3 bytes,
// minus one per trailing '='. For example, an 8-character text ending in "==" gives 6 − 2 = 4.
// Characters past the last full group are ignored.
std::size_t estimated_decoded_size(std::string_view text) {
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  const std::size_t full = (text.size() / 4) * 3;
  // Avoids unsigned underflow: a text of only "==" gives full 0 and pad 2, and so returns 0.
  return full > pad ? full - pad : 0;
}

// The decoded bytes when the text is within the bound, valid and not empty.
std::optional<tm::Bytes> decode_bounded(std::string_view text) {
  // Rejects oversized text before decode allocates anything for it.
  if (estimated_decoded_size(text) > kMaxCertificateBytes) return std::nullopt;
  auto decoded = forgel::base64::decode(text);
  // Both a failed decode and an empty result give nothing, so an empty certificate counts as
  // invalid.
  if (!decoded || decoded->empty()) return std::nullopt;
  return std::move(*decoded);
}

// Copies the enum's log text into an owned string for the JSON writer.
std::string observation_outcome_text(tm::ProbeOutcome o) { return std::string(tm::log_text(o)); }

// The cycle's time-out, or nothing when `now` plus it cannot be represented (it never fires).
std::optional<std::chrono::nanoseconds> cycle_limit(std::uint64_t seconds,
                                                    std::chrono::steady_clock::time_point now) {
  // The time left before the steady clock's maximum; it can only be negative if now is past that
  // maximum.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  // Compares in whole seconds, rounded down, so now plus the limit always fits. For example, with
  // 10.5 s of room, 10 is accepted and 11 gives nothing.
  if (room.count() < 0 ||
      seconds > static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(room).count()))
    return std::nullopt;
  // The cast keeps the value because seconds is at most room's whole-second count, which is a
  // signed 64-bit number.
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The engine without a time-out, in the shape of a time-limited one.
async::Future<std::optional<CycleStats>> unlimited(async::Future<CycleStats> engine) {
  // Lets the unlimited branch produce the same optional type as run_with_timeout, so both branches
  // feed the same outer race; its result is never empty.
  co_return co_await std::move(engine);
}

}  // namespace

// Only successful observations are kept; any other outcome is skipped without counting as dropped.
// Batches are filled greedily in input order. For example, three observations of 100000 estimated
// bytes each give one batch of two (200000) and a second batch of one, because 300000 would exceed
// 240000.
Batches make_batches(std::vector<Observation> observations) {
  Batches out;
  std::vector<Observation> current;
  std::uint64_t running = 0;
  for (auto& o : observations) {
    if (o.outcome != tm::ProbeOutcome::success) continue;
    // A success with no certificate, or with one that is oversized, undecodable or empty, counts
    // as dropped. Chain entries are not checked here.
    if (!o.certificate_der || !decode_bounded(*o.certificate_der)) {
      ++out.dropped;
      continue;
    }
    // The estimate uses encoded text lengths plus fixed per-field overheads: 175 for the record,
    // or 185 plus the SNI length when an SNI is present.
    std::uint64_t size = o.certificate_der->size() + (o.sni ? 185 + o.sni->size() : 175);
    if (o.chain_der)
      for (const auto& c : *o.chain_der) size += c.size();
    if (o.tls_version) size += o.tls_version->size() + 20;
    if (o.cipher_suite) size += o.cipher_suite->size() + 20;
    if (o.handshake_signature_scheme) size += o.handshake_signature_scheme->size() + 25;
    if (o.key_algorithm) size += o.key_algorithm->size() + 20;
    // An observation over the whole budget could never fit, so it is dropped instead of being sent
    // alone.
    if (size > kMaxBatchBytes) {
      ++out.dropped;
      continue;
    }
    // A new batch starts only when the current one is non-empty, so every observation that passed
    // the size check joins some batch, and no batch is ever empty.
    if (!current.empty() &&
        (running + size > kMaxBatchBytes || current.size() >= kMaxBatchObservations)) {
      out.batches.push_back(std::move(current));
      current.clear();
      running = 0;
    }
    current.push_back(std::move(o));
    running += size;
  }
  // Flushes the last batch; with no kept observations, batches stays empty.
  if (!current.empty()) out.batches.push_back(std::move(current));
  return out;
}

// Turns the base64 text fields into decoded bytes for the binary payload and copies the other
// fields as they are.
tm::DiscoveryObservation to_wire_observation(const Observation& o) {
  tm::DiscoveryObservation w;
  w.port = o.port;
  w.sni = o.sni;
  w.outcome = o.outcome;
  bool certificate_ok = true;
  // A leaf that fails decode_bounded is left unset, and the flag also suppresses the chain.
  if (o.certificate_der) {
    auto cert = decode_bounded(*o.certificate_der);
    if (cert)
      w.certificate_der = std::move(*cert);
    else
      certificate_ok = false;
  }
  if (certificate_ok && o.chain_der) {
    std::vector<tm::Bytes> chain;
    for (const auto& text : *o.chain_der) {
      auto entry = decode_bounded(text);
      // Stops at the first invalid chain entry and keeps the decoded entries before it.
      if (!entry) break;
      chain.push_back(std::move(*entry));
    }
    w.chain_der = std::move(chain);
  }
  w.mtls_detected = o.mtls_detected;
  w.tls_version = o.tls_version;
  w.cipher_suite = o.cipher_suite;
  w.handshake_signature_scheme = o.handshake_signature_scheme;
  w.key_algorithm = o.key_algorithm;
  return w;
}

// Writes the record as one JSON object: the header fields, the cycle fields, batch_info and the
// observations. Certificate and chain values stay in their base64 text form. The path shown always
// returns the text.
std::expected<std::string, tm::TelemetryError> DiscoveryBatchRecord::write_json() const {
  std::string out;
  out.reserve(128);
  forgel::json::JsonObjectWriter o(out);
  tm::write_header_json(o, header);
  o.key("cycle_id").string(cycle_id);
  o.key("cycle_timestamp").string(cycle_timestamp);
  o.key("cycle_duration_ms").number(forgel::Number::pos_int(cycle_duration_ms));
  auto batch_info = o.key("batch_info").start_object();
  batch_info.key("total_batches").number(forgel::Number::pos_int(total_batches));
  batch_info.finish();
  // Optional fields are written only when set, so a timed-out cycle's record, which leaves the
  // counts unset, has no count keys.
  if (scan_complete) o.key("scan_complete").boolean(*scan_complete);
  tm::json_optional_number(o, "total_targets_probed", total_targets_probed);
  tm::json_optional_number(o, "successful_probes", successful_probes);
  tm::json_optional_number(o, "failed_probes", failed_probes);
  tm::json_optional_number(o, "dropped_observations", dropped_observations);
  tm::json_optional_number(o, "configured_cert_count", configured_cert_count);
  // Each observation becomes one object; its absent optional fields are left out rather than
  // written as null.
  auto list = o.key("observations").start_array();
  for (const auto& ob : observations) {
    auto item = list.value().start_object();
    item.key("port").number(forgel::Number::pos_int(ob.port));
    tm::json_optional_text(item, "sni", ob.sni);
    item.key("outcome").string(observation_outcome_text(ob.outcome));
    tm::json_optional_text(item, "certificate_der", ob.certificate_der);
    if (ob.chain_der) {
      auto chain = item.key("chain_der").start_array();
      for (const auto& der : *ob.chain_der) chain.value().string(der);
      chain.finish();
    }
    if (ob.mtls_detected) item.key("mtls_detected").boolean(*ob.mtls_detected);
    tm::json_optional_text(item, "tls_version", ob.tls_version);
    tm::json_optional_text(item, "cipher_suite", ob.cipher_suite);
    tm::json_optional_text(item, "handshake_signature_scheme", ob.handshake_signature_scheme);
    tm::json_optional_text(item, "key_algorithm", ob.key_algorithm);
    item.finish();
  }
  list.finish();
  o.finish();
  return out;
}

// Builds the binary telemetry payload from the same record, decoding each observation through
// to_wire_observation.
std::optional<tm::TelemetryEnvelope> DiscoveryBatchRecord::to_envelope() const {
  tm::DiscoveryPayload p;
  p.scan_time = scan_time;
  p.scan_id = cycle_id;
  for (const auto& o : observations) p.observations.push_back(to_wire_observation(o));
  // Clamps to the 32-bit maximum: a total of 4294967296 is sent as 4294967295.
  p.total_batches =
      total_batches > 4294967295u ? 4294967295u : static_cast<std::uint32_t>(total_batches);
  p.scan_complete = scan_complete;
  p.total_targets_probed = total_targets_probed;
  p.successful_probes = successful_probes;
  p.failed_probes = failed_probes;
  p.dropped_observations = dropped_observations;
  p.configured_certificate_count = configured_cert_count;
  // The envelope builder sets the one-based batch index and cuts chains to five entries.
  return tm::build_telemetry_envelope(header, std::move(p));
}

// Gives "transient: <message>" for Transient; every other kind prints as "rejected".
std::string SubmitError::to_string() const {
  return fmt::format("{}: {}", kind == Kind::Transient ? "transient" : "rejected", message);
}

// Serializes the record only to report its size; a failed serialization logs 0 bytes. The stub
// always reports success.
async::Future<std::expected<void, SubmitError>> StubBatchSink::submit(
    const tm::TelemetryRecord& record) const {
  auto json = record.write_json();
  const std::size_t length = json ? json->size() : 0;
  logging::info(kTelemetryTarget, "Telemetry (stub): {} record {} ({} bytes)",
                tm::log_text(record.payload_type()), record.record_key(), length);
  co_return std::expected<void, SubmitError>{};
}

// Sends through the shared sender. A Transient send error stays transient and every other kind
// becomes Rejected, carrying the sender's reason as the message.
async::Future<std::expected<void, SubmitError>> SenderBatchSink::submit(
    const tm::TelemetryRecord& record) const {
  auto sending = tm::send_record(sender_, record);
  auto sent = co_await std::move(sending);
  if (sent) co_return std::expected<void, SubmitError>{};
  co_return std::unexpected(SubmitError{sent.error().kind == tm::SendError::Kind::Transient
                                            ? SubmitError::Kind::Transient
                                            : SubmitError::Kind::Rejected,
                                        sent.error().reason});
}

// Vexo probes both loopback addresses directly. Dockra is supported only in the nimbravpc network
// mode, and Podana always is; both share the application's network namespace. Every other
// deployment type is an error.
std::expected<DiscoveryMode, DiscoveryModeError> select_discovery_mode(
    const HostIdentity& identity) {
  using tm::DeploymentType;
  switch (identity.deployment_type) {
    case DeploymentType::Vexo:
      return DiscoveryMode{DiscoveryMode::Kind::Host,
                           {IpAddress::v4_loopback(), IpAddress::v6_loopback()}};
    case DeploymentType::Dockra:
      // An exact, case-sensitive match; an absent mode is reported as "unknown" in the error.
      if (identity.network_mode && *identity.network_mode == "nimbravpc")
        return DiscoveryMode{DiscoveryMode::Kind::SharedNamespace};
      return std::unexpected(DiscoveryModeError(
          DiscoveryModeError::Kind::UnsupportedNetworkMode,
          fmt::format("Dockra task network mode is {}, not nimbravpc; discovery reaches the "
                      "application only when the task uses nimbravpc",
                      identity.network_mode ? *identity.network_mode : std::string("unknown"))));
    case DeploymentType::Podana:
      return DiscoveryMode{DiscoveryMode::Kind::SharedNamespace};
    default:
      return std::unexpected(
          DiscoveryModeError(DiscoveryModeError::Kind::UnsupportedDeploymentType,
                             fmt::format("no supported discovery mode for deployment type {}",
                                         tm::debug_name(identity.deployment_type))));
  }
}

// Failures are only logged at debug level and give nothing, which the engine counts as a failed
// probe. A success becomes an Observation whose certificates are base64 text.
std::optional<Observation> to_observation(const ProbeTarget& target,
                                          const discovery::ProbeOutcome& outcome) {
  if (const auto* failure = std::get_if<ProbeFailure>(&outcome)) {
    logging::debug(kEngineTarget, "{}: probe completed with {}", target.display(),
                   failure_text(*failure));
    return std::nullopt;
  }
  // After the failure check the variant is read as Observed; std::get throws
  // std::bad_variant_access if it holds neither.
  const auto& seen = std::get<Observed>(outcome);
  Observation o;
  o.port = target.port;
  o.sni = target.sni;
  o.outcome = tm::ProbeOutcome::success;
  o.certificate_der = forgel::base64::encode(seen.leaf);
  std::vector<std::string> chain;
  for (const auto& c : seen.chain) chain.push_back(forgel::base64::encode(c));
  o.chain_der = std::move(chain);
  o.mtls_detected = seen.mtls_detected;
  o.tls_version = seen.tls_version;
  o.cipher_suite = seen.cipher_suite;
  o.handshake_signature_scheme = seen.handshake_signature_scheme;
  return o;
}

// Probes each target in order, one at a time, giving each probe kProbeBudget. Observations go into
// the shared channel instead of the returned stats, so the scheduler still has them when a
// time-out abandons this future.
async::Future<CycleStats> discovery_engine(PortMap ports, DiscoveryMode mode,
                                           std::shared_ptr<ObservationChannel> channel,
                                           ShutdownToken shutdown, ProbeFn probe) {
  CycleStats stats;
  auto targets = mode.kind == DiscoveryMode::Kind::SharedNamespace
                     ? loopback_targets(ports)
                     : targets_for(mode.addresses, ports);
  for (const auto& target : targets) {
    // Shutdown is checked only between probes; a probe in flight runs to its end or to its budget.
    if (shutdown.is_cancelled()) {
      logging::info(kEngineTarget,
                    "Discovery: shutdown requested, {} targets probed ({} successful)",
                    stats.targets_probed, stats.successful_probes);
      break;
    }
    // Counted before the probe, so a failed probe still counts as probed.
    ++stats.targets_probed;
    auto probing = probe(target, kProbeBudget);
    auto outcome = co_await std::move(probing);
    auto observation = to_observation(target, outcome);
    if (!observation) {
      ++stats.failed_probes;
      continue;
    }
    // The scheduler sets closed after its race ends; the check sits just before the push, so a
    // closed channel is noticed only after a successful probe.
    if (channel->closed) {
      logging::info(kEngineTarget,
                    "Discovery: observation receiver closed; stopping discovery cycle");
      break;
    }
    channel->items.push_back(std::move(*observation));
    ++stats.successful_probes;
  }
  co_return stats;
}

// Chooses the real sink when a sender exists and otherwise the logging stub. It looks up identity
// from the holder if one is given, and otherwise probes the system. It fills in the default sleep,
// then runs the scheduler until it returns.
async::Future<void> run_discovery(DiscoverySettings settings, ShutdownToken shutdown,
                                  std::shared_ptr<tm::TelemetrySender> sender,
                                  std::shared_ptr<tm::IdentityHolder> identity,
                                  std::uint32_t configured_cert_count, SchedulerDeps deps) {
  std::shared_ptr<const DiscoveryBatchSink> sink;
  if (sender)
    sink = std::make_shared<SenderBatchSink>(*sender);
  else
    sink = std::make_shared<StubBatchSink>();
  IdentityLookup lookup;
  if (identity) {
    // The lambda takes ownership of the holder, so the lookup keeps it alive.
    lookup = [holder = std::move(identity)] { return holder->get(); };
  } else {
    lookup = []() -> async::Future<std::optional<tm::HostIdentity>> {
      auto probe = tm::probe_identity(tm::IdentitySources::system());
      co_return co_await std::move(probe);
    };
  }
  if (!deps.sleep) deps.sleep = forgel::default_async_sleep().value();
  auto task = discovery_scheduler(std::move(settings), std::move(shutdown), std::move(sink),
                                  configured_cert_count, std::move(lookup), std::move(deps));
  co_await std::move(task);
}

// The RFC 3339 text for seconds since the epoch. If formatting fails, it prints a message to
// stderr and aborts the process.
std::string format_cycle_timestamp(std::uint64_t seconds) {
  auto text = forgel::DateTime::from_secs(static_cast<std::int64_t>(seconds))
                  .fmt(forgel::TimestampFormat::Rfc3339);
  if (!text) {
    std::fputs("valid epoch\n", stderr);
    std::abort();
  }
  return *text;
}

namespace {

// A process-unique number for the calling thread, counted from 1.
std::uint64_t thread_number() {
  // One counter for the whole process; fetch_add is atomic, so no two threads get the same number.
  static std::atomic<std::uint64_t> next{1};
  // Initialized once per thread, on the thread's first call.
  thread_local const std::uint64_t mine = next.fetch_add(1);
  return mine;
}

}  // namespace

// Packs the three words into 24 bytes and hashes them with SipHash-1-3 using fixed key arguments,
// giving a value from 0 to 999. The same inputs always give the same value.
unsigned jitter_thousandths(std::uint64_t nanos_low, std::uint64_t nanos_high,
                            std::uint64_t thread) {
  std::uint8_t bytes[24];
  // Little-endian: byte i holds bits 8i to 8i+7 of each word.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(nanos_low >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(nanos_high >> (8 * i));
    bytes[16 + i] = static_cast<std::uint8_t>(thread >> (8 * i));
  }
  return static_cast<unsigned>(base::siphash13(0, 0, std::span<const std::uint8_t>(bytes)) % 1000);
}

// Returns k/1000 of max, for k from 0 to 999, so the result lies in [0, 0.999·max]. For example,
// max 300 s and k 250 give 75 s.
std::chrono::nanoseconds jitter_up_to(std::chrono::nanoseconds max) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock before 1970 counts as 0; the count's high half is 0 for every representable time.
  const std::uint64_t nanos = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  // The thread number is mixed in so that two threads reading the same nanosecond still get
  // different jitter.
  const double k = jitter_thousandths(nanos, 0, thread_number());
  const double seconds = k / 1000.0 * std::chrono::duration<double>(max).count();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// Drives discovery until shutdown. Identity lookup, mode selection and the trial header each end
// it early with a log message. After a startup delay it loops over cycles, submitting each cycle's
// batches and then waiting about a day.
async::Future<void> discovery_scheduler(DiscoverySettings settings, ShutdownToken shutdown,
                                        std::shared_ptr<const DiscoveryBatchSink> sink,
                                        std::optional<std::uint32_t> configured_cert_count,
                                        IdentityLookup lookup, SchedulerDeps deps) {
  // The real probe is used unless a dependency supplies one.
  if (!deps.probe) deps.probe = &probe_target;
  // An injected jitter function returns a fraction that scales max; otherwise the hash-based
  // jitter is used.
  auto jitter = [&](std::chrono::nanoseconds max) {
    if (!deps.jitter) return jitter_up_to(max);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::chrono::duration<double>(max).count() * deps.jitter()));
  };

  // Identity is looked up once, and the same identity serves every cycle.
  auto looking = lookup();
  auto identity = co_await std::move(looking);
  if (!identity) {
    logging::warn(kRunTarget, "Discovery: identity detection failed: {}", tm::kIdentityUnavailable);
    co_return;
  }
  auto mode = select_discovery_mode(*identity);
  if (!mode) {
    logging::warn(kRunTarget, "Discovery disabled: {}", mode.error().text());
    co_return;
  }
  // Builds a throwaway header with sequence 0 and index 0 to check the identity and constants
  // before any cycle runs; if it fails, discovery never starts.
  if (auto trial = tm::TelemetryHeader::make(tm::Capability::sgl, tm::PayloadType::cert_discovery,
                                             0, 0, *identity, tm::kAgentVersion);
      !trial) {
    logging::error(kSchedulerTarget,
                   "Certificate discovery startup aborted: invalid telemetry envelope: {}",
                   tm::to_string(trial.error()));
    co_return;
  }
  logging::info(kSchedulerTarget, "Certificate discovery starting: {} ports, timeout {}s",
                settings.targets.size(), settings.timeout_secs);

  // Takes shutdown and deps by reference; both live in this coroutine's frame, which outlives
  // every await of this lambda.
  auto wait_or_shutdown = [&](std::chrono::nanoseconds d) -> async::Future<bool> {
    auto timer = deps.sleep->sleep(d);
    auto stop = keystead::wait_for_shutdown(shutdown);
    auto raced = async::run_with_timeout(std::move(stop), std::move(timer));
    co_return co_await std::move(raced);  // true: shutdown came first
  };

  {
    // Startup waits 0 to 299.7 s, so hosts started together do not probe at the same moment.
    auto waiting = wait_or_shutdown(jitter(std::chrono::seconds(300)));
    if (co_await std::move(waiting)) {
      logging::info(kSchedulerTarget, "Discovery cancelled during startup delay");
      co_return;
    }
  }
  // Advanced only by cycles that submit at least one batch; all batches of one cycle share a
  // value.
  std::uint64_t sequence = 0;

  for (;;) {
    // One cycle.
    const auto start_monotonic = deps.monotonic();
    const auto wall = deps.wall_clock().time_since_epoch();
    // A wall clock before the epoch counts as 0.
    const std::uint64_t start_ms =
        wall.count() < 0 ? 0
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    const std::uint64_t start_seconds = start_ms / 1000;
    logging::info(kSchedulerTarget, "Discovery cycle starting");
    // A fresh channel for each cycle, so one cycle's observations never mix with another's.
    auto channel = std::make_shared<ObservationChannel>();
    auto engine = discovery_engine(settings.targets, *mode, channel, shutdown, deps.probe);
    auto stop = keystead::wait_for_shutdown(shutdown);
    // A shutdown seen together with the engine's end or the time-out counts as the shutdown.
    async::Future<std::optional<CycleStats>> timed;
    // Without a representable limit there is no timer, and the cycle waits only for the engine or
    // for shutdown.
    if (auto limit = cycle_limit(settings.timeout_secs, start_monotonic)) {
      auto timer = deps.sleep->sleep(*limit);
      timed = async::run_with_timeout(std::move(engine), std::move(timer));
    } else {
      timed = unlimited(std::move(engine));
    }
    // An empty result means shutdown came first; a present but empty inner value means the cycle
    // time-out fired.
    auto outer = async::run_with_timeout(std::move(timed), std::move(stop));
    auto result = co_await std::move(outer);
    // Closed before items are read, so an engine that is still running stops pushing into this
    // channel.
    channel->closed = true;
    bool cancelled = !result.has_value() || shutdown.is_cancelled();
    // A cancelled cycle submits nothing, and its collected observations are discarded.
    if (cancelled) {
      logging::info(kSchedulerTarget, "Discovery cancelled during cycle");
    } else {
      const bool timed_out = !result->has_value();
      // A timed-out engine's stats are lost, so they are zeroed and the records leave the counts
      // unset.
      CycleStats stats = timed_out ? CycleStats{} : **result;
      auto collected = std::move(channel->items);
      if (timed_out)
        logging::warn(kSchedulerTarget,
                      "Discovery cycle timed out after {}s, preserving {} partial observations",
                      settings.timeout_secs, collected.size());
      const auto elapsed = deps.monotonic() - start_monotonic;
      const std::uint64_t elapsed_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      logging::info(kSchedulerTarget,
                    "Discovery cycle completed: {} observations in {}ms ({} targets, {} failed)",
                    collected.size(), elapsed_ms, stats.targets_probed, stats.failed_probes);
      auto batches = make_batches(std::move(collected));
      if (batches.dropped != 0)
        logging::warn(kSchedulerTarget, "Discovery: dropped {} oversized observations",
                      batches.dropped);
      if (batches.batches.empty()) {
        logging::debug(kSchedulerTarget, "Discovery: no successful observations to report");
      } else {
        // For example, host id "h1" and start_seconds 120 give "h1:120".
        const std::string cycle_id = fmt::format("{}:{}", identity->host_id, start_seconds);
        const std::uint64_t total = batches.batches.size();
        const std::uint64_t this_sequence = sequence++;
        std::uint32_t failed = 0;
        bool stopped = false;
        for (std::uint64_t i = 0; i < total; ++i) {
          // Shutdown is checked before each batch, so remaining batches are not sent once it is
          // requested.
          if (shutdown.is_cancelled()) {
            stopped = true;
            break;
          }
          auto header = tm::TelemetryHeader::make(
              tm::Capability::sgl, tm::PayloadType::cert_discovery, this_sequence,
              static_cast<std::uint32_t>(i), *identity, tm::kAgentVersion);
          // A header failure abandons the remaining batches of this cycle but not later cycles.
          if (!header) {
            logging::warn(kSchedulerTarget, "Discovery: invalid telemetry envelope: {}",
                          tm::to_string(header.error()));
            stopped = true;
            break;
          }
          DiscoveryBatchRecord record;
          record.header = std::move(*header);
          record.cycle_id = cycle_id;
          record.cycle_timestamp = format_cycle_timestamp(start_seconds);
          record.cycle_duration_ms = elapsed_ms;
          record.total_batches = total;
          // scan_complete is false after a time-out, and the counts are then omitted.
          record.scan_complete = !timed_out;
          if (!timed_out) {
            record.total_targets_probed = stats.targets_probed;
            record.successful_probes = stats.successful_probes;
            record.failed_probes = stats.failed_probes;
            record.dropped_observations = batches.dropped;
          }
          record.configured_cert_count = configured_cert_count;
          // Moves the batch out; each batch is used exactly once.
          record.observations = std::move(batches.batches[i]);
          record.scan_time = start_ms;
          auto submitting = sink->submit(record);
          auto stop_submit = keystead::wait_for_shutdown(shutdown);
          // Submission is raced against shutdown; shutdown winning ends the batch loop at once.
          auto raced = async::run_with_timeout(std::move(submitting), std::move(stop_submit));
          auto submitted = co_await std::move(raced);
          if (!submitted || shutdown.is_cancelled()) {
            stopped = true;
            break;
          }
          // A failed batch is counted and logged but not retried; the loop goes on to the next
          // batch.
          if (!*submitted) {
            ++failed;
            logging::warn(kSchedulerTarget,
                          "Discovery: failed to submit batch {}/{} for cycle {}: {}", i + 1, total,
                          cycle_id, submitted->error().to_string());
          }
        }
        // The summary is logged only when every batch was attempted.
        if (!stopped) {
          if (failed == 0)
            logging::info(kSchedulerTarget, "Discovery: submitted {} batch(es) for cycle {}", total,
                          cycle_id);
          else
            logging::warn(kSchedulerTarget, "Discovery: {} of {} batch(es) failed for cycle {}",
                          failed, total, cycle_id);
        }
      }
    }
    // The next cycle starts 24 hours plus up to about 300 s after this cycle's submissions end;
    // shutdown during the wait ends the scheduler.
    auto waiting =
        wait_or_shutdown(std::chrono::seconds(86400) + jitter(std::chrono::seconds(300)));
    if (co_await std::move(waiting)) {
      logging::info(kSchedulerTarget, "Discovery shutting down");
      co_return;
    }
  }
}

}  // namespace keystead::discovery

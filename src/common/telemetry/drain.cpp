/*
 * Queues telemetry records and sends them in batches from a background task, with a direct
 * single-record send path beside it. push() checks consent, validates the record and encodes it
 * once to learn its size. It then inserts the record into a RecordQueue bounded by entry count and
 * total bytes, which evicts its oldest entries when full. A periodic run() loop drains the queue
 * through flush_queued(), which merges consecutive automation records into one request, drops
 * rejected batches and re-queues batches that fail otherwise. On shutdown, run() closes the drain
 * to new pushes, tries one final flush under a deadline and logs how many records stayed unsent.
 */
#include "common/telemetry/drain.h"

#include <fmt/format.h>

#include "async/coro.h"
#include "async/timeout.h"
#include "common/base/shutdown_wait.h"
#include "common/logging/log.h"

namespace keystead::telemetry {
namespace {

// Records merge into one request only when these five envelope fields match; idempotency keys are
// not compared.
bool same_header(const TelemetryEnvelope& a, const TelemetryEnvelope& b) {
  return a.schema_version == b.schema_version && a.compute_id == b.compute_id &&
         a.compute_type == b.compute_type && a.os == b.os && a.arch == b.arch;
}

// A merged request takes its idempotency key from the envelope passed here, which is the first
// record's.
TelemetryRequest request_header_from(const TelemetryEnvelope& e, TelemetryBody body) {
  TelemetryRequest r;
  r.telemetry = std::move(body);
  r.compute_id = e.compute_id;
  r.idempotency_key = e.idempotency_key;
  r.compute_type = e.compute_type;
  r.os = e.os;
  r.arch = e.arch;
  r.schema_version = e.schema_version;
  return r;
}

// The drain task's body: it keeps its drain handle until it ends.
async::Future<void> run_drain(std::shared_ptr<TelemetryDrain> drain, ShutdownToken cancel,
                              std::chrono::nanoseconds period) {
  auto running = drain->run(std::move(cancel), period);
  co_await std::move(running);
}

}  // namespace

// The weight counted against the queue's byte bound: the encoded request size for a single record,
// or the batch's recorded byte size.
std::uint64_t entry_weight(const QueueEntry& e) noexcept {
  if (const auto* r = std::get_if<QueuedRecord>(&e)) return r->request_size;
  return std::get<TelemetryBatch>(e).byte_size;
}

std::uint64_t entry_records(const QueueEntry& e) noexcept {
  if (std::holds_alternative<QueuedRecord>(e)) return 1;
  return std::get<TelemetryBatch>(e).record_count;
}

// Appends the entry, then evicts from the front until both the entry limit and the byte limit
// hold. An entry heavier than max_bytes_ on its own is dropped without touching the queue. Returns
// the number of records dropped, counting a batch by its record_count. The dropped entries are
// destroyed after the lock is released.
std::uint64_t RecordQueue::insert(QueueEntry entry) {
  std::vector<QueueEntry> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto w = entry_weight(entry);
    if (w > max_bytes_) {
      dropped.push_back(std::move(entry));
    } else {
      entries_.push_back(std::move(entry));
      total_bytes_ += w;
      // For example, with max_entries_ at 3 and three entries queued, a fourth insert evicts the
      // oldest; one large insert can evict several small entries.
      while (entries_.size() > max_entries_ || (total_bytes_ > max_bytes_ && !entries_.empty())) {
        total_bytes_ -= entry_weight(entries_.front());
        dropped.push_back(std::move(entries_.front()));
        entries_.pop_front();
      }
    }
  }
  std::uint64_t records = 0;
  for (const auto& e : dropped) records += entry_records(e);
  return records;
}

// Pops the front entry. A re-queued batch and a discovery record are each sent alone. An
// automation record gathers the following automation records with the same header, while the count
// stays within kMaxRecordsPerBatch and the summed size within kMaxRequestBytes.
std::optional<TelemetryBatch> RecordQueue::next_batch() {
  QueueEntry first;
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    total_bytes_ -= entry_weight(entries_.front());
    first = std::move(entries_.front());
    entries_.pop_front();
  }
  if (auto* batch = std::get_if<TelemetryBatch>(&first)) return std::move(*batch);
  auto& head = std::get<QueuedRecord>(first);
  const auto& env = head.envelope;
  if (const auto* d = std::get_if<DiscoveryPayload>(&env.payload)) {
    return TelemetryBatch{request_header_from(env, *d), env.idempotency_key, 1, head.request_size};
  }
  AutomationBody body;
  body.records.push_back(std::get<AutomationRecord>(env.payload));
  std::uint64_t size = head.request_size;
  std::size_t taken = 0;
  // The lock is taken again for each candidate, so pushes from other threads can interleave with
  // this loop.
  while (taken < kMaxRecordsPerBatch - 1) {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) break;
    auto* next = std::get_if<QueuedRecord>(&entries_.front());
    // Stops at the first entry that cannot join and leaves it at the front, so queue order is
    // kept.
    if (!next || std::holds_alternative<DiscoveryPayload>(next->envelope.payload) ||
        !same_header(env, next->envelope) || size + next->request_size > kMaxRequestBytes)
      break;
    total_bytes_ -= next->request_size;
    size += next->request_size;
    body.records.push_back(std::move(std::get<AutomationRecord>(next->envelope.payload)));
    entries_.pop_front();
    ++taken;
  }
  // For example, key k with two merged records gives the label `k and 2 more` and a record_count
  // of 3.
  std::string label =
      taken == 0 ? env.idempotency_key : fmt::format("{} and {} more", env.idempotency_key, taken);
  return TelemetryBatch{request_header_from(env, std::move(body)), std::move(label), 1 + taken,
                        size};
}

// Empties the queue, resets the byte total and hands every entry to the caller.
std::vector<QueueEntry> RecordQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<QueueEntry> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.push_back(std::move(e));
  entries_.clear();
  total_bytes_ = 0;
  return out;
}

std::size_t RecordQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t RecordQueue::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

// Returns a reason string when the record is refused, Handled when the record was fully dealt with
// as a dry-run log line, or the envelope to send. A record with no envelope form is accepted only
// in dry-run mode, where its JSON line is size-checked and logged.
Prepared prepare_record(const TelemetrySender& sender, const TelemetryRecord& record) {
  if (record.capability() != sender.capability)
    return fmt::format("a {} record can't go through the {} sender", log_text(record.capability()),
                       log_text(sender.capability));
  const auto type = record.payload_type();
  if (!consented(sender, type))
    return fmt::format("the customer hasn't consented to sending {} records", log_text(type));
  auto envelope = record.to_envelope();
  if (!envelope) {
    if (sender.mode != SenderMode::DryRun)
      return fmt::format("{} records aren't in the request's shape yet", log_text(type));
    auto line = record.write_json();
    if (!line) return fmt::format("could not serialize the record: {}", line.error().text());
    if (line->size() > kMaxRequestBytes)
      return fmt::format("the record is {} bytes, over the {}-byte limit", line->size(),
                         kMaxRequestBytes);
    log_dry_run_line(*line);
    return Handled{};
  }
  // The envelope's payload must match the record's declared type and carry the record's own key;
  // otherwise the record is refused.
  const auto kind = std::holds_alternative<DiscoveryPayload>(envelope->payload)
                        ? PayloadType::cert_discovery
                        : PayloadType::cert_automation;
  if (type != kind)
    return fmt::format("a {} record gave a {} entry", log_text(type), log_text(kind));
  if (envelope->idempotency_key != record.record_key())
    return fmt::format("its part has the key {}, not the record's", envelope->idempotency_key);
  if (auto valid = validate_telemetry_record(*envelope); !valid) return valid.error().text();
  return std::move(*envelope);
}

void TelemetryDrain::push(const TelemetryRecord& record) {
  const auto type = record.payload_type();
  // Checked before anything else, so an unconsented record gets a debug log rather than a drop
  // warning.
  if (!consented(sender_, type)) {
    logging::debug(kDrainTarget,
                   "Telemetry: {} records aren't consented to, so record {} isn't queued",
                   log_text(type), record.record_key());
    return;
  }
  auto prepared = prepare_record(sender_, record);
  if (std::holds_alternative<Handled>(prepared)) return;
  std::string reason;
  if (auto* envelope = std::get_if<TelemetryEnvelope>(&prepared)) {
    // The request is encoded here only to measure it; its size becomes the queued weight, and the
    // encoded bytes are not kept.
    auto encoded = encode_request(sender_, telemetry_request_from_envelope(*envelope));
    if (!encoded) {
      reason = fmt::format("could not serialize its request: {}", encoded.error().text());
    } else if (encoded->size() > kMaxRequestBytes) {
      reason = fmt::format("its request is {} bytes, over the {}-byte limit", encoded->size(),
                           kMaxRequestBytes);
    } else {
      // Holding shutdown_mutex_ across the closed_ check and the insert means no record enters the
      // queue after run() has set closed_ and begun its final count.
      std::lock_guard lock(shutdown_mutex_);
      if (closed_) {
        logging::warn(kDrainTarget, "Telemetry: record {} pushed after shutdown and dropped",
                      record.record_key());
        return;
      }
      queue_full_dropped_ += queue_.insert(QueuedRecord{std::move(*envelope), encoded->size()});
      return;
    }
  } else {
    reason = std::move(std::get<std::string>(prepared));
  }
  logging::warn(kDrainTarget, "Telemetry: record {} dropped: {}", record.record_key(), reason);
}

void TelemetryDrain::report_queue_drops() {
  // exchange(0) reads and clears the counter in one step, so drops counted while the warning is
  // logged are reported the next time.
  if (auto dropped = queue_full_dropped_.exchange(0); dropped != 0)
    logging::warn(kDrainTarget, "Telemetry: dropped {} record(s) because the queue was full",
                  dropped);
}

// Sends batches until the queue is empty or a batch fails with a non-rejected error. in_flight_
// holds the current batch, so run() can count it if shutdown cuts a send short. Returns nullopt
// once the queue is drained, or the failure text.
async::Future<std::optional<std::string>> TelemetryDrain::flush_queued(ShutdownToken cancel) {
  for (;;) {
    auto batch = queue_.next_batch();
    if (!batch) co_return std::nullopt;
    in_flight_ = std::move(*batch);
    // Starts as a transient failure, so a batch popped after cancellation is put back instead of
    // dropped.
    std::expected<void, SendError> result = std::unexpected(SendError::transient("shutting down"));
    if (!cancel.is_cancelled()) {
      auto work = send(sender_, in_flight_->request, in_flight_->label);
      auto stop = keystead::wait_for_shutdown(cancel);
      // Races the send against shutdown; when `sent` holds no value, the result stays transient.
      auto raced = async::run_with_timeout(std::move(work), std::move(stop));
      auto sent = co_await std::move(raced);
      if (sent) result = std::move(*sent);
    }
    if (result) {
      in_flight_.reset();
      continue;
    }
    if (result.error().kind == SendError::Kind::Rejected) {
      logging::warn(kDrainTarget, "Telemetry: request {} rejected and its {} record(s) dropped: {}",
                    in_flight_->label, in_flight_->record_count, result.error().reason);
      in_flight_.reset();
      continue;
    }
    auto text = fmt::format("request {} not sent: {}", in_flight_->label, result.error().reason);
    // Re-inserted at the back of the queue, where it can evict older entries if the queue is full.
    // The flush then stops, so the next attempt waits for the next period.
    queue_full_dropped_ += queue_.insert(std::move(*in_flight_));
    in_flight_.reset();
    co_return text;
  }
}

// Each period is a sleep raced against shutdown. After cancellation the drain closes, flushes once
// more with a default token under kFinalFlushDeadline, then counts what is left.
async::Future<void> TelemetryDrain::run(ShutdownToken cancel, std::chrono::nanoseconds period) {
  for (;;) {
    auto timer = sender_.sleep->sleep(period);
    auto stop = keystead::wait_for_shutdown(cancel);
    auto raced = async::run_with_timeout(std::move(stop), std::move(timer));
    const bool cancelled = co_await std::move(raced);
    if (cancelled) break;
    report_queue_drops();
    auto flush = flush_queued(cancel);
    if (auto text = co_await std::move(flush))
      logging::warn(kDrainTarget, "Telemetry: {}; trying it again at the next flush", *text);
  }

  {
    std::lock_guard lock(shutdown_mutex_);
    closed_ = true;
  }
  in_flight_.reset();
  ShutdownToken never;
  auto final_flush = flush_queued(never);
  auto deadline = sender_.sleep->sleep(kFinalFlushDeadline);
  auto raced = async::run_with_timeout(std::move(final_flush), std::move(deadline));
  (void)co_await std::move(raced);
  report_queue_drops();
  std::uint64_t unsent = 0;
  for (const auto& e : queue_.take_all()) unsent += entry_records(e);
  // in_flight_ can still hold a batch if the deadline ended the final flush during a send, so that
  // batch's records are added to the unsent count.
  if (in_flight_) unsent += in_flight_->record_count;
  in_flight_.reset();
  if (unsent != 0)
    logging::warn(kDrainTarget, "Telemetry: dropped {} record(s) not sent before shutdown", unsent);
}

// Sends one record directly, outside the queue. A refusal becomes a Rejected error, and a record
// handled as a dry-run line counts as success without any send.
async::Future<std::expected<void, SendError>> send_record(TelemetrySender sender,
                                                          const TelemetryRecord& record) {
  auto prepared = prepare_record(sender, record);
  if (auto* reason = std::get_if<std::string>(&prepared))
    co_return std::unexpected(SendError::rejected(std::move(*reason)));
  if (std::holds_alternative<Handled>(prepared)) co_return std::expected<void, SendError>{};
  auto request = telemetry_request_from_envelope(std::get<TelemetryEnvelope>(prepared));
  // The key is copied before the request is moved, so it can label the send.
  auto key = request.idempotency_key;
  auto sending = send(std::move(sender), std::move(request), std::move(key));
  co_return co_await std::move(sending);
}

// The flush period is drawn once per drain. The returned task holds a shared reference, so the
// drain lives until the task ends.
StartedDrain start_drain(TelemetrySender sender, ShutdownToken cancel) {
  const auto period = draw_flush_period();
  auto drain = std::make_shared<TelemetryDrain>(std::move(sender));
  auto task = run_drain(drain, std::move(cancel), period);
  return StartedDrain{std::move(drain), std::move(task)};
}

std::chrono::nanoseconds draw_flush_period() {
  // seconds = 3600 × (0.8 + 0.4 × f), so f = 0.5 gives 3600 s and f = 0.25 gives 3240 s.
  const double seconds = 3600.0 * (0.8 + 0.4 * random_fraction());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace keystead::telemetry

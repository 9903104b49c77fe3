// The telemetry queue and drain: pushes check, measure and queue records without waiting for the
// network; one drain task sends them in batches about hourly and once more at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/future.h"
#include "common/base/shutdown_token.h"
#include "common/telemetry/payload.h"
#include "common/telemetry/sender.h"

namespace keystead::telemetry {

inline constexpr std::string_view kDrainTarget = "nimbra_keystead_common::telemetry::drain";
inline constexpr std::size_t kMaxQueueEntries = 1000;
inline constexpr std::uint64_t kMaxQueueBytes = 4194304;
inline constexpr std::size_t kMaxRecordsPerBatch = 100;
inline constexpr std::chrono::seconds kFinalFlushDeadline{5};

struct QueuedRecord {
  TelemetryEnvelope envelope;
  std::uint64_t request_size = 0;
};

struct TelemetryBatch {
  TelemetryRequest request;
  std::string label;
  std::uint64_t record_count = 0;
  std::uint64_t byte_size = 0;
};

using QueueEntry = std::variant<QueuedRecord, TelemetryBatch>;

// First in, first out, bounded by entry count and summed request size.
class RecordQueue {
 public:
  RecordQueue(std::size_t max_entries = kMaxQueueEntries, std::uint64_t max_bytes = kMaxQueueBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  // Returns the number of records evicted or refused to make room.
  std::uint64_t insert(QueueEntry entry);
  std::optional<TelemetryBatch> next_batch();
  std::vector<QueueEntry> take_all();
  std::size_t size() const;
  std::uint64_t total_bytes() const;

 private:
  std::size_t max_entries_;
  std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<QueueEntry> entries_;
  std::uint64_t total_bytes_ = 0;
};

std::uint64_t entry_weight(const QueueEntry& e) noexcept;
std::uint64_t entry_records(const QueueEntry& e) noexcept;

// The record's validated envelope; Handled when a dry-run line was written instead; or a reason.
struct Handled {};
using Prepared = std::variant<TelemetryEnvelope, Handled, std::string>;
Prepared prepare_record(const TelemetrySender& sender, const TelemetryRecord& record);

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void push(const TelemetryRecord& record) = 0;
};

class TelemetryDrain final : public TelemetrySink {
 public:
  explicit TelemetryDrain(TelemetrySender sender) : sender_(std::move(sender)) {}
  void push(const TelemetryRecord& record) override;

  // Sends queued batches until the queue is empty or a batch is not sent; returns the text
  // "request {} not sent: {}" for the batch put back. Sends race `cancel`.
  async::Future<std::optional<std::string>> flush_queued(ShutdownToken cancel);
  // The drain task: periodic flushes until `cancel`, then the final flush and the report.
  async::Future<void> run(ShutdownToken cancel, std::chrono::nanoseconds period);

  RecordQueue& queue() noexcept { return queue_; }
  const TelemetrySender& sender() const noexcept { return sender_; }

 private:
  void report_queue_drops();

  TelemetrySender sender_;
  RecordQueue queue_;
  std::atomic<std::uint64_t> queue_full_dropped_{0};
  std::mutex shutdown_mutex_;
  bool closed_ = false;
  std::optional<TelemetryBatch> in_flight_;
};

// A drain and its task, not yet spawned: the task holds a handle to the drain for its whole life,
// flushes with a period drawn here once (48 to 72 minutes) and ends after the final flush once
// `cancel` fires. The caller spawns the task on the runtime.
struct StartedDrain {
  std::shared_ptr<TelemetryDrain> drain;
  async::Future<void> task;
};
StartedDrain start_drain(TelemetrySender sender, ShutdownToken cancel);

// Sends one discovery record at once, without the queue: checked as a push would check it, then
// through the sender's retry loop. A refusal is Rejected with its reason.
// Takes references: await at once; do not spawn.
async::Future<std::expected<void, SendError>> send_record(TelemetrySender sender,
                                                          const TelemetryRecord& record);

// 3600 s times a factor uniform in [0.8, 1.2).
std::chrono::nanoseconds draw_flush_period();

}  // namespace keystead::telemetry

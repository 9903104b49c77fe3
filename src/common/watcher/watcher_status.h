#pragma once

// Watcher status records (the JSON files a watcher leaves in its outbox), the command tracker
// that joins a submitted refresh request with the record that answers it, and the status
// scanner task that reads the outboxes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/blocking_pool.h"
#include "base/asio_fwd.h"
#include "base/error.h"
#include "common/base/shutdown_token.h"
#include "common/fs/file_system.h"
#include "common/watcher/watcher_request.h"

namespace keystead::sigilon {

// ---- Status records -------------------------------------------------------------------------

enum class StatusOutcome { success, failure, timeout, not_found, superseded };
std::string_view to_string(StatusOutcome outcome);

inline constexpr std::size_t kStatusSizeLimit = 8192;
inline constexpr std::size_t kErrorDetailLimit = 4096;

struct StatusRecordError {
  enum class Kind { InvalidField, Inconsistent, ErrorDetailTooLong, RecordTooLarge };
  Kind kind = Kind::InvalidField;
  std::string text;  // the key (InvalidField) or the message (Inconsistent)
  // InvalidField("command_id"), Inconsistent("..."), ErrorDetailTooLong, RecordTooLarge.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const StatusRecordError&, const StatusRecordError&) = default;
};

// A status file that is not a status record's JSON.
struct StatusJsonErrorTraits {
  enum class Kind : std::uint8_t { InvalidJson };
  static constexpr std::string_view kName = "StatusJsonError";
  static constexpr std::string_view kind_name(Kind) { return "InvalidJson"; }
};
using StatusJsonError = base::KindError<StatusJsonErrorTraits>;

struct StatusRecord {
  std::string command_id;
  std::string cert_qrn;
  std::string request_created_at;
  StatusOutcome outcome = StatusOutcome::success;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error_detail;

  // Reads the JSON object; the error's text is the reader's description of the fault.
  static std::expected<StatusRecord, StatusJsonError> parse(std::string_view bytes);
  [[nodiscard]] std::optional<StatusRecordError> validate() const;
  [[nodiscard]] std::string to_compact_json() const;
};

struct StatusReadError {
  enum class Kind {
    ReadFailed,
    IsDirectory,
    NotRegularFile,
    TooLarge,
    InvalidJson,
    InvalidFields,
    // Written by neither the watcher's account (the outbox's owner) nor root.
    Untrusted,
  };
  Kind kind = Kind::ReadFailed;
  fs::IoError io;            // ReadFailed
  std::uint64_t size = 0;    // TooLarge
  std::string json;          // InvalidJson
  StatusRecordError fields;  // InvalidFields
  [[nodiscard]] std::string to_string() const;
};

// `{uuid}.status`, hexadecimal digits of either case.
bool is_status_file_name(std::string_view name);
std::optional<std::string_view> status_file_command_id(std::string_view name);
// A full RFC 3339 date-time.
bool is_rfc3339(std::string_view text);

// Opens an entry directly inside the outbox, a link as the link itself.
std::expected<platform::UniqueFd, StatusReadError> open_outbox_entry(const StatusOutbox& outbox,
                                                                     std::string_view name);

// ---- One-shot status channel ----------------------------------------------------------------

struct StatusSlot;

// The sending half: delivers at most one record; dropping it unsent tells the receiver that
// none will come.
class StatusSender {
 public:
  explicit StatusSender(std::shared_ptr<StatusSlot> slot) : slot_(std::move(slot)) {}
  StatusSender(StatusSender&&) noexcept = default;
  StatusSender& operator=(StatusSender&&) = delete;
  ~StatusSender();
  // False (the record dropped) when the receiver is gone.
  bool send(StatusRecord record);

 private:
  std::shared_ptr<StatusSlot> slot_;
};

class StatusReceiver {
 public:
  explicit StatusReceiver(std::shared_ptr<StatusSlot> slot) : slot_(std::move(slot)) {}
  StatusReceiver(StatusReceiver&&) noexcept = default;
  StatusReceiver& operator=(StatusReceiver&&) = delete;
  ~StatusReceiver();
  // Cancelled once a record arrived or the sender is gone.
  [[nodiscard]] ShutdownToken ready() const;
  // The record, if one arrived.
  std::optional<StatusRecord> take();

 private:
  std::shared_ptr<StatusSlot> slot_;
};

// ---- Command tracker ------------------------------------------------------------------------

struct PendingCommand {
  std::string watcher_id;
  std::string command_id;
  std::string certificate_qrn;
  std::string created_at;
  std::shared_ptr<const int> owner;
  StatusSender completion;
};

struct PendingTable {
  std::mutex mutex;
  std::unordered_map<std::string, PendingCommand> commands;
};

// A mutex-guarded ordered set of watcher ids.
class IdSet {
 public:
  // True when `id` was new.
  bool insert(const std::string& id);
  // True when `id` was there.
  bool erase(const std::string& id);

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

// The scanner's wake-up signal: keeps one permit, so a signal given while the scanner is busy
// ends its next wait at once.
class WakeSignal {
 public:
  void signal();
  // Ends at once when a permit is kept (taking it), else at the next signal.
  base::Awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  ShutdownToken current_;
};

using Sleeper = std::function<base::Awaitable<void>(std::chrono::nanoseconds)>;

class WatcherStatusTracker {
 public:
  // `requests_dir` as configured; `watcher_ids` may repeat.
  WatcherStatusTracker(std::string requests_dir, const std::vector<std::string>& watcher_ids);

  const std::string requests_dir;
  const std::shared_ptr<PendingTable> pending = std::make_shared<PendingTable>();
  const std::set<std::string> watcher_ids;
  WakeSignal wake;
  IdSet missing_outbox_warned;
  IdSet truncation_warned;
  WarnedPathSet warned_status_paths;
  WarnedPathSet undeletable_status_paths;
  IdSet outbox_failures;
  // The scanner's and the response wait's timer (tests put a manual clock here).
  Sleeper sleep;
  // Where the scanner's passes over the status files run; inline when empty (tests).
  async::BlockingPool blocking;

  [[nodiscard]] std::size_t pending_count() const;
};
using SharedTracker = std::shared_ptr<WatcherStatusTracker>;

// What a submission returns: the handle to wait on. Destroying it removes its own pending entry.
class SubmittedRequest {
 public:
  SubmittedRequest(std::string command_id, std::shared_ptr<PendingTable> pending,
                   std::shared_ptr<const int> owner, StatusReceiver completion,
                   std::string file_name);
  SubmittedRequest(SubmittedRequest&&) noexcept = default;
  SubmittedRequest& operator=(SubmittedRequest&&) = delete;
  ~SubmittedRequest() { release_pending(); }

  const std::string& command_id() const { return command_id_; }
  const std::string& file_name() const { return file_name_; }
  // Whether the watcher had a status outbox when the request was written (an older watcher
  // writes none, and nothing is waited for).
  bool has_outbox() const { return has_outbox_; }
  void set_has_outbox(bool present) { has_outbox_ = present; }
  StatusReceiver& completion() { return completion_; }
  // Removes the entry if it is still this handle's own.
  void release_pending();

 private:
  std::string command_id_;
  std::shared_ptr<PendingTable> pending_;
  std::shared_ptr<const int> owner_;
  StatusReceiver completion_;
  std::string file_name_;
  bool has_outbox_ = true;
};

// Builds and records the request, writes it into the watcher's inbox under `requests_dir`
// (canonical), and wakes the scanner. "watcher {} is not configured", "command_id {} is already
// pending", or the writer's error.
std::expected<SubmittedRequest, fs::IoError> submit_watcher_request(
    WatcherStatusTracker& tracker, const std::string& requests_dir, std::string_view watcher_id,
    std::string_view certificate_qrn);
// Warns once per watcher that it has no status outbox.
void warn_missing_outbox(WatcherStatusTracker& tracker, const std::string& watcher_id);

// ---- Status scanner -------------------------------------------------------------------------

inline constexpr std::chrono::seconds kScanBusyPeriod{1};
inline constexpr std::chrono::seconds kScanIdlePeriod{30};
inline constexpr std::size_t kScanEntryLimit = 4096;
inline constexpr std::size_t kScanStatusLimit = 256;

// Scans every configured watcher's outbox once.
void scan_all_watcher_outboxes(WatcherStatusTracker& tracker);
void scan_watcher_status_outbox(WatcherStatusTracker& tracker, const std::string& watcher_id);
// The scanner task: a pass after each wake-up or period (1 s while commands are pending, else
// 30 s); at shutdown it drops every pending command and ends.
base::Awaitable<void> run_watcher_status_scanner(SharedTracker tracker, ShutdownToken shutdown);

}  // namespace keystead::sigilon

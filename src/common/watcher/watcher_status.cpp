/*
 * Reads status files that watchers drop into their outboxes and delivers each one to the refresh
 * that waits for it. submit_watcher_request records a pending command, keyed by command id, before
 * writing the request file, and returns a SubmittedRequest whose StatusReceiver shares a one-shot
 * slot with the StatusSender kept in the pending table. run_watcher_status_scanner wakes on the
 * tracker's WakeSignal or a timer, then scans each configured outbox on the blocking pool. Each
 * status file is opened without following links, checked for owner, size and shape, parsed by a
 * strict JSON reader, validated, matched to its pending command, sent through the slot and
 * deleted. On shutdown the pending table is emptied so every sender is destroyed.
 */
#include "common/watcher/watcher_status.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "async/blocking.h"
#include "async/coro.h"
#include "async/steady_sleep.h"
#include "async/timeout.h"
#include "base/debug.h"
#include "base/utf8.h"
#include "common/base/shutdown_wait.h"
#include "common/config/field_validators.h"
#include "common/logging/log.h"
#include "platform/paths.h"
#include "sdk/forgel-json/deserialize.h"

namespace keystead::sigilon {

namespace {

constexpr std::string_view kWatcherStatusTarget = "sigilon_provider::watcher_status";
using fs::IoError;

// ---- Texts that came from a watcher's file, made safe for a log line -------------------------

// Control characters and bytes of broken UTF-8 are escaped, so a status file cannot forge log
// lines or garble the log.
std::string log_safe(std::string_view text) {
  // Validity is judged once for the whole text: if any byte breaks UTF-8, every byte from 0x80 up
  // is escaped, not just the broken ones. A newline becomes \x0a and DEL becomes \x7f.
  const bool utf8 = base::is_valid_utf8(text);
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80))
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(ch);
  }
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only the 8-4-4-4-12 layout of hex digits, in either case, is checked; version and variant bits
// are not.
bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// The 128-byte cap bounds the text before the RFC 3339 parse.
bool valid_timestamp(std::string_view text) {
  return !text.empty() && text.size() <= 128 && is_rfc3339(text);
}

// ---- The JSON reader of a status record -----------------------------------------------------

constexpr std::size_t kMaxNesting = 128;

using forgel::json::JsonToken;
using forgel::json::JsonTokenIterator;

// Escape errors from the JSON library become their text, which ends up in the parse error.
std::expected<std::string, std::string> unescaped(const forgel::json::EscapedStr& s) {
  auto text = s.to_unescaped();
  if (!text) return std::unexpected(text.error().to_string());
  return std::string(text->view());
}

// A successful result that holds no token means the input has ended.
std::expected<std::optional<JsonToken>, std::string> next_token(JsonTokenIterator& it) {
  auto t = it.next();
  if (!t) return std::unexpected(t.error().to_string());
  return std::move(*t);
}

// Skips one value whose first token is `first`, at nesting `depth` (of the enclosing object).
std::expected<void, std::string> skip(JsonTokenIterator& it, const JsonToken& first,
                                      std::size_t depth) {
  // A scalar is a single token, already consumed by the caller, so nothing more is read.
  if (first.kind != JsonToken::Kind::StartArray && first.kind != JsonToken::Kind::StartObject)
    return {};
  // `level` counts open containers, the enclosing object included, and the loop ends when the
  // value's own bracket returns it to `depth`. From depth 1, `[ {}, [] ]` goes 2, 3, 2, 3, 2, 1
  // and stops.
  std::size_t level = depth + 1;
  // Nesting deeper than kMaxNesting, counting the status object, is an error rather than being
  // walked.
  if (level > kMaxNesting) return std::unexpected("recursion limit exceeded");
  while (level > depth) {
    auto t = next_token(it);
    if (!t) return std::unexpected(t.error());
    // A file that ends inside the skipped value is rejected.
    if (!*t) return std::unexpected("EOF while parsing a value");
    switch ((*t)->kind) {
      case JsonToken::Kind::StartArray:
      case JsonToken::Kind::StartObject:
        if (++level > kMaxNesting) return std::unexpected("recursion limit exceeded");
        break;
      case JsonToken::Kind::EndArray:
      case JsonToken::Kind::EndObject:
        --level;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

// ---- Status records -------------------------------------------------------------------------

std::string_view to_string(StatusOutcome outcome) {
  // These are the exact spellings the reader accepts and to_compact_json writes.
  switch (outcome) {
    case StatusOutcome::success:
      return "success";
    case StatusOutcome::failure:
      return "failure";
    case StatusOutcome::timeout:
      return "timeout";
    case StatusOutcome::not_found:
      return "not_found";
    case StatusOutcome::superseded:
      return "superseded";
  }
  // Reached only for a value outside the named cases, which reads as failure.
  return "failure";
}

// Renders the kind with its field or reason in quotes, such as InvalidField("cert_qrn"); the two
// size kinds carry no text.
std::string StatusRecordError::debug() const {
  switch (kind) {
    case Kind::InvalidField:
      return fmt::format("InvalidField(\"{}\")", text);
    case Kind::Inconsistent:
      return fmt::format("Inconsistent(\"{}\")", text);
    case Kind::ErrorDetailTooLong:
      return "ErrorDetailTooLong";
    case Kind::RecordTooLarge:
      return "RecordTooLarge";
  }
  return {};
}

// One-line reason used in the malformed-status warning and the delete error. For TooLarge found by
// reading, `size` is one past the limit rather than the true size.
std::string StatusReadError::to_string() const {
  switch (kind) {
    case Kind::ReadFailed:
      return "read failed: " + io.text;
    case Kind::IsDirectory:
      return "a directory";
    case Kind::NotRegularFile:
      return "not a regular file";
    case Kind::TooLarge:
      return fmt::format("{} bytes exceeds the {}-byte limit", size, kStatusSizeLimit);
    case Kind::InvalidJson:
      return "invalid JSON: " + json;
    case Kind::InvalidFields:
      return "invalid status fields: " + fields.debug();
    case Kind::Untrusted:
      return "not written by the watcher's account or root";
  }
  return {};
}

bool is_rfc3339(std::string_view t) {
  // Reads exactly `n` decimal digits starting at `at`, failing if they run past the end or hit a
  // non-digit.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The fixed part is YYYY-MM-DD, a separator and hh:mm:ss, 19 characters. The length test comes
  // before any index past the year, whose own digits are bounds-checked.
  if (!digits(0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' ||
      !digits(8, 2, day))
    return false;
  // Lowercase t and a space are accepted as the separator, as well as T.
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!digits(11, 2, hour) || t[13] != ':' || !digits(14, 2, minute) || t[16] != ':' ||
      !digits(17, 2, second))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  // Leap years are those divisible by 4 but not by 100, or divisible by 400; only February gains a
  // day.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is accepted as a leap second.
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  // An optional fraction must have at least one digit; its length is not capped.
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  // A zone is required; the text cannot end after the seconds or the fraction.
  if (i >= t.size()) return false;
  if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size();
  if (t[i] != '+' && t[i] != '-') return false;
  int oh = 0, om = 0;
  // An offset is exactly ±hh:mm, such as "+05:30", and must end the text, with hours up to 23 and
  // minutes up to 59.
  if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om))
    return false;
  return i + 6 == t.size() && oh <= 23 && om <= 59;
}

namespace {

// The reader proper; its text is the description `StatusRecord::parse` carries.
std::expected<StatusRecord, std::string> parse_status_json(std::string_view bytes) {
  JsonTokenIterator it(bytes);
  auto first = next_token(it);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected("EOF while parsing a value");
  // Only an object is a status; an array or scalar at the top level is refused.
  if ((*first)->kind != JsonToken::Kind::StartObject)
    return std::unexpected("invalid type: expected a status object");

  StatusRecord r;
  // Every key, known or unknown, goes into `seen`, so any repeated key rejects the file, and the
  // required-field check below can test presence through it.
  std::set<std::string> seen;
  bool have_outcome = false;
  for (;;) {
    auto t = next_token(it);
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::unexpected("EOF while parsing an object");
    if ((*t)->kind == JsonToken::Kind::EndObject) break;
    // The key is unescaped before it is compared, so an escaped spelling of a known key counts as
    // that key.
    auto key = unescaped((*t)->str);
    if (!key) return std::unexpected(key.error());
    if (!seen.insert(*key).second)
      return std::unexpected(fmt::format("duplicate field `{}`", *key));
    auto v = next_token(it);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected("EOF while parsing a value");
    const JsonToken& value = **v;
    const bool is_null = value.kind == JsonToken::Kind::ValueNull;
    const bool is_string = value.kind == JsonToken::Kind::ValueString;

    // Reads the current value as a string. With `nullable`, JSON null gives an empty optional;
    // otherwise anything but a string is a type error that names the key.
    auto string_value =
        [&](bool nullable) -> std::expected<std::optional<std::string>, std::string> {
      if (nullable && is_null) return std::optional<std::string>{};
      if (!is_string)
        return std::unexpected(fmt::format("invalid type: expected a string for `{}`", *key));
      auto s = unescaped(value.str);
      if (!s) return std::unexpected(s.error());
      return std::optional<std::string>(std::move(*s));
    };
    auto set_required = [&](std::string& field) -> std::expected<void, std::string> {
      auto s = string_value(false);
      if (!s) return std::unexpected(s.error());
      field = std::move(**s);
      return {};
    };
    auto set_optional = [&](std::optional<std::string>& field) -> std::expected<void, std::string> {
      auto s = string_value(true);
      if (!s) return std::unexpected(s.error());
      field = std::move(*s);
      return {};
    };

    std::expected<void, std::string> done;
    // Required string fields reject null, while the optional time and detail fields treat null as
    // absent.
    if (*key == "command_id") {
      done = set_required(r.command_id);
    } else if (*key == "cert_qrn") {
      done = set_required(r.cert_qrn);
    } else if (*key == "request_created_at") {
      done = set_required(r.request_created_at);
    } else if (*key == "outcome") {
      std::string text;
      done = set_required(text);
      if (done) {
        // The text is matched against to_string of each variant, so the accepted spellings are
        // exactly those the record writes back.
        static constexpr StatusOutcome kAll[] = {StatusOutcome::success, StatusOutcome::failure,
                                                 StatusOutcome::timeout, StatusOutcome::not_found,
                                                 StatusOutcome::superseded};
        auto found = std::find_if(std::begin(kAll), std::end(kAll),
                                  [&](StatusOutcome o) { return to_string(o) == text; });
        // The unknown text comes from the file, so it is escaped before it goes into the error.
        if (found == std::end(kAll))
          return std::unexpected(
              fmt::format("unknown variant `{}`, expected one of `success`, `failure`, `timeout`, "
                          "`not_found`, `superseded`",
                          log_safe(text)));
        r.outcome = *found;
        have_outcome = true;
      }
    } else if (*key == "exit_code") {
      // Null leaves exit_code empty. A number the library classes as Float is refused even if
      // whole, and so is an integer outside the 32-bit range.
      if (!is_null) {
        if (value.kind != JsonToken::Kind::ValueNumber ||
            value.number.kind() == forgel::Number::Kind::Float)
          return std::unexpected("invalid type: expected an integer for `exit_code`");
        auto i32 = value.number.to_i32();
        if (!i32) return std::unexpected("invalid value: `exit_code` is outside the i32 range");
        r.exit_code = *i32;
      }
    } else if (*key == "started_at") {
      done = set_optional(r.started_at);
    } else if (*key == "completed_at") {
      done = set_optional(r.completed_at);
    } else if (*key == "error_detail") {
      done = set_optional(r.error_detail);
    } else {
      // Unknown keys are allowed; their values are consumed whole so the next token is again a
      // key, and depth 1 stands for the status object.
      done = skip(it, value, 1);
    }
    if (!done) return std::unexpected(done.error());
  }
  // Presence is checked after the whole object, so fields may come in any order; exit_code, the
  // times and the detail may be missing entirely.
  for (const char* required : {"command_id", "cert_qrn", "request_created_at", "outcome"})
    if (!seen.contains(required))
      return std::unexpected(fmt::format("missing field `{}`", required));
  if (!have_outcome) return std::unexpected("missing field `outcome`");
  auto rest = next_token(it);
  if (!rest) return std::unexpected(rest.error());
  // Anything after the closing brace, even a second object, makes the file invalid.
  if (*rest) return std::unexpected("trailing characters");
  return r;
}

}  // namespace

std::expected<StatusRecord, StatusJsonError> StatusRecord::parse(std::string_view bytes) {
  auto r = parse_status_json(bytes);
  // Wraps the reader's text as an InvalidJson error.
  if (!r) return std::unexpected(StatusJsonError(StatusJsonError::Kind::InvalidJson, r.error()));
  return std::move(*r);
}

// Checks run in a fixed order, and only the first problem is returned.
std::optional<StatusRecordError> StatusRecord::validate() const {
  using K = StatusRecordError::Kind;
  auto field = [](std::string key) { return StatusRecordError{K::InvalidField, std::move(key)}; };
  auto inconsistent = [](std::string text) {
    return StatusRecordError{K::Inconsistent, std::move(text)};
  };
  if (!is_uuid_shape(command_id)) return field("command_id");
  // The validator returns a value only when the QRN is invalid.
  if (config::validate_certificate_qrn("cert_qrn", cert_qrn)) return field("cert_qrn");
  if (!valid_timestamp(request_created_at)) return field("request_created_at");
  if (started_at && !valid_timestamp(*started_at)) return field("started_at");
  if (completed_at && !valid_timestamp(*completed_at)) return field("completed_at");
  // Outcomes split by whether a command ran. not_found and superseded must have no times, exit
  // code or detail. The others need both times. success needs exit code exactly 0, and a missing
  // code also fails because an empty optional is not 0. failure accepts any code but 0, or none.
  // timeout must have none.
  switch (outcome) {
    case StatusOutcome::not_found:
    case StatusOutcome::superseded:
      if (started_at || completed_at) return inconsistent("no command ran but times are set");
      if (exit_code) return inconsistent("exit code without a finished command");
      if (error_detail) return inconsistent("error detail without a command");
      break;
    case StatusOutcome::success:
    case StatusOutcome::failure:
    case StatusOutcome::timeout:
      if (!started_at || !completed_at) return inconsistent("a command ran but has no times");
      if (outcome == StatusOutcome::success && exit_code != 0)
        return inconsistent("success needs exit code 0");
      if (outcome == StatusOutcome::failure && exit_code == 0)
        return inconsistent("failure has exit code 0");
      if (outcome == StatusOutcome::timeout && exit_code)
        return inconsistent("exit code without a finished command");
      break;
  }
  // The limit applies to the detail's length in bytes.
  if (error_detail && error_detail->size() > kErrorDetailLimit)
    return StatusRecordError{K::ErrorDetailTooLong, {}};
  // The record is measured as to_compact_json re-serializes it, not as it was read, so whitespace
  // and unknown keys in the file do not count.
  if (to_compact_json().size() > kStatusSizeLimit) return StatusRecordError{K::RecordTooLarge, {}};
  return std::nullopt;
}

std::string StatusRecord::to_compact_json() const {
  // Keys come in a fixed order, each key is always present and absent values are written as null,
  // so one record always yields the same text.
  std::string out = "{\"command_id\":";
  append_json_string(out, command_id);
  out += ",\"cert_qrn\":";
  append_json_string(out, cert_qrn);
  out += ",\"request_created_at\":";
  append_json_string(out, request_created_at);
  out += ",\"outcome\":";
  append_json_string(out, to_string(outcome));
  out += ",\"exit_code\":";
  out += exit_code ? std::to_string(*exit_code) : "null";
  auto optional = [&](std::string_view key, const std::optional<std::string>& v) {
    out += ",\"";
    out += key;
    out += "\":";
    if (v)
      append_json_string(out, *v);
    else
      out += "null";
  };
  optional("started_at", started_at);
  optional("completed_at", completed_at);
  optional("error_detail", error_detail);
  out += "}";
  return out;
}

bool is_status_file_name(std::string_view name) {
  // 43 characters: a 36-character UUID shape followed by the 7 of ".status".
  return name.size() == 43 && name.ends_with(".status") && is_uuid_shape(name.substr(0, 36));
}

std::optional<std::string_view> status_file_command_id(std::string_view name) {
  if (!is_status_file_name(name)) return std::nullopt;
  // Cutting at 36 is safe only because the name has passed the check.
  return name.substr(0, 36);
}

std::expected<platform::UniqueFd, StatusReadError> open_outbox_entry(const StatusOutbox& outbox,
                                                                     std::string_view name) {
  using K = StatusReadError::Kind;
  auto read_failed = [](IoError e) { return StatusReadError{K::ReadFailed, std::move(e)}; };
  // The entry is opened as it is, a link as the link, beneath the outbox handle.
  auto fd = open_entry(outbox.outbox, name);
  if (!fd) {
    // EISDIR is the OS code that open_entry keeps for a directory name.
    if (fd.error().os_code == EISDIR) return std::unexpected(StatusReadError{K::IsDirectory});
    return std::unexpected(read_failed(fd.error()));
  }
  // holds tells whether the outbox contains the opened handle; when it does not, the entry is
  // treated as not a regular status file.
  auto in_place = outbox.outbox.holds(fd->get());
  if (!in_place) return std::unexpected(read_failed(IoError::from_errno(in_place.error().code)));
  if (!*in_place) return std::unexpected(StatusReadError{K::NotRegularFile});
  return std::move(*fd);
}

// ---- One-shot status channel ----------------------------------------------------------------

struct StatusSlot {
  std::mutex mutex;
  std::optional<StatusRecord> value;
  bool receiver_gone = false;
  ShutdownToken ready;
};

StatusSender::~StatusSender() {
  if (slot_) slot_->ready.cancel();  // unsent: no record will come
}

bool StatusSender::send(StatusRecord record) {
  // Moving the slot out makes the sender single-use: a second send finds nothing and returns
  // false, and the destructor no longer cancels.
  auto slot = std::move(slot_);
  if (!slot) return false;
  {
    std::lock_guard lock(slot->mutex);
    // When the receiver has gone, the record is dropped, false is returned and `ready` is not
    // cancelled by this send.
    if (slot->receiver_gone) return false;
    slot->value = std::move(record);
  }
  // Cancelled after the lock is released, so whatever the token wakes can lock the slot and take
  // the value.
  slot->ready.cancel();
  return true;
}

// Marking the slot makes a later send fail, and any record already sent is freed.
StatusReceiver::~StatusReceiver() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->receiver_gone = true;
  slot_->value.reset();
}

// The token fires both when a record is sent and when the sender is dropped unsent; take() tells
// the two apart. It needs a receiver that still holds its slot.
ShutdownToken StatusReceiver::ready() const { return slot_->ready; }

// Yields the record at most once; later calls, or a call after an unsent sender was dropped, give
// nothing.
std::optional<StatusRecord> StatusReceiver::take() {
  std::lock_guard lock(slot_->mutex);
  auto out = std::move(slot_->value);
  slot_->value.reset();
  return out;
}

// ---- Tracker --------------------------------------------------------------------------------

bool IdSet::insert(const std::string& id) {
  // True only for a new id; callers use this to warn once per watcher.
  std::lock_guard lock(mutex_);
  return ids_.insert(id).second;
}

// True only when the id was present, which lets a recovery be logged once.
bool IdSet::erase(const std::string& id) {
  std::lock_guard lock(mutex_);
  return ids_.erase(id) > 0;
}

// The permit means a signal given while nobody waits still wakes the next wait; several signals
// before a wait collapse into one.
void WakeSignal::signal() {
  ShutdownToken current;
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
    current = current_;
  }
  // Cancels, outside the lock, the token of the wait in progress, if there is one.
  current.cancel();
}

base::Awaitable<void> WakeSignal::wait() {
  ShutdownToken token;
  {
    std::lock_guard lock(mutex_);
    // A pending permit is consumed and the wait returns at once.
    if (permit_) {
      permit_ = false;
      co_return;
    }
    // Each wait installs a fresh token; only the latest registered wait is woken by signal.
    current_ = token;
  }
  auto woken = wait_for_shutdown(token);
  co_await std::move(woken);
  std::lock_guard lock(mutex_);
  // Clears the permit set by the waking signal, so that signal does not also satisfy the next
  // wait.
  permit_ = false;
}

// `sleep` makes the timer that the scanner races against the wake signal; it defaults to the async
// sleep.
WatcherStatusTracker::WatcherStatusTracker(std::string dir, const std::vector<std::string>& ids)
    : requests_dir(std::move(dir)),
      watcher_ids(ids.begin(), ids.end()),
      sleep([](std::chrono::nanoseconds d) { return async::sleep_for(d); }) {}

// Read by the scanner on each pass to choose its period.
std::size_t WatcherStatusTracker::pending_count() const {
  std::lock_guard lock(pending->mutex);
  return pending->commands.size();
}

SubmittedRequest::SubmittedRequest(std::string command_id, std::shared_ptr<PendingTable> pending,
                                   std::shared_ptr<const int> owner, StatusReceiver completion,
                                   std::string file_name)
    : command_id_(std::move(command_id)),
      pending_(std::move(pending)),
      owner_(std::move(owner)),
      completion_(std::move(completion)),
      file_name_(std::move(file_name)) {}

// Removes this request's table entry unless the scanner has already taken it. The owner pointer
// must match, so only the entry this handle created is ever removed.
void SubmittedRequest::release_pending() {
  if (!pending_) return;
  std::optional<PendingCommand> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(pending_->mutex);
    auto it = pending_->commands.find(command_id_);
    if (it != pending_->commands.end() && it->second.owner == owner_) {
      // The moved-out entry is destroyed after the lock, its sender's destructor cancelling
      // `ready` with no record.
      dropped.emplace(std::move(it->second));
      pending_->commands.erase(it);
    }
  }
}

std::expected<SubmittedRequest, IoError> submit_watcher_request(WatcherStatusTracker& tracker,
                                                                const std::string& requests_dir,
                                                                std::string_view watcher_id,
                                                                std::string_view certificate_qrn) {
  // The request, with its random id and sequence number, is built before the watcher id is
  // checked, so a rejected id still uses a sequence number.
  auto request = WatcherRequest::create(certificate_qrn);
  if (!request) return std::unexpected(request.error());
  const std::string id(watcher_id);
  // Only ids the tracker was built with are accepted, which are the ids the scanner walks.
  if (!tracker.watcher_ids.contains(id))
    return std::unexpected(
        IoError{IoError::Kind::InvalidInput, 0, fmt::format("watcher {} is not configured", id)});
  // The watcher's directory is resolved once; the outbox probe and the inbox write happen
  // beneath that handle. Opening it is the probe's first step, so its failures read as the
  // probe's.
  auto watcher = open_watcher_dir(requests_dir, id);
  if (!watcher) return std::unexpected(as_outbox_error(std::move(watcher.error())));
  // A missing outbox is not an error here: the request is still written, and the handle records
  // that there was no outbox.
  auto has_outbox = status_outbox_exists(*watcher);
  if (!has_outbox) return std::unexpected(has_outbox.error());
  auto slot = std::make_shared<StatusSlot>();
  // A fresh allocation whose identity marks this submission; release_pending compares against it.
  auto owner = std::make_shared<const int>(0);
  {
    std::lock_guard lock(tracker.pending->mutex);
    // An id that is already pending is refused rather than overwriting the other entry.
    if (tracker.pending->commands.contains(request->command_id))
      return std::unexpected(
          IoError{IoError::Kind::AlreadyExists, EEXIST,
                  fmt::format("command_id {} is already pending", request->command_id)});
    // Recorded before the file exists, so no status can arrive for an unknown command.
    tracker.pending->commands.emplace(
        request->command_id, PendingCommand{id, request->command_id, request->certificate_qrn,
                                            request->created_at, owner, StatusSender(slot)});
  }
  SubmittedRequest handle(request->command_id, tracker.pending, owner, StatusReceiver(slot),
                          request->file_name);
  handle.set_has_outbox(*has_outbox);
  if (auto written = write_watcher_request(*watcher, *request); !written)
    return std::unexpected(written.error());  // the handle's destruction drops the entry
  // Wakes the scanner so the next pass, and the busy period it then chooses, start without waiting
  // out the idle timer.
  tracker.wake.signal();
  return handle;
}

void warn_missing_outbox(WatcherStatusTracker& tracker, const std::string& watcher_id) {
  // At most once per watcher id for the tracker's lifetime.
  if (!tracker.missing_outbox_warned.insert(watcher_id)) return;
  logging::warn(kWatcherStatusTarget,
                "Watcher {} has an inbox but no status outbox {}, so it predates status reports: "
                "its refresh requests are queued without waiting for a result and reported as "
                "written but not reloaded. Upgrade the watcher to get reload results.",
                watcher_id, join_path(join_path(tracker.requests_dir, watcher_id), "outbox"));
}

// ---- Scanner --------------------------------------------------------------------------------

namespace {

void report_outbox_error(WatcherStatusTracker& t, const std::string& watcher_id,
                         std::string_view verb, const std::string& path, const IoError& error) {
  // The first failure per watcher is a warning; repeats log at debug until a successful scan
  // clears the mark and logs the recovery.
  if (t.outbox_failures.insert(watcher_id))
    logging::warn(kWatcherStatusTarget,
                  "Could not {} watcher status outbox {}, retrying on later scans: {}", verb, path,
                  error.text);
  else
    logging::debug(kWatcherStatusTarget, "Could not {} watcher status outbox {}: {}", verb, path,
                   error.text);
}

// Reads and checks one status file; `owners` are the uids of the watcher's account.
std::expected<StatusRecord, StatusReadError> read_status_file(const StatusOutbox& outbox,
                                                              const std::string& name,
                                                              const std::vector<uid_t>& owners) {
  using K = StatusReadError::Kind;
  auto read_failed = [](const platform::OsError& e) {
    return StatusReadError{K::ReadFailed, IoError::from_errno(e.code)};
  };
  std::string bytes;
  {
    auto entry = open_outbox_entry(outbox, name);
    if (!entry) return std::unexpected(entry.error());
    auto info = platform::handle_info(entry->get());
    if (!info) return std::unexpected(read_failed(info.error()));
    if (info->is_link()) return std::unexpected(StatusReadError{K::NotRegularFile});
    if (info->is_dir()) return std::unexpected(StatusReadError{K::IsDirectory});
    // A FIFO or a device would block or never end; only plain files are read.
    if (!info->is_regular()) return std::unexpected(StatusReadError{K::NotRegularFile});
    // uid 0 is always accepted; otherwise the file's owner must be one of `owners`.
    if (info->uid != 0 && std::find(owners.begin(), owners.end(), info->uid) == owners.end())
      return std::unexpected(StatusReadError{K::Untrusted});
    // The size from metadata is checked first, so a file already known to be oversized is never
    // read.
    if (info->size > kStatusSizeLimit) {
      StatusReadError e{K::TooLarge};
      e.size = info->size;
      return std::unexpected(e);
    }
    // Reads through a handle reopened from the checked one, so the bytes come from the file that
    // was inspected.
    auto file = platform::reopen_for_reading(entry->get());
    if (!file) return std::unexpected(read_failed(file.error()));
    // Reads one byte past the limit to catch a file that grew after the size check; such a file
    // reports limit+1 as its size.
    auto read = platform::read_up_to(file->get(), kStatusSizeLimit + 1);
    if (!read) return std::unexpected(read_failed(read.error()));
    if (read->size() > kStatusSizeLimit) {
      StatusReadError e{K::TooLarge};
      e.size = kStatusSizeLimit + 1;
      return std::unexpected(e);
    }
    bytes = std::move(*read);
  }
  auto record = StatusRecord::parse(bytes);
  if (!record) {
    StatusReadError e{K::InvalidJson};
    e.json = record.error().text();
    return std::unexpected(e);
  }
  // A record that parses must still pass validate(); a failure there becomes InvalidFields.
  if (auto bad = record->validate()) {
    StatusReadError e{K::InvalidFields};
    e.fields = *bad;
    return std::unexpected(e);
  }
  return std::move(*record);
}

void delete_watcher_status(WatcherStatusTracker& t, const StatusOutbox& outbox,
                           const std::string& name, const std::string& path) {
  std::string failure;
  auto entry = open_outbox_entry(outbox, name);
  if (entry) {
    // Removes the name only if it still names the opened file, so a file put in its place since
    // the open is left alone.
    auto removed = outbox.outbox.unlink_if_same(name, entry->get());
    if (removed) return;
    // ENOENT means the file vanished between the open and the unlink.
    if (removed.error().code == ENOENT) {
      logging::debug(kWatcherStatusTarget, "Watcher status {} was already deleted", path);
      return;
    }
    failure = removed.error().to_string();
  } else if (entry.error().kind == StatusReadError::Kind::ReadFailed) {
    if (entry.error().io.kind == IoError::Kind::NotFound) {
      logging::debug(kWatcherStatusTarget, "Watcher status {} was already deleted", path);
      return;
    }
    failure = entry.error().io.text;
  } else {
    failure = entry.error().to_string();
  }
  logging::error(kWatcherStatusTarget,
                 "Failed to delete watcher status {}, skipping it on later scans: {}", path,
                 failure);
  // Later scans skip this path until pruning drops it, which happens once a complete listing no
  // longer shows it.
  t.undeletable_status_paths.note(path);
}

void log_command_completion(const std::string& watcher_id, const PendingCommand& command,
                            const StatusRecord& record) {
  // not_found and superseded are logged under the failure class; success logs at info, timeout at
  // warn and the rest at error.
  const std::string_view cls = record.outcome == StatusOutcome::success   ? "success"
                               : record.outcome == StatusOutcome::timeout ? "timeout"
                                                                          : "failure";
  const std::string line = fmt::format(
      "Watcher refresh command completed: watcher={}, cert_qrn={}, command_id={}, outcome={}, "
      "exit_code={}, request_created_at={}, started_at={}, completed_at={}, error_detail={}",
      watcher_id, command.certificate_qrn, command.command_id, cls,
      base::debug_string(record.exit_code), record.request_created_at,
      base::debug_string(record.started_at), base::debug_string(record.completed_at),
      base::debug_string(record.error_detail));
  if (cls == "success")
    logging::info(kWatcherStatusTarget, "{}", line);
  else if (cls == "timeout")
    logging::warn(kWatcherStatusTarget, "{}", line);
  else
    logging::error(kWatcherStatusTarget, "{}", line);
}

void handle_status_file(WatcherStatusTracker& t, const std::string& watcher_id,
                        const StatusOutbox& outbox, const std::string& name,
                        const std::vector<uid_t>& owners) {
  using K = StatusReadError::Kind;
  const std::string path = join_path(outbox.path, name);
  // A path whose deletion failed is not reread on every scan.
  if (t.undeletable_status_paths.contains(path)) return;
  auto record = read_status_file(outbox, name, owners);
  if (!record) {
    const auto& e = record.error();
    // A read error is treated as passing: it is warned once and retried on later scans, and the
    // file is never deleted for it.
    if (e.kind == K::ReadFailed) {
      if (t.warned_status_paths.note(path))
        logging::warn(kWatcherStatusTarget,
                      "Could not read watcher status {}, retrying on the next scan: {}", path,
                      e.io.text);
      return;
    }
    // A directory with a status name is warned about once and left in place.
    if (e.kind == K::IsDirectory) {
      if (t.warned_status_paths.note(path))
        logging::warn(kWatcherStatusTarget,
                      "Ignoring directory {} in the watcher status outbox: it has a status name "
                      "but is not a status",
                      path);
      return;
    }
    // Any other read error means the file is malformed: its warn-once mark is cleared and the file
    // is deleted.
    t.warned_status_paths.erase(path);
    logging::warn(kWatcherStatusTarget, "Deleting malformed watcher status {}: {}", path,
                  log_safe(e.to_string()));
    delete_watcher_status(t, outbox, name, path);
    return;
  }
  // A readable file clears any earlier read warning, so a new failure warns again.
  t.warned_status_paths.erase(path);
  const std::string_view name_id = std::string_view(name).substr(0, 36);
  // A file whose name id differs from its body id is deleted without touching the pending table.
  if (name_id != record->command_id) {
    logging::warn(kWatcherStatusTarget,
                  "Deleting watcher status {}: filename command_id={} does not match body "
                  "command_id={}",
                  path, name_id, record->command_id);
    delete_watcher_status(t, outbox, name, path);
    return;
  }
  std::optional<PendingCommand> completed;  // its sender goes after the lock is released
  {
    std::lock_guard lock(t.pending->mutex);
    // The command id is looked up, then the watcher, QRN and creation time recorded at submission
    // must all match; an unknown or mismatched status is deleted without completing anything.
    auto it = t.pending->commands.find(record->command_id);
    if (it == t.pending->commands.end()) {
      logging::warn(kWatcherStatusTarget,
                    "Deleting unknown watcher status: watcher={}, command_id={}, cert_qrn={}",
                    watcher_id, record->command_id, record->cert_qrn);
    } else if (it->second.watcher_id != watcher_id ||
               it->second.certificate_qrn != record->cert_qrn ||
               it->second.created_at != record->request_created_at) {
      logging::warn(kWatcherStatusTarget,
                    "Deleting stale watcher status: watcher={}, command_id={}, cert_qrn={}",
                    watcher_id, record->command_id, record->cert_qrn);
    } else {
      completed.emplace(std::move(it->second));
      t.pending->commands.erase(it);
      log_command_completion(watcher_id, *completed, *record);
      completed->completion.send(std::move(*record));  // dropped when nobody waits any more
    }
  }
  // Every path that reaches this point deletes the file, whether or not it completed a command.
  delete_watcher_status(t, outbox, name, path);
}

}  // namespace

void scan_watcher_status_outbox(WatcherStatusTracker& t, const std::string& watcher_id) {
  auto outbox = open_status_outbox(t.requests_dir, watcher_id);
  if (!outbox) {
    if (outbox.error().kind == IoError::Kind::NotFound) return;  // a watcher without outbox
    report_outbox_error(t, watcher_id, "open",
                        join_path(join_path(t.requests_dir, watcher_id), "outbox"), outbox.error());
    return;
  }
  // The outbox is verified before and after the listing, so names read from a moved or replaced
  // outbox are never used.
  if (auto same = verify_outbox_unchanged(*outbox); !same) {
    report_outbox_error(t, watcher_id, "list", outbox->path, same.error());
    return;
  }
  std::vector<std::string> names;
  bool truncated = false;
  {
    auto reader = platform::DirectoryReader::open(outbox->outbox.fd());
    if (!reader) {
      report_outbox_error(t, watcher_id, "list", outbox->path,
                          IoError::from_errno(reader.error().code));
      return;
    }
    std::size_t entries = 0;
    for (;;) {
      // kScanEntryLimit counts every entry read, and kScanStatusLimit counts only status-named
      // ones; reaching either stops the listing and marks it truncated.
      if (entries >= kScanEntryLimit) {
        truncated = true;
        break;
      }
      auto next = reader->next();
      if (!next) {
        report_outbox_error(t, watcher_id, "list", outbox->path,
                            IoError::from_errno(next.error().code));
        return;
      }
      if (!*next) break;
      ++entries;
      if (!is_status_file_name(**next)) continue;
      names.push_back(std::move(**next));
      if (names.size() >= kScanStatusLimit) {
        truncated = true;
        break;
      }
    }
  }
  if (auto same = verify_outbox_unchanged(*outbox); !same) {
    report_outbox_error(t, watcher_id, "list", outbox->path, same.error());
    return;
  }
  // A successful listing ends a failure streak and logs the recovery once.
  if (t.outbox_failures.erase(watcher_id))
    logging::info(kWatcherStatusTarget, "Watcher status outbox {} can be read again", outbox->path);
  // A truncated listing does no pruning, because paths left unread may still exist.
  if (truncated) {
    if (t.truncation_warned.insert(watcher_id))
      logging::warn(kWatcherStatusTarget,
                    "Watcher status outbox {} has more entries than one scan reads ({} entries or "
                    "{} statuses); the rest are read on later scans",
                    outbox->path, kScanEntryLimit, kScanStatusLimit);
  } else {
    // Warn-once and undeletable marks for files no longer listed are dropped, so both sets hold
    // only current files.
    std::set<std::string> listed;
    for (const auto& n : names) listed.insert(join_path(outbox->path, n));
    t.warned_status_paths.prune(outbox->path, listed);
    t.undeletable_status_paths.prune(outbox->path, listed);
  }
  // The watcher's account owns its directory or its outbox; status files are trusted from that
  // account or root only.
  std::vector<uid_t> owners;
  // A uid that cannot be read is left out; if neither can be read, only files owned by uid 0 are
  // accepted.
  for (int fd : {outbox->watcher.fd(), outbox->outbox.fd()})
    if (auto info = platform::handle_info(fd)) owners.push_back(info->uid);
  for (const auto& name : names) handle_status_file(t, watcher_id, *outbox, name, owners);
}

void scan_all_watcher_outboxes(WatcherStatusTracker& t) {
  // Watchers are scanned one after another, in the set's order.
  for (const auto& id : t.watcher_ids) scan_watcher_status_outbox(t, id);
}

base::Awaitable<void> run_watcher_status_scanner(SharedTracker tracker, ShutdownToken shutdown) {
  // On shutdown the wake is signalled, so a wait in progress ends at once instead of running out
  // its timer.
  auto on_stop = shutdown.on_cancel([t = tracker.get()] { t->wake.signal(); });
  while (!shutdown.is_cancelled()) {
    // The period is chosen anew on each pass: the busy period while any request is pending, the
    // idle period otherwise.
    const auto period = tracker->pending_count() > 0 ? kScanBusyPeriod : kScanIdlePeriod;
    auto woken = tracker->wake.wait();
    auto timer = tracker->sleep(period);
    // Whichever finishes first, the wake or the timer, starts the next pass.
    co_await async::run_with_timeout(std::move(woken), std::move(timer));
    if (shutdown.is_cancelled()) break;
    // The pass makes blocking file-system calls: it runs on the blocking pool.
    auto pass = [t = tracker] {
      scan_all_watcher_outboxes(*t);
      return true;
    };
    co_await async::run_blocking(tracker->blocking, std::move(pass));
  }
  // The shutdown callback is removed before the table is emptied.
  on_stop.reset();
  // Every waiting refresh learns that no record will come.
  std::unordered_map<std::string, PendingCommand> dropped;
  {
    std::lock_guard lock(tracker->pending->mutex);
    // The table is swapped out under the lock and its entries are destroyed after it is released,
    // each sender's destructor cancelling its slot with no record.
    dropped.swap(tracker->pending->commands);
  }
}

}  // namespace keystead::sigilon

/*
 * Builds refresh requests, places them in a watcher's inbox and opens the watcher's status outbox,
 * always working beneath a SecureDir handle for the watcher directory, which is opened once from
 * the requests directory. Link and not-a-directory failures are turned into fixed InvalidInput
 * texts, which as_outbox_error and the string-based write_watcher_request recognise by comparing
 * texts and re-word for their callers. A request gets a random version-4 id, a whole-second UTC
 * creation time and a file name led by milliseconds and a process-wide sequence number. It is
 * written under a random hidden temporary name, flushed and renamed without replacing anything.
 * WarnedPathSet is a small locked set for warn-once bookkeeping.
 */
#include "common/watcher/watcher_request.h"

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "common/config/field_validators.h"
#include "crypto/api/api.h"
#include "platform/file_access.h"
#include "platform/paths.h"
#include "sdk/forgel-json/escape.h"

namespace keystead::sigilon {

namespace {

using fs::IoError;

IoError invalid_input(std::string text) {
  return IoError{IoError::Kind::InvalidInput, 0, std::move(text)};
}
IoError other(std::string text) { return IoError{IoError::Kind::Other, 0, std::move(text)}; }
// The error is rebuilt from the OS code alone, so its kind follows the errno (a missing entry
// gives NotFound).
IoError os_error(const platform::OsError& e) { return IoError::from_errno(e.code); }

// These texts are compared verbatim by as_outbox_error and the string-based write_watcher_request,
// so changing one changes how those callers re-word the failure.
constexpr std::string_view kBadWatcherId = "watcher_id is not a valid single path segment";
constexpr std::string_view kOutboxNotDir =
    "status outbox path is a reparse point or not a directory";
constexpr std::string_view kOutboxThroughLink = "status outbox path was reached through a link";
constexpr std::string_view kInboxThroughLink = "watcher inbox is reached through a link";
constexpr std::string_view kRequestsDirNotDir =
    "watcher requests directory is a symlink or not a directory";
constexpr std::string_view kWatcherThroughLink = "watcher directory was reached through a link";

// The validator returns an error only for an invalid id, so an empty result means the id is usable
// as a single path segment.
bool valid_watcher_id(std::string_view id) {
  return !config::validate_watcher_id("watcher_id", id).has_value();
}

// The number of UTF-16 code units of a UTF-8 name (bytes for anything else).
std::size_t utf16_units(std::string_view name) {
  std::size_t n = 0;
  for (unsigned char c : name) {
    if ((c & 0xC0) == 0x80) continue;
    // Continuation bytes are skipped. A lead byte from 0xF0 starts a four-byte sequence, which
    // UTF-16 needs a surrogate pair for. Example: "aé" is 3 bytes but 2 units, and a four-byte
    // character alone counts 2.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Process-wide; fetch_add gives concurrent creators distinct numbers, which order requests made in
// the same millisecond.
std::atomic<std::uint64_t> request_sequence{0};

// Two lowercase digits per byte, high nibble first: 0xAB becomes "ab".
std::string hex_lower(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// The slash is added only when needed; an empty `dir` yields `name` alone.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::expected<std::string, IoError> canonicalize_requests_dir(const std::string& path) {
  auto real = platform::real_path(path);
  if (!real) return std::unexpected(os_error(real.error()));
  return std::move(*real);
}

// The id is checked before any file-system call. When the root is opened, ELOOP or ENOTDIR means
// it is a link or not a directory; when the child is opened, ELOOP or EXDEV means it was reached
// through a link.
std::expected<platform::SecureDir, IoError> open_watcher_dir(const std::string& requests_dir,
                                                             std::string_view watcher_id) {
  if (!valid_watcher_id(watcher_id))
    return std::unexpected(invalid_input(std::string(kBadWatcherId)));
  auto root = platform::SecureDir::open(requests_dir);
  if (!root) {
    if (root.error().code == ELOOP || root.error().code == ENOTDIR)
      return std::unexpected(invalid_input(std::string(kRequestsDirNotDir)));
    return std::unexpected(os_error(root.error()));
  }
  auto watcher = root->open_dir(watcher_id);
  if (!watcher) {
    if (watcher.error().code == ELOOP || watcher.error().code == EXDEV)
      return std::unexpected(invalid_input(std::string(kWatcherThroughLink)));
    return std::unexpected(os_error(watcher.error()));
  }
  return std::move(*watcher);
}

std::expected<platform::UniqueFd, IoError> open_entry(const platform::SecureDir& dir,
                                                      std::string_view name) {
  // The length is measured in UTF-16 units, so names from 1 to 32767 units pass on to the platform
  // call.
  const std::size_t units = utf16_units(name);
  if (units == 0 || units > 32767)
    return std::unexpected(invalid_input("empty or oversized relative path"));
  auto fd = dir.open_entry(name);
  if (!fd) {
    // EISDIR is kept as the OS code so that open_outbox_entry can tell a directory from other
    // failures.
    if (fd.error().code == EISDIR)
      return std::unexpected(IoError{IoError::Kind::Other, EISDIR, "the name is a directory"});
    return std::unexpected(os_error(fd.error()));
  }
  return std::move(*fd);
}

std::expected<StatusOutbox, IoError> open_status_outbox(const platform::SecureDir& watcher,
                                                        std::string path) {
  // A missing outbox comes back through os_error as NotFound, which the existence probes and the
  // scanner treat as "no outbox".
  auto outbox = watcher.open_dir("outbox");
  if (!outbox) {
    if (outbox.error().code == ELOOP || outbox.error().code == EXDEV)
      return std::unexpected(invalid_input(std::string(kOutboxThroughLink)));
    return std::unexpected(os_error(outbox.error()));
  }
  StatusOutbox out;
  out.path = std::move(path);
  out.outbox = std::move(*outbox);
  return out;
}

IoError as_outbox_error(IoError error) {
  // Re-words the two open_watcher_dir texts in outbox terms; every other error passes through
  // unchanged.
  if (error.text == kRequestsDirNotDir) return invalid_input(std::string(kOutboxNotDir));
  if (error.text == kWatcherThroughLink) return invalid_input(std::string(kOutboxThroughLink));
  return error;
}

std::expected<StatusOutbox, IoError> open_status_outbox(const std::string& requests_dir,
                                                        std::string_view watcher_id) {
  auto watcher = open_watcher_dir(requests_dir, watcher_id);
  if (!watcher) return std::unexpected(as_outbox_error(std::move(watcher.error())));
  // The joined path is used only for messages; the open itself goes through the watcher handle.
  auto out = open_status_outbox(*watcher, join_path(join_path(requests_dir, watcher_id), "outbox"));
  // The watcher handle moves into the result, so the watcher directory stays pinned as long as the
  // outbox does.
  if (out) out->watcher = std::move(*watcher);
  return out;
}

std::expected<void, IoError> verify_outbox_unchanged(const StatusOutbox& outbox) {
  if (!outbox.outbox.verify())
    return std::unexpected(other("status outbox path changed while enumerating entries"));
  return {};
}

std::expected<bool, IoError> status_outbox_exists(const platform::SecureDir& watcher) {
  // The opened outbox is thrown away, so no message path is needed.
  auto opened = open_status_outbox(watcher, {});
  if (opened) return true;
  if (opened.error().kind == IoError::Kind::NotFound) return false;
  return std::unexpected(opened.error());
}

std::expected<bool, IoError> status_outbox_exists(const std::string& requests_dir,
                                                  std::string_view watcher_id) {
  auto opened = open_status_outbox(requests_dir, watcher_id);
  if (opened) return true;
  if (opened.error().kind == IoError::Kind::NotFound) return false;
  return std::unexpected(opened.error());
}

// When the set is full and `path` is new, everything is cleared first. With 4096 entries, a new
// path leaves a set of one and returns true; a known path clears nothing and returns false.
bool WarnedPathSet::note(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (paths_.size() >= kBound && !paths_.contains(path)) paths_.clear();
  return paths_.insert(path).second;
}

void WarnedPathSet::erase(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(path);
}

bool WarnedPathSet::contains(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

// The prefix is compared component by component, so "/a/bc" is not under "/a/b". `dir` itself is
// never dropped, because a path must have more components than `dir`.
void WarnedPathSet::prune(std::string_view dir, const std::set<std::string>& keep) {
  const auto prefix = platform::path_components(dir);
  std::lock_guard lock(mutex_);
  for (auto it = paths_.begin(); it != paths_.end();) {
    const auto parts = platform::path_components(*it);
    const bool under =
        parts.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
    if (under && !keep.contains(*it))
      it = paths_.erase(it);
    else
      ++it;
  }
}

std::size_t WarnedPathSet::size() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  out.append(forgel::json::escape_string(text).view());
  out.push_back('"');
}

WatcherRequest WatcherRequest::build(std::string_view certificate_qrn,
                                     const std::array<std::uint8_t, 16>& random,
                                     std::chrono::system_clock::time_point now,
                                     std::uint64_t sequence) {
  // Sets the version nibble to 4 and the top variant bits to binary 10, which marks the random
  // bytes as a version-4 UUID.
  auto b = random;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_lower(b.data(), b.size());
  WatcherRequest r;
  // Grouped 8-4-4-4-12 from the 32 hex digits.
  r.command_id = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4),
                             hex.substr(12, 4), hex.substr(16, 4), hex.substr(20, 12));
  r.certificate_qrn = std::string(certificate_qrn);
  // Milliseconds go into the file name; whole seconds, floored, feed gmtime_r for the UTC text.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  r.created_at = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // `{:03}` pads the sequence to at least three digits: ms 1000 and sequence 7 give
  // "1000-007-<id>.cmd".
  r.file_name = fmt::format("{}-{:03}-{}.cmd", ms, sequence, r.command_id);
  // Keys are written in a fixed order and every value is escaped as a JSON string.
  r.body = "{\"command_id\":";
  append_json_string(r.body, r.command_id);
  r.body += ",\"certificate_qrn\":";
  append_json_string(r.body, r.certificate_qrn);
  r.body += ",\"created_at\":";
  append_json_string(r.body, r.created_at);
  r.body += "}";
  return r;
}

std::expected<WatcherRequest, IoError> WatcherRequest::create(std::string_view certificate_qrn) {
  // The time is read before the randomness and the sequence number.
  const auto now = std::chrono::system_clock::now();
  std::array<std::uint8_t, 16> random{};
  // On a random failure nothing is built, and no sequence number is used, because fetch_add comes
  // after.
  if (!crypto::api::rand_fill(random)) return std::unexpected(other("random generation failed"));
  const std::uint64_t sequence = request_sequence.fetch_add(1);
  return build(certificate_qrn, random, now, sequence);
}

std::expected<void, IoError> write_watcher_request(const platform::SecureDir& watcher,
                                                   const WatcherRequest& request) {
  std::array<std::uint8_t, 16> random{};
  if (!crypto::api::rand_fill(random)) return std::unexpected(other("random generation failed"));
  // A fresh random hidden name per write, so concurrent writers into one inbox never pick the same
  // temporary file.
  const std::string temp_name = "." + hex_lower(random.data(), random.size()) + ".tmp";
  auto inbox = watcher.open_dir("inbox");
  if (!inbox) {
    // ELOOP or ENOTDIR means the inbox is a link or not a directory, and EXDEV means it was
    // reached through a link; other errors keep their OS code.
    if (inbox.error().code == ELOOP || inbox.error().code == ENOTDIR)
      return std::unexpected(invalid_input("watcher inbox is a symlink or not a directory"));
    if (inbox.error().code == EXDEV)
      return std::unexpected(invalid_input(std::string(kInboxThroughLink)));
    return std::unexpected(os_error(inbox.error()));
  }
  // Requests carry no secret; the watcher may run under another account and must read them.
  auto file = inbox->create_new(temp_name, 0644);
  if (!file) return std::unexpected(os_error(file.error()));

  auto commit = [&]() -> std::expected<void, IoError> {
    // Before any byte is written, the created file must still be an entry of the inbox and the
    // inbox must still verify; otherwise nothing is written.
    auto in_place = inbox->holds(file->get());
    if (!in_place) return std::unexpected(os_error(in_place.error()));
    if (!*in_place || !inbox->verify())
      return std::unexpected(other("watcher inbox changed while writing"));
    // The body is written and synced before the rename, so the final name never shows a partial
    // request.
    if (auto w = platform::write_all(file->get(), request.body); !w)
      return std::unexpected(os_error(w.error()));
    if (auto s = platform::sync_handle(file->get()); !s)
      return std::unexpected(os_error(s.error()));
    // The directory is flushed after the rename: a request reported as submitted survives a
    // crash.
    if (auto r = inbox->rename_noreplace(temp_name, request.file_name); !r)
      return std::unexpected(os_error(r.error()));
    return {};
  };
  auto committed = commit();
  if (!committed) {
    (void)inbox->unlink(temp_name);
    return committed;
  }
  return {};
}

std::expected<void, IoError> write_watcher_request(const std::string& requests_dir,
                                                   std::string_view watcher_id,
                                                   const WatcherRequest& request) {
  auto watcher = open_watcher_dir(requests_dir, watcher_id);
  if (!watcher) {
    // Both link and not-a-directory failures of the path are reported in inbox terms.
    if (watcher.error().text == kRequestsDirNotDir || watcher.error().text == kWatcherThroughLink)
      return std::unexpected(invalid_input(std::string(kInboxThroughLink)));
    return std::unexpected(watcher.error());
  }
  return write_watcher_request(*watcher, request);
}

}  // namespace keystead::sigilon

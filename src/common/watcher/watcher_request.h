#pragma once

// The watcher requests directory: one directory per watcher holding `inbox` (refresh requests
// from us) and `outbox` (status files from the watcher). The whole tree is writable by the
// watcher, so every access goes through the platform's secure directory handle: the watcher
// directory is resolved once per piece of work and everything else is opened beneath it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/fs/file_system.h"
#include "platform/dir_handle.h"

namespace keystead::sigilon {

// An opened status outbox. `path` is the path as joined (requests dir / watcher id / outbox),
// for messages; the handles pin the watcher directory and the outbox while the value lives.
struct StatusOutbox {
  std::string path;
  platform::SecureDir watcher;
  platform::SecureDir outbox;
};

// `dir` joined with `name`.
std::string join_path(std::string_view dir, std::string_view name);

// The absolute path with links resolved.
std::expected<std::string, fs::IoError> canonicalize_requests_dir(const std::string& path);

// Opens the directory of `watcher_id` under `requests_dir`: the one resolution of a path per
// piece of work; everything after it happens beneath the handle.
std::expected<platform::SecureDir, fs::IoError> open_watcher_dir(const std::string& requests_dir,
                                                                 std::string_view watcher_id);

// A failure of open_watcher_dir as the outbox probe reports it: a requests directory that is a
// link or no directory, and a watcher directory reached through a link, in the probe's words.
fs::IoError as_outbox_error(fs::IoError error);

// Opens the outbox of `watcher_id` under `requests_dir`, or beneath an opened watcher directory
// (`path` for messages). A missing outbox (or watcher directory) is a NotFound error.
std::expected<StatusOutbox, fs::IoError> open_status_outbox(const std::string& requests_dir,
                                                            std::string_view watcher_id);
std::expected<StatusOutbox, fs::IoError> open_status_outbox(const platform::SecureDir& watcher,
                                                            std::string path);
// Opens the entry `name` of `dir` as it is (a link as the link); "empty or oversized relative
// path", or "the name is a directory" (os code EISDIR).
std::expected<platform::UniqueFd, fs::IoError> open_entry(const platform::SecureDir& dir,
                                                          std::string_view name);
// "status outbox path changed while enumerating entries" when the outbox moved.
std::expected<void, fs::IoError> verify_outbox_unchanged(const StatusOutbox& outbox);
// Whether the watcher has a status outbox; errors other than NotFound are returned.
std::expected<bool, fs::IoError> status_outbox_exists(const std::string& requests_dir,
                                                      std::string_view watcher_id);
std::expected<bool, fs::IoError> status_outbox_exists(const platform::SecureDir& watcher);

// A bounded, mutex-guarded set of paths for warn-once bookkeeping.
class WarnedPathSet {
 public:
  static constexpr std::size_t kBound = 4096;
  // Adds `path` (emptying a full set first when it is new); true when it was new.
  bool note(const std::string& path);
  void erase(const std::string& path);
  [[nodiscard]] bool contains(const std::string& path) const;
  // Drops every path under `dir` that is not in `keep`.
  void prune(std::string_view dir, const std::set<std::string>& keep);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// JSON string escaping: `"` and `\` escaped, \b \t \n \f \r, other control characters as
// \u00XX; everything else as it is.
void append_json_string(std::string& out, std::string_view text);

// One refresh request for a watcher.
struct WatcherRequest {
  std::string command_id;       // random version-4 UUID, lowercase
  std::string certificate_qrn;  // as configured
  std::string created_at;       // RFC 3339, whole seconds, "Z"
  std::string file_name;        // "{ms}-{seq:03}-{command_id}.cmd"
  std::string body;             // compact JSON

  // Draws the command id and takes the next sequence number; "random generation failed".
  static std::expected<WatcherRequest, fs::IoError> create(std::string_view certificate_qrn);
  static WatcherRequest build(std::string_view certificate_qrn,
                              const std::array<std::uint8_t, 16>& random,
                              std::chrono::system_clock::time_point now, std::uint64_t sequence);
};

// Writes the request into `requests_dir`/`watcher_id`/inbox (or the inbox beneath an opened
// watcher directory): created under a temporary name beside it, flushed, renamed without
// replacing anything, and the inbox flushed after the rename.
std::expected<void, fs::IoError> write_watcher_request(const std::string& requests_dir,
                                                       std::string_view watcher_id,
                                                       const WatcherRequest& request);
std::expected<void, fs::IoError> write_watcher_request(const platform::SecureDir& watcher,
                                                       const WatcherRequest& request);

}  // namespace keystead::sigilon

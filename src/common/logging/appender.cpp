#include "common/logging/appender.h"

#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/append_file.h"
#include "platform/os_error.h"
#include "platform/private_file.h"
#include "platform/system.h"

namespace keystead::logging {
namespace {

namespace fs = std::filesystem;

std::string os_text(int code) { return platform::OsError{code}.to_string(); }

// Log lines can tell a reader much about the system, so they are not for everyone: files are
// read by the owner and the group, directories opened by them too. (Records at TRACE, which
// could carry message bodies, are never enabled, so no file needs the owner alone.)
constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kLogDirMode = 0750;

// Opens the log file for appending, creating it kLogFileMode. A link in its place is not
// followed (lines would land in whatever file it names), nor is a file with other names (a hard
// link), and anything but a regular file is refused; the text names the path.
std::expected<platform::AppendFile, LoggingError> open_log_file(const std::string& path) {
  auto file = platform::AppendFile::open(path, kLogFileMode);
  if (file) return std::move(*file);
  std::string why;
  switch (file.error().kind) {
    case platform::AppendOpenFailure::NotRegular:
      why = "not a regular file";
      break;
    case platform::AppendOpenFailure::SymbolicLink:
      why = "it is a symbolic link, which is not followed";
      break;
    case platform::AppendOpenFailure::HardLink:
      why = "it has other names (a hard link), which is not followed";
      break;
    case platform::AppendOpenFailure::System:
      why = file.error().os.to_string();
      break;
  }
  return std::unexpected(LoggingError(LoggingError::Kind::OpenFile,
                                      fmt::format("cannot open log file {}", path),
                                      base::text_source(std::move(why))));
}

// Compresses the file `from` into gzip bytes; nothing when it cannot be read or compressed.
std::expected<std::string, std::string> gzip_bytes(const std::string& from) {
  auto in = platform::SequentialReader::open(from);
  if (!in) return std::unexpected(in.error().to_string());
  z_stream z{};
  // 15 window bits, plus 16 for the gzip wrapper.
  if (::deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected("cannot start compression");
  std::string out;
  std::vector<unsigned char> buf(1 << 16), chunk(1 << 16);
  int flush = Z_NO_FLUSH;
  std::string failure;
  while (flush != Z_FINISH && failure.empty()) {
    auto n = in->read(buf);
    if (!n) {
      failure = n.error().to_string();
      break;
    }
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = buf.data();
    z.avail_in = static_cast<uInt>(*n);
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      if (::deflate(&z, flush) == Z_STREAM_ERROR) {
        failure = "compression failed";
        break;
      }
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  ::deflateEnd(&z);
  if (!failure.empty()) return std::unexpected(failure);
  return out;
}

// Compresses `from` into `to` through the private-file writer, so that `to` is either whole or
// absent. Returns the failure's text.
std::optional<std::string> gzip_file(const std::string& from, const std::string& to) {
  auto bytes = gzip_bytes(from);
  if (!bytes) return bytes.error();
  platform::PrivateAccess access;
  access.mode = kLogFileMode;
  auto written = platform::write_file_atomically(to, *bytes, access);
  if (!written) return written.error().text;
  return std::nullopt;
}

// One background thread for every appender: roll jobs run in the order they were made, so
// the shifting of archive indices never overtakes an earlier compression.
class Compressor {
 public:
  static Compressor& instance() {
    static Compressor c;
    return c;
  }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    jobs_.push_back(std::move(job));
    ++submitted_;
    cv_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    const std::uint64_t target = submitted_;
    cv_.wait(lock, [&] { return finished_ >= target; });
  }

  ~Compressor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and every job is done
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      ++finished_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t submitted_ = 0, finished_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// The roll job: older archives move up one index (the oldest beyond the count is dropped),
// then `pending` is compressed into index 0. A file that cannot be compressed (a full disk, say)
// is kept uncompressed in the window as "<stem>_0.log", and the failure reported once until a
// compression works again: history is never dropped for want of space to compress it.
void finish_roll(const std::string& archive_dir, const std::string& stem,
                 const std::string& pending, const std::shared_ptr<std::atomic<bool>>& reported) {
  auto archive = [&](int i, std::string_view ext) {
    return (fs::path(archive_dir) / fmt::format("{}_{}.{}", stem, i, ext)).string();
  };
  // Each index holds one archive, compressed or not.
  for (int i = kArchiveCount - 2; i >= 0; --i) {
    for (std::string_view ext : {"gz", "log"}) {
      std::error_code ec;
      if (!fs::exists(archive(i, ext), ec)) continue;
      fs::remove(archive(i + 1, ext == "gz" ? "log" : "gz"), ec);
      fs::rename(archive(i, ext), archive(i + 1, ext), ec);
    }
  }
  auto failure = gzip_file(pending, archive(0, "gz"));
  std::error_code ec;
  if (!failure) {
    fs::remove(pending, ec);
    reported->store(false);
    return;
  }
  const std::string kept = archive(0, "log");
  fs::rename(pending, kept, ec);
  const bool moved = !ec;
  if (!reported->exchange(true)) {
    const std::string text = fmt::format(
        "Rolled log file could not be compressed into {}: {}; kept uncompressed as {}\n",
        archive(0, "gz"), *failure, moved ? kept : pending);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

bool process_alive(long pid) {
  return pid > 0 && platform::process_is_running(static_cast<std::uint64_t>(pid));
}

// The process id in "<prefix><pid>-<n>" or "<prefix><pid>.tmp"; -1 when there is none.
long pid_after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return -1;
  name.remove_prefix(prefix.size());
  long pid = 0;
  std::size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < INT_MAX) {
    pid = pid * 10 + (name[i++] - '0');
  }
  return i == 0 ? -1 : pid;
}

// Leftovers of rolls that a process which has since ended did not finish: its moved-aside
// files are archived now, oldest first, and its partial archives removed. Files of a
// process that is still running (another instance on the same directory) are left alone.
void recover_interrupted_rolls(const std::string& archive_dir, const std::string& stem,
                               const std::shared_ptr<std::atomic<bool>>& reported) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, std::string>> pending;
  const std::string rolling_prefix = fmt::format(".{}.rolling-", stem);
  const std::string archive_prefix = stem + "_";
  for (const auto& entry : fs::directory_iterator(archive_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(rolling_prefix)) {
      if (process_alive(pid_after(name, rolling_prefix))) continue;
      // Only a regular file can be a moved-aside log: anything else under the name (a FIFO
      // would block the reading for ever, and the stop that waits for it) is left alone.
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) {
        const std::string text = fmt::format("Skipped {} in the log archive: not a regular file\n",
                                             entry.path().string());
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        continue;
      }
      std::error_code time_ec;
      pending.emplace_back(entry.last_write_time(time_ec), entry.path().string());
    } else if (name.starts_with(archive_prefix) && name.ends_with(".tmp")) {
      // "<stem>_<i>.gz.<pid>.tmp", or "<stem>_<i>.gz.tmp" from before the id was added.
      const auto gz = name.find(".gz.");
      if (gz == std::string::npos) continue;
      const std::string_view after(name.c_str() + gz + 4);
      const long pid = after == "tmp" ? -1 : pid_after(after, "");
      std::error_code remove_ec;
      if (!process_alive(pid)) fs::remove(entry.path(), remove_ec);
    }
  }
  std::sort(pending.begin(), pending.end());
  // Temporary files of archives an ended process did not finish writing.
  for (const auto& left : platform::remove_leftover_temp_files(archive_dir)) (void)left;
  for (auto& [time, path] : pending) {
    Compressor::instance().submit([archive_dir, stem, path = std::move(path), reported] {
      finish_roll(archive_dir, stem, path, reported);
    });
  }
}

}  // namespace

std::string local_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  // Converting to local time is the costly part; records arrive many per second, so each
  // thread keeps the texts of the last second it formatted.
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local std::string cached_date_time, cached_offset;
  if (secs.count() != cached_second) {
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    cached_date_time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    cached_offset = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    cached_second = secs.count();
  }
  std::string out = cached_date_time;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += cached_offset;
  return out;
}

std::string encode(Layout layout, const Record& r) {
  if (layout == Layout::MessageOnly) return fmt::format("{}\n", r.message);
  return fmt::format("{} {} {} - {}\n", local_timestamp(r.time), level_name(r.level), r.target,
                     r.message);
}

void ConsoleAppender::append(const Record& record) {
  std::string line = encode(layout_, record);
  std::lock_guard lock(mu_);
  // A reader that went away (EPIPE) or a full disk loses the line; the error is cleared so
  // that the next line tries again, and never reaches the code that logged.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    std::clearerr(stdout);
  }
}

void ConsoleAppender::flush() {
  std::lock_guard lock(mu_);
  std::fflush(stdout);
}

std::expected<std::unique_ptr<RollingFileAppender>, LoggingError> RollingFileAppender::build(
    const std::string& dir, const std::string& stem, Layout layout, std::uint64_t size_limit) {
  const std::string archive_pattern = (fs::path(dir) / "archive" / (stem + "_{}.gz")).string();
  if (!base::is_valid_utf8(archive_pattern)) {
    return std::unexpected(LoggingError(
        LoggingError::Kind::DirectoryNotUtf8,
        fmt::format("log directory {} is not valid UTF-8", base::from_utf8_lossy(dir))));
  }
  if (auto ec = platform::make_directories(dir, kLogDirMode)) {
    return std::unexpected(
        LoggingError(LoggingError::Kind::CreateDirectory,
                     fmt::format("cannot create log directory {}", base::from_utf8_lossy(dir)),
                     base::text_source(os_text(ec.value()))));
  }
  const std::string path = (fs::path(dir) / (stem + ".log")).string();
  auto opened = open_log_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto size = opened->size();
  if (!size)
    return std::unexpected(LoggingError(LoggingError::Kind::OpenFile,
                                        fmt::format("cannot open log file {}", path),
                                        base::text_source(size.error().to_string())));
  auto reported = std::make_shared<std::atomic<bool>>(false);
  recover_interrupted_rolls((fs::path(dir) / "archive").string(), stem, reported);
  auto app = std::unique_ptr<RollingFileAppender>(
      new RollingFileAppender(dir, stem, layout, size_limit, std::move(*opened), *size));
  app->compression_failure_reported_ = std::move(reported);
  return app;
}

RollingFileAppender::RollingFileAppender(std::string dir, std::string stem, Layout layout,
                                         std::uint64_t limit, platform::AppendFile file,
                                         std::uint64_t size)
    : dir_(std::move(dir)),
      stem_(std::move(stem)),
      path_((fs::path(dir_) / (stem_ + ".log")).string()),
      archive_dir_((fs::path(dir_) / "archive").string()),
      layout_(layout),
      limit_(limit),
      file_(std::move(file)),
      size_(size) {}

RollingFileAppender::~RollingFileAppender() = default;

void RollingFileAppender::append(const Record& record) {
  std::string line = encode(layout_, record);
  std::lock_guard lock(mu_);
  if (!file_.is_open()) {
    auto opened = open_log_file(path_);
    if (!opened) return;
    file_ = std::move(*opened);
  }
  // A failed write is lost; it never reaches the code that logged.
  if (file_.write_all(line)) size_ += line.size();
  if (size_ > limit_) roll();
}

void RollingFileAppender::roll() {
  int code = platform::make_directories(archive_dir_, kLogDirMode).value();
  // The full file is moved aside under a unique name at once, so that writing can go on in a
  // new file; shifting the archives and compressing happen in the background, in order.
  const std::string pending =
      (fs::path(archive_dir_) /
       fmt::format(".{}.rolling-{}-{}", stem_, platform::current_process_id(), ++roll_seq_))
          .string();
  if (code == 0) {
    std::error_code ec;
    fs::rename(path_, pending, ec);
    code = ec.value();
  }
  if (code != 0) {
    // The file cannot be archived: it is emptied instead, so that it stays bounded, and the
    // failure is reported once (logging cannot report its own failure through itself).
    if (!roll_failure_reported_) {
      roll_failure_reported_ = true;
      const std::string text = fmt::format(
          "Log file {} could not be rolled into {}: {}; it is emptied each time it passes {} "
          "bytes until rolling works again\n",
          path_, archive_dir_, os_text(code), limit_);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
    if (file_.truncate()) size_ = 0;
    return;
  }
  roll_failure_reported_ = false;
  file_.close();
  if (auto reopened = open_log_file(path_)) file_ = std::move(*reopened);
  size_ = 0;
  Compressor::instance().submit([archive_dir = archive_dir_, stem = stem_, pending,
                                 reported = compression_failure_reported_] {
    finish_roll(archive_dir, stem, pending, reported);
  });
}

void RollingFileAppender::flush() { wait_for_archives(); }

void wait_for_archives() { Compressor::instance().wait_idle(); }

}  // namespace keystead::logging

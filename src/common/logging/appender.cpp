#include "common/logging/appender.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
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
#include "platform/os_error.h"

namespace keystead::logging {
namespace {

namespace fs = std::filesystem;

std::string os_text(int code) { return platform::OsError{code}.to_string(); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Compresses `from` into `to` (written beside it first, under a name that carries this
// process's id, then renamed into place).
bool gzip_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const std::string tmp = fmt::format("{}.{}.tmp", to, ::getpid());
  gzFile out = ::gzopen(tmp.c_str(), "wb");
  if (out == nullptr) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::gzclose(out) != Z_OK) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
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
// then `pending` is compressed into index 0. A file that cannot be compressed is dropped, so
// that the archive directory never holds more than the archives and the job in progress.
void finish_roll(const std::string& archive_dir, const std::string& stem,
                 const std::string& pending) {
  auto archive = [&](int i) {
    return (fs::path(archive_dir) / fmt::format("{}_{}.gz", stem, i)).string();
  };
  for (int i = kArchiveCount - 2; i >= 0; --i) ::rename(archive(i).c_str(), archive(i + 1).c_str());
  gzip_file(pending, archive(0));
  ::unlink(pending.c_str());
}

bool process_alive(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (pid == ::getpid()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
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
void recover_interrupted_rolls(const std::string& archive_dir, const std::string& stem) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, std::string>> pending;
  const std::string rolling_prefix = fmt::format(".{}.rolling-", stem);
  const std::string archive_prefix = stem + "_";
  for (const auto& entry : fs::directory_iterator(archive_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(rolling_prefix)) {
      if (process_alive(pid_after(name, rolling_prefix))) continue;
      std::error_code time_ec;
      pending.emplace_back(entry.last_write_time(time_ec), entry.path().string());
    } else if (name.starts_with(archive_prefix) && name.ends_with(".tmp")) {
      // "<stem>_<i>.gz.<pid>.tmp", or "<stem>_<i>.gz.tmp" from before the id was added.
      const auto gz = name.find(".gz.");
      if (gz == std::string::npos) continue;
      const std::string_view after(name.c_str() + gz + 4);
      const long pid = after == "tmp" ? -1 : pid_after(after, "");
      if (!process_alive(pid)) ::unlink(entry.path().c_str());
    }
  }
  std::sort(pending.begin(), pending.end());
  for (auto& [time, path] : pending) {
    Compressor::instance().submit(
        [archive_dir, stem, path = std::move(path)] { finish_roll(archive_dir, stem, path); });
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

std::expected<std::unique_ptr<RollingFileAppender>, std::string> RollingFileAppender::build(
    const std::string& dir, const std::string& stem, Layout layout, std::uint64_t size_limit) {
  const std::string archive_pattern = (fs::path(dir) / "archive" / (stem + "_{}.gz")).string();
  if (!base::is_valid_utf8(archive_pattern)) {
    return std::unexpected(
        fmt::format("log directory {} is not valid UTF-8", base::from_utf8_lossy(dir)));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot create log directory {}: {}",
                                       base::from_utf8_lossy(dir), os_text(ec.value())));
  }
  const std::string path = (fs::path(dir) / (stem + ".log")).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot open log file {}: {}", path, os_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot open log file {}: {}", path, os_text(code)));
  }
  recover_interrupted_rolls((fs::path(dir) / "archive").string(), stem);
  return std::unique_ptr<RollingFileAppender>(new RollingFileAppender(
      dir, stem, layout, size_limit, fd, static_cast<std::uint64_t>(st.st_size)));
}

RollingFileAppender::RollingFileAppender(std::string dir, std::string stem, Layout layout,
                                         std::uint64_t limit, int fd, std::uint64_t size)
    : dir_(std::move(dir)),
      stem_(std::move(stem)),
      path_((fs::path(dir_) / (stem_ + ".log")).string()),
      archive_dir_((fs::path(dir_) / "archive").string()),
      layout_(layout),
      limit_(limit),
      fd_(fd),
      size_(size) {}

RollingFileAppender::~RollingFileAppender() {
  if (fd_ >= 0) ::close(fd_);
}

void RollingFileAppender::append(const Record& record) {
  std::string line = encode(layout_, record);
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
  }
  // A failed write is lost; it never reaches the code that logged.
  if (write_all(fd_, line)) size_ += line.size();
  if (size_ > limit_) roll();
}

void RollingFileAppender::roll() {
  std::error_code ec;
  fs::create_directories(archive_dir_, ec);
  int code = ec.value();
  // The full file is moved aside under a unique name at once, so that writing can go on in a
  // new file; shifting the archives and compressing happen in the background, in order.
  const std::string pending =
      (fs::path(archive_dir_) / fmt::format(".{}.rolling-{}-{}", stem_, ::getpid(), ++roll_seq_))
          .string();
  if (code == 0 && ::rename(path_.c_str(), pending.c_str()) != 0) code = errno;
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
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
    return;
  }
  roll_failure_reported_ = false;
  ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
  Compressor::instance().submit([archive_dir = archive_dir_, stem = stem_, pending] {
    finish_roll(archive_dir, stem, pending);
  });
}

void RollingFileAppender::flush() { wait_for_archives(); }

void wait_for_archives() { Compressor::instance().wait_idle(); }

}  // namespace keystead::logging

#pragma once

// Appenders and line layouts of the logging framework.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "common/logging/logger.h"
#include "platform/append_file.h"

namespace keystead::logging {

enum class Layout {
  // "<local ISO-8601 time> <LEVEL> <target> - <message>\n"
  Ordinary,
  // "<message>\n"
  MessageOnly,
};

// Formats one record in `layout`.
[[nodiscard]] std::string encode(Layout layout, const Record& record);

// Local time in ISO 8601 with the fraction of the second (0, 3, 6 or 9 digits, as needed)
// and the UTC offset as +hh:mm, e.g. "2024-05-01T10:11:12.345+02:00".
[[nodiscard]] std::string local_timestamp(std::chrono::system_clock::time_point time);

class Appender {
 public:
  virtual ~Appender() = default;
  virtual void append(const Record& record) = 0;
  virtual void flush() {}
};

// Writes to standard output.
class ConsoleAppender final : public Appender {
 public:
  explicit ConsoleAppender(Layout layout) : layout_(layout) {}
  void append(const Record& record) override;
  void flush() override;

 private:
  Layout layout_;
  std::mutex mu_;
};

inline constexpr std::uint64_t kRollSizeLimit = 10'485'760;
inline constexpr int kArchiveCount = 5;

// Appends to <dir>/<stem>.log. When a write takes the file past the size limit, the file is
// rolled: its contents become <dir>/archive/<stem>_0.gz, older archives move up one index
// (at most kArchiveCount), and writing continues in a new empty file. Compression runs on a
// background thread so that the writer never waits for it; a rolled file that cannot be
// compressed stays uncompressed in the window as <stem>_0.log (reported once on standard
// error). When the file cannot be rolled it is emptied instead (reported once on standard
// error), so it never grows without bound. Building the appender finishes rolls that an ended
// process left half done. Files are created 0640 and directories 0750; a link in the log
// file's place is refused, not followed.
class RollingFileAppender final : public Appender {
 public:
  static std::expected<std::unique_ptr<RollingFileAppender>, LoggingError> build(
      const std::string& dir, const std::string& stem, Layout layout,
      std::uint64_t size_limit = kRollSizeLimit);
  ~RollingFileAppender() override;

  void append(const Record& record) override;
  // Also waits for pending compressions.
  void flush() override;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  RollingFileAppender(std::string dir, std::string stem, Layout layout, std::uint64_t limit,
                      platform::AppendFile file, std::uint64_t size);
  void roll();  // mu_ held

  std::string dir_, stem_, path_, archive_dir_;
  Layout layout_;
  std::uint64_t limit_;
  std::mutex mu_;
  platform::AppendFile file_;  // closed while the file cannot be reopened after a roll
  std::uint64_t size_;
  std::uint64_t roll_seq_ = 0;
  bool roll_failure_reported_ = false;
  // Set by the background compressor when a rolled file could not be compressed, until one can.
  std::shared_ptr<std::atomic<bool>> compression_failure_reported_;
};

// Waits until every roll handed to the background compressor so far is finished.
void wait_for_archives();

}  // namespace keystead::logging

// Watcher requests, status records, the command tracker and the status scanner, on real
// directories under the temp directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "async/coro.h"
#include "async/steady_sleep.h"
#include "common/logging/logger.h"
#include "common/watcher/watcher_status.h"
#include "sigilon_provider/test_files.h"
#include "support/spawn.h"

namespace keystead::sigilon {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Default QRN for requests and status bodies; it is a well-formed QRN, unlike the "qrn:x" used to
// fail validation.
constexpr const char* kQrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/web";
// A valid lowercase command id, used where only the form of the file name or id matters.
constexpr const char* kId = "0f8e6a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

using testing::read_file;
using testing::write_file;

// Collects log lines "LEVEL message" for the length of a test.
class RecordingLogger final : public logging::Logger {
 public:
  // Swaps itself in as the process logger and restores the previous one on destruction, so nested
  // instances must be destroyed in reverse order.
  RecordingLogger() { previous_ = logging::replace_logger_for_test(this); }
  ~RecordingLogger() override { logging::replace_logger_for_test(previous_); }
  // Accepts every level and target, so DEBUG lines are captured and tests can count them.
  bool enabled(logging::Level, std::string_view) const noexcept override { return true; }
  // Each line is stored as "LEVEL message", so tests can match on a level prefix such as "WARN ";
  // the mutex covers logging from other threads.
  void log(const logging::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(r.level == logging::Level::Error  ? "ERROR "
                                 : r.level == logging::Level::Warn ? "WARN "
                                 : r.level == logging::Level::Info ? "INFO "
                                                                   : "DEBUG ") +
                     std::string(r.message));
  }
  // Counts lines containing needle anywhere, so a test can match a fragment of a message rather
  // than the whole line.
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  // The joined lines are used only as failure output, to show everything that was logged.
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  logging::Logger* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Builds a status file body. The default extra makes a consistent success record with exit code 0
// and both times. extra is pasted straight after outcome, so it must be empty or start with a
// comma. Doubled braces are literal braces in fmt.
std::string status_json(
    std::string_view command_id, std::string_view created_at, std::string_view outcome = "success",
    std::string_view extra =
        R"(,"exit_code":0,"started_at":"2026-12-16T10:00:01Z","completed_at":"2026-12-16T10:00:02Z")",
    std::string_view qrn = kQrn) {
  return fmt::format(
      R"({{"command_id":"{}","cert_qrn":"{}","request_created_at":"{}","outcome":"{}"{}}})",
      command_id, qrn, created_at, outcome, extra);
}

class WatcherDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only w1 gets an inbox and an outbox. The tracker receives the canonical requests path and w1
    // twice; the duplicate collapses to one id.
    dir = testing::fresh_test_dir("keystead_watch_");
    requests = dir / "requests";
    stdfs::create_directories(requests / "w1" / "inbox");
    stdfs::create_directories(requests / "w1" / "outbox");
    // The canonical form resolves any links in the temp path, because the request writer refuses
    // an inbox that is reached through a link.
    canonical = stdfs::canonical(requests).string();
    tracker =
        std::make_shared<WatcherStatusTracker>(canonical, std::vector<std::string>{"w1", "w1"});
  }
  void TearDown() override { stdfs::remove_all(dir); }

  stdfs::path inbox() const { return requests / "w1" / "inbox"; }
  stdfs::path outbox() const { return requests / "w1" / "outbox"; }
  // Sorted so that comparisons do not depend on the order of directory iteration.
  std::vector<std::string> names(const stdfs::path& d) const {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  stdfs::path dir, requests;
  std::string canonical;
  SharedTracker tracker;
};

// ---- Status records -------------------------------------------------------------------------

TEST(StatusRecords, FileNames) {
  // Uppercase hex is accepted in the id part of a status name.
  EXPECT_TRUE(is_status_file_name("0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B.status"));
  EXPECT_EQ(status_file_command_id(std::string(kId) + ".status"), kId);
  // Each name fails in one way: the id is too short, the extension is wrong, an underscore
  // replaces a hyphen, or the id contains the non-hex 'g'.
  for (const std::string& bad : std::vector<std::string>{
           "x.status", std::string(kId) + ".json", "0f8e6a2c_1b3d-4e5f-8a9b-0c1d2e3f4a5b.status",
           "0f8e6a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5g.status"})
    EXPECT_FALSE(is_status_file_name(bad)) << bad;
}

TEST(StatusRecords, ValidationTable) {
  const std::string times =
      R"(,"started_at":"2026-12-16T10:00:01Z","completed_at":"2026-12-16T10:00:02+01:00")";
  // Each case is an outcome plus the extra fields appended after it, with the expected validate()
  // result.
  struct Case {
    std::string outcome, extra, want;  // want: "" for valid, else the debug form
  } cases[] = {
      {"success", ",\"exit_code\":0" + times, ""},
      {"success", times, "Inconsistent(\"success needs exit code 0\")"},
      {"failure", R"(,"error_detail":"boom")" + times, ""},
      {"failure", ",\"exit_code\":0" + times, "Inconsistent(\"failure has exit code 0\")"},
      {"timeout", times, ""},
      {"timeout", ",\"exit_code\":124" + times,
       "Inconsistent(\"exit code without a finished command\")"},
      {"success", ",\"exit_code\":0,\"started_at\":\"2026-12-16T10:00:01Z\"",
       "Inconsistent(\"a command ran but has no times\")"},
      {"not_found", "", ""},
      {"superseded", R"(,"error_detail":"x")", "Inconsistent(\"error detail without a command\")"},
      {"not_found", R"(,"error_detail":"x","started_at":"2026-12-16T10:00:01Z")",
       "Inconsistent(\"no command ran but times are set\")"},
      {"not_found", ",\"exit_code\":1", "Inconsistent(\"exit code without a finished command\")"},
      {"success",
       ",\"exit_code\":0,\"started_at\":\"" + std::string(129, '1') + "\"" +
           times.substr(times.find(",\"completed")),
       "InvalidField(\"started_at\")"},
      {"success",
       ",\"exit_code\":0,\"started_at\":\"2026-02-30T10:00:01Z\"" +
           times.substr(times.find(",\"completed")),
       "InvalidField(\"started_at\")"},
      {"failure", ",\"error_detail\":\"" + std::string(4096, 'e') + "\"" + times, ""},
      {"failure", ",\"error_detail\":\"" + std::string(4097, 'e') + "\"" + times,
       "ErrorDetailTooLong"},
  };
  // Parsing must succeed for every case, because these rules belong to validate() rather than to
  // the parser; this keeps syntax errors and field errors apart.
  for (const auto& c : cases) {
    auto r = StatusRecord::parse(status_json(kId, "2026-12-16T10:00:00Z", c.outcome, c.extra));
    ASSERT_TRUE(r) << r.error().text() << " " << c.extra;
    auto bad = r->validate();
    // validate() returns an empty value for a valid record, so an empty want means the record is
    // valid.
    EXPECT_EQ(bad ? bad->debug() : "", c.want) << c.outcome << c.extra;
  }
  // An empty request_created_at still parses and is caught only by validation.
  auto empty_time = StatusRecord::parse(status_json(kId, "", "not_found", ""));
  ASSERT_TRUE(empty_time);
  EXPECT_EQ(empty_time->validate()->debug(), "InvalidField(\"request_created_at\")");
  auto bad_qrn =
      StatusRecord::parse(status_json(kId, "2026-12-16T10:00:00Z", "not_found", "", "qrn:x"));
  EXPECT_EQ(bad_qrn->validate()->debug(), "InvalidField(\"cert_qrn\")");
}

TEST(StatusRecords, JsonReader) {
  const std::string base = status_json(kId, "2026-12-16T10:00:00Z", "not_found", "");
  // Inserts extra just before the closing brace of base, adding fields to an otherwise valid
  // not_found record.
  auto with = [&](std::string_view extra) {
    std::string s = base;
    s.insert(s.size() - 1, extra);
    return s;
  };
  // A null exit_code counts as absent, and an unknown field with nested objects and arrays is
  // skipped without error.
  auto null_exit = StatusRecord::parse(with(R"(,"exit_code":null,"other":{"a":[1,2]})"));
  ASSERT_TRUE(null_exit) << null_exit.error().text();
  EXPECT_FALSE(null_exit->exit_code);
  EXPECT_FALSE(null_exit->validate());
  // INT32_MIN is the lowest exit code that is accepted.
  EXPECT_EQ(StatusRecord::parse(with(R"(,"exit_code":-2147483648)"))->exit_code, INT32_MIN);
  // 128 nested arrays inside the object exceed the nesting limit; the 127 below stay within it.
  const std::string deep = with(",\"deep\":" + std::string(128, '[') + std::string(128, ']'));
  // Each input is refused: 2^31 overflows int32, 1.5 is not an integer, a second "outcome" key
  // duplicates one, error_detail is a number, text follows the object, required fields are
  // missing, "Success" has the wrong case, and the top level is an array.
  for (const std::string& bad :
       {with(R"(,"exit_code":2147483648)"), with(R"(,"exit_code":1.5)"),
        with(R"(,"outcome":"success")"), with(R"(,"error_detail":5)"), deep, base + " x",
        std::string(R"({"command_id":"x"})"),
        status_json(kId, "2026-12-16T10:00:00Z", "Success", ""), std::string("[]")})
    EXPECT_FALSE(StatusRecord::parse(bad)) << bad;
  // 127 nested containers inside the object are within the limit.
  EXPECT_TRUE(
      StatusRecord::parse(with(",\"deep\":" + std::string(127, '[') + std::string(127, ']'))));
  // White space around the object, including CR and tabs, is allowed.
  EXPECT_TRUE(StatusRecord::parse(" \t\r\n" + base + "\n"));
}

TEST(StatusRecords, ReadErrorTexts) {
  // A TooLarge error reports the actual size against the 8192-byte limit.
  StatusReadError big{StatusReadError::Kind::TooLarge};
  big.size = 8193;
  EXPECT_EQ(big.to_string(), "8193 bytes exceeds the 8192-byte limit");
  StatusReadError fields{StatusReadError::Kind::InvalidFields};
  // An InvalidFields error wraps the field error's debug form.
  fields.fields = {StatusRecordError::Kind::Inconsistent, "success needs exit code 0"};
  EXPECT_EQ(fields.to_string(),
            "invalid status fields: Inconsistent(\"success needs exit code 0\")");
}

// ---- Requests -------------------------------------------------------------------------------

TEST(WatcherRequests, NameBodyAndTimes) {
  // build() is deterministic given the random bytes, the time and the sequence, which lets the
  // test pin exact output.
  std::array<std::uint8_t, 16> random{};
  random.fill(0xFF);
  const auto now = std::chrono::system_clock::time_point{std::chrono::milliseconds{1765879200123}};
  // The QRN contains a quote and a backslash, to check that they are escaped in the JSON body.
  auto r = WatcherRequest::build("qrn:a\"b\\c", random, now, 1000);
  // All-ones input still yields a '4' version nibble and a 'b' variant digit, so build()
  // overwrites those bits as in a version-4 UUID.
  EXPECT_EQ(r.command_id, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(r.created_at, "2025-12-16T10:00:00Z");
  // The file name is the creation time in milliseconds, the sequence, the command id and ".cmd".
  EXPECT_EQ(r.file_name, "1765879200123-1000-" + r.command_id + ".cmd");
  EXPECT_EQ(r.body,
            "{\"command_id\":\"" + r.command_id +
                R"(","certificate_qrn":"qrn:a\"b\\c","created_at":"2025-12-16T10:00:00Z"})");
  random.fill(0);
  auto plain = WatcherRequest::build(kQrn, random, now, 7);
  EXPECT_EQ(plain.command_id, "00000000-0000-4000-8000-000000000000");
  // The sequence is zero-padded to at least three digits: 7 becomes "007", while 1000 above keeps
  // all four.
  EXPECT_TRUE(plain.file_name.starts_with("1765879200123-007-"));
  EXPECT_EQ(plain.body.find('\\'), std::string::npos);
  std::string esc;
  append_json_string(esc, std::string("\x01\b\t\n\f\r/\xC3\xA9", 9));
  EXPECT_EQ(esc, "\"\\u0001\\b\\t\\n\\f\\r/\xC3\xA9\"");
}

TEST_F(WatcherDirs, WritesRequestIntoInbox) {
  // create() draws its own random bytes and time, and each call takes the next sequence number.
  auto r = WatcherRequest::create(kQrn);
  ASSERT_TRUE(r);
  auto second = WatcherRequest::create(kQrn);
  ASSERT_TRUE(second);
  // Extracts the sequence field that lies between the first and second hyphens of a file name.
  auto sequence = [](const std::string& name) {
    const auto a = name.find('-') + 1;
    return std::stoull(name.substr(a, name.find('-', a) - a));
  };
  EXPECT_EQ(sequence(second->file_name), sequence(r->file_name) + 1);
  ASSERT_TRUE(write_watcher_request(canonical, "w1", *r));
  EXPECT_EQ(names(inbox()), std::vector<std::string>{r->file_name});
  EXPECT_EQ(read_file(inbox() / r->file_name), r->body);
  // The same name twice is refused, not replaced; the temporary file is gone.
  auto again = write_watcher_request(canonical, "w1", *r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, fs::IoError::Kind::AlreadyExists);
  EXPECT_EQ(names(inbox()), std::vector<std::string>{r->file_name});
}

TEST_F(WatcherDirs, RequestWriterRefusals) {
  auto r = *WatcherRequest::create(kQrn);
  // Every id fails the single-segment check: a parent reference, a separator, reserved device
  // names, a trailing dot, empty, and uppercase W1 even though w1 exists.
  for (const char* id : {"..", "a/b", "con", "nul.txt", "w.", "", "W1"}) {
    auto e = write_watcher_request(canonical, id, r);
    ASSERT_FALSE(e) << id;
    EXPECT_EQ(e.error().text, "watcher_id is not a valid single path segment") << id;
  }
  // w2 has no directory at all, which is reported as NotFound rather than as a refusal.
  auto missing = write_watcher_request(canonical, "w2", r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, fs::IoError::Kind::NotFound);
  // An inbox that is a link, and a watcher directory that is a link.
  stdfs::create_directories(dir / "elsewhere" / "inbox");
  stdfs::create_directories(requests / "w3");
  stdfs::create_directory_symlink(dir / "elsewhere" / "inbox", requests / "w3" / "inbox");
  stdfs::create_directory_symlink(dir / "elsewhere", requests / "w4");
  // A link at the inbox itself and a link at the watcher directory give different errors.
  EXPECT_EQ(write_watcher_request(canonical, "w3", r).error().text,
            "watcher inbox is a symlink or not a directory");
  EXPECT_EQ(write_watcher_request(canonical, "w4", r).error().text,
            "watcher inbox is reached through a link");
  // Given the requests directory through a link instead of its canonical form.
  stdfs::create_directory_symlink(requests, dir / "via");
  // A non-canonical requests path is refused in the same way as a linked watcher directory.
  EXPECT_EQ(write_watcher_request((dir / "via").string(), "w1", r).error().text,
            "watcher inbox is reached through a link");
  // Neither link target received a file, and nothing reached the real inbox through the link.
  EXPECT_TRUE(stdfs::is_empty(dir / "elsewhere" / "inbox"));
  EXPECT_TRUE(stdfs::is_empty(inbox()));
}

// ---- Directory access -----------------------------------------------------------------------

TEST_F(WatcherDirs, OutboxAccess) {
  // The result is true only when the outbox exists; a watcher with only an inbox, or with no
  // directory, gives false instead of an error. Only an invalid id is an error.
  EXPECT_EQ(*status_outbox_exists(canonical, "w1"), true);
  stdfs::create_directories(requests / "w2" / "inbox");
  EXPECT_EQ(*status_outbox_exists(canonical, "w2"), false);
  EXPECT_EQ(*status_outbox_exists(canonical, "w9"), false);
  EXPECT_EQ(status_outbox_exists(canonical, "..").error().text,
            "watcher_id is not a valid single path segment");
  // The requests directory itself must not be a link or a file; a link higher up is fine.
  stdfs::create_directory_symlink(requests, dir / "link");
  write_file(dir / "file", "x");
  // Here the requests directory itself is the link or the file, which fails the first check.
  EXPECT_EQ(open_status_outbox((dir / "link").string(), "w1").error().text,
            "status outbox path is a reparse point or not a directory");
  EXPECT_EQ(open_status_outbox((dir / "file").string(), "w1").error().text,
            "status outbox path is a reparse point or not a directory");
  stdfs::create_directories(dir / "up");
  stdfs::create_directory_symlink(dir, dir / "up" / "d");
  // A link in an ancestor of the requests directory is accepted, and the reported path is kept as
  // given rather than resolved.
  auto through_parent = open_status_outbox((dir / "up" / "d" / "requests").string(), "w1");
  ASSERT_TRUE(through_parent) << through_parent.error().text;
  EXPECT_EQ(through_parent->path, (dir / "up" / "d" / "requests" / "w1" / "outbox").string());
  ASSERT_TRUE(verify_outbox_unchanged(*through_parent));
  // A watcher directory or outbox that is a link is never followed.
  stdfs::create_directories(dir / "real" / "outbox");
  // w5 is a linked watcher directory and w6 a linked outbox; both give the same error.
  stdfs::create_directory_symlink(dir / "real", requests / "w5");
  stdfs::create_directories(requests / "w6");
  stdfs::create_directory_symlink(dir / "real" / "outbox", requests / "w6" / "outbox");
  for (const char* id : {"w5", "w6"})
    EXPECT_EQ(open_status_outbox(canonical, id).error().text,
              "status outbox path was reached through a link")
        << id;
  // Renaming the outbox away while it is held is noticed.
  auto held = open_status_outbox(canonical, "w1");
  ASSERT_TRUE(held);
  // The held handle still refers to the moved directory, so the check fails once the path names a
  // different directory.
  stdfs::rename(outbox(), requests / "w1" / "moved");
  stdfs::create_directory(outbox());
  EXPECT_EQ(verify_outbox_unchanged(*held).error().text,
            "status outbox path changed while enumerating entries");
}

TEST_F(WatcherDirs, RelativeOpensAndWarnedPaths) {
  auto held = open_status_outbox(canonical, "w1");
  ASSERT_TRUE(held);
  // Empty paths and paths of 32768 characters are both refused before any open is attempted.
  EXPECT_EQ(open_entry(held->outbox, "").error().text, "empty or oversized relative path");
  EXPECT_EQ(open_entry(held->outbox, std::string(32768, 'a')).error().text,
            "empty or oversized relative path");
  const std::string name = std::string(kId) + ".status";
  stdfs::create_directory(outbox() / name);
  // A directory carrying a status name is reported as IsDirectory instead of being opened.
  EXPECT_EQ(open_outbox_entry(*held, name).error().kind, StatusReadError::Kind::IsDirectory);
  stdfs::remove(outbox() / name);
  write_file(dir / "target", "secret");
  stdfs::create_symlink(dir / "target", outbox() / name);
  // The link is opened without being followed: the handle refers to the link, not to the target
  // file.
  auto link = open_outbox_entry(*held, name);
  ASSERT_TRUE(link);
  EXPECT_TRUE(platform::handle_info(link->get())->is_link());
  // Never leaves the directory.
  EXPECT_EQ(held->outbox.open_dir("../inbox").error().code, EINVAL);
  EXPECT_FALSE(open_entry(held->outbox, "../inbox"));

  WarnedPathSet set;
  // Fills the set to its 4096-entry bound.
  for (int i = 0; i < 4096; ++i) set.note("/o/" + std::to_string(i));
  // note() returns false for a path already present.
  EXPECT_FALSE(set.note("/o/5"));
  EXPECT_EQ(set.size(), 4096u);
  // A new path on a full set clears the set first and is then added, so the size drops to 1.
  EXPECT_TRUE(set.note("/o/new"));
  EXPECT_EQ(set.size(), 1u);
  set.note("/p/1");
  set.note("/o/keep");
  // prune() drops entries under the given prefix that are not in the keep list and leaves entries
  // under other prefixes alone.
  set.prune("/o", {"/o/keep"});
  EXPECT_TRUE(set.contains("/p/1") && set.contains("/o/keep") && !set.contains("/o/new"));
}

// ---- Tracker and scanner --------------------------------------------------------------------

TEST_F(WatcherDirs, TrackerSubmitAndRelease) {
  // The duplicate w1 given in SetUp has collapsed.
  EXPECT_EQ(tracker->watcher_ids, std::set<std::string>{"w1"});
  auto unknown = submit_watcher_request(*tracker, canonical, "w2", kQrn);
  EXPECT_EQ(unknown.error().text, "watcher w2 is not configured");
  // With the inbox removed, the write fails with NotFound and leaves no pending entry.
  stdfs::remove(inbox());
  EXPECT_EQ(submit_watcher_request(*tracker, canonical, "w1", kQrn).error().kind,
            fs::IoError::Kind::NotFound);
  EXPECT_EQ(tracker->pending_count(), 0u);
  // A watcher directory that is a link fails the outbox probe, before anything is recorded or
  // written.
  stdfs::create_directories(dir / "real7" / "inbox");
  stdfs::create_directories(dir / "real7" / "outbox");
  stdfs::create_directory_symlink(dir / "real7", requests / "w7");
  // The outbox of w7 is probed before anything else, so the linked watcher directory stops the
  // submission with no pending entry and no file written.
  WatcherStatusTracker linked(requests.string(), {"w7"});
  EXPECT_EQ(submit_watcher_request(linked, canonical, "w7", kQrn).error().text,
            "status outbox path was reached through a link");
  EXPECT_EQ(linked.pending_count(), 0u);
  EXPECT_TRUE(stdfs::is_empty(dir / "real7" / "inbox"));
  stdfs::create_directory(inbox());
  {
    auto handle = submit_watcher_request(*tracker, canonical, "w1", kQrn);
    ASSERT_TRUE(handle);
    EXPECT_EQ(tracker->pending_count(), 1u);
    EXPECT_EQ(names(inbox()), std::vector<std::string>{handle->file_name()});
    // An entry under the same id that another handle owns is left alone.
    auto& entry = tracker->pending->commands.at(handle->command_id());
    entry.owner = std::make_shared<const int>(1);
    handle->release_pending();
    EXPECT_EQ(tracker->pending_count(), 1u);
    // Clears the foreign entry so that it does not affect the count checked below.
    tracker->pending->commands.clear();
  }
  {
    auto handle = submit_watcher_request(*tracker, canonical, "w1", kQrn);
    ASSERT_TRUE(handle);
  }
  EXPECT_EQ(tracker->pending_count(), 0u);  // dropping the handle removed its entry

  RecordingLogger log;
  // The second call is silent, because each watcher's missing outbox is warned about once.
  warn_missing_outbox(*tracker, "w1");
  warn_missing_outbox(*tracker, "w1");
  EXPECT_EQ(log.count("Watcher w1 has an inbox but no status outbox " + canonical +
                      "/w1/outbox, so it predates status reports"),
            1u);
}

TEST_F(WatcherDirs, ScannerCompletesMatchingStatusAndDeletesTheRest) {
  RecordingLogger log;
  auto handle = submit_watcher_request(*tracker, canonical, "w1", kQrn);
  ASSERT_TRUE(handle);
  const std::string id = handle->command_id();
  const std::string created = tracker->pending->commands.at(id).created_at;
  // Stale: another QRN. Misnamed: the file's id differs from the body's. Unknown: nothing
  // pending. Malformed: bad JSON, and 8193 bytes. Ignored: a name that is no status name.
  const std::string other_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/other";
  // The file name matches the pending id but the body names another QRN, so it is treated as
  // stale: deleted without completing anything.
  write_file(
      outbox() / (id + ".status"),
      status_json(
          id, created, "success",
          R"(,"exit_code":0,"started_at":"2026-12-16T10:00:01Z","completed_at":"2026-12-16T10:00:02Z")",
          other_qrn));
  // The file name id (kId) differs from the body id, so the file is deleted on that mismatch
  // alone.
  write_file(outbox() / (std::string(kId) + ".status"), status_json(id, created));
  // A valid status for an id that nothing is waiting on.
  write_file(outbox() / "1b4e28ba-2fa1-41d2-883f-0016d3cca427.status",
             status_json("1b4e28ba-2fa1-41d2-883f-0016d3cca427", created));
  write_file(outbox() / "2b4e28ba-2fa1-41d2-883f-0016d3cca427.status", "{not json");
  // One byte over the 8192-byte limit.
  write_file(outbox() / "3b4e28ba-2fa1-41d2-883f-0016d3cca427.status", std::string(8193, ' '));
  write_file(outbox() / "notes.txt", "keep me");
  // A directory with a status name is warned about and kept; the plain notes.txt is ignored
  // because its name is not a status name.
  stdfs::create_directory(outbox() / "4b4e28ba-2fa1-41d2-883f-0016d3cca427.status");
  write_file(dir / "target", "target");
  // A symlink with a status name is deleted as "not a regular file".
  stdfs::create_symlink(dir / "target", outbox() / "5b4e28ba-2fa1-41d2-883f-0016d3cca427.status");

  // A single pass handles every entry: each bad status file is deleted, and only the directory and
  // the non-status file remain.
  scan_all_watcher_outboxes(*tracker);
  EXPECT_EQ(names(outbox()),
            (std::vector<std::string>{"4b4e28ba-2fa1-41d2-883f-0016d3cca427.status", "notes.txt"}));
  EXPECT_EQ(read_file(dir / "target"), "target");  // the link went, not its target
  EXPECT_EQ(tracker->pending_count(), 1u);         // the stale status completed nothing
  EXPECT_EQ(log.count("WARN Deleting stale watcher status: watcher=w1, command_id=" + id), 1u)
      << log.all();
  EXPECT_EQ(
      log.count(std::string("Deleting watcher status ") + canonical + "/w1/outbox/" + kId +
                ".status: filename command_id=" + kId + " does not match body command_id=" + id),
      1u);
  EXPECT_EQ(log.count("Deleting unknown watcher status: watcher=w1, command_id=1b4e28ba"), 1u);
  EXPECT_EQ(log.count("3b4e28ba-2fa1-41d2-883f-0016d3cca427.status: 8193 bytes exceeds the "
                      "8192-byte limit"),
            1u);
  EXPECT_EQ(log.count("5b4e28ba-2fa1-41d2-883f-0016d3cca427.status: not a regular file"), 1u);
  EXPECT_EQ(log.count("2b4e28ba-2fa1-41d2-883f-0016d3cca427.status: invalid JSON: "), 1u);
  EXPECT_EQ(log.count("WARN Ignoring directory "), 1u);

  // The matching status: exactly 8192 bytes (padded with white space), read and completed.
  std::string body = status_json(
      id, created, "failure",
      R"(,"exit_code":3,"started_at":"2026-12-16T10:00:01Z","completed_at":"2026-12-16T10:00:02Z","error_detail":"bad\nline")");
  // Pads the matching status to exactly the 8192-byte limit, showing that the limit is inclusive.
  body.append(8192 - body.size(), ' ');
  write_file(outbox() / (id + ".status"), body);
  scan_all_watcher_outboxes(*tracker);
  EXPECT_EQ(tracker->pending_count(), 0u);
  // The completion yields the parsed record once the scan has matched it to the pending command.
  auto record = handle->completion().take();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, StatusOutcome::failure);
  EXPECT_EQ(names(outbox()),
            (std::vector<std::string>{"4b4e28ba-2fa1-41d2-883f-0016d3cca427.status", "notes.txt"}));
  // A failure outcome is logged at ERROR with every field, and optional values appear as
  // Some(...).
  EXPECT_EQ(log.count("ERROR Watcher refresh command completed: watcher=w1, cert_qrn=" +
                      std::string(kQrn) + ", command_id=" + id +
                      ", outcome=failure, exit_code=Some(3), request_created_at=" + created +
                      ", started_at=Some(\"2026-12-16T10:00:01Z\"), completed_at=Some(\"2026-12-"
                      "16T10:00:02Z\"), error_detail=Some(\"bad\\nline\")"),
            1u)
      << log.all();
  EXPECT_EQ(log.count("WARN Ignoring directory "), 1u);  // warned once only
}

// Status files count only when the watcher's account (owner of its directory or outbox) or root
// wrote them.
TEST_F(WatcherDirs, ScannerTrustsOnlyTheWatchersAccount) {
  // Files can only be given a foreign owner when running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  RecordingLogger log;
  auto handle = submit_watcher_request(*tracker, canonical, "w1", kQrn);
  ASSERT_TRUE(handle);
  const std::string id = handle->command_id();
  const auto status = outbox() / (id + ".status");
  write_file(status, status_json(id, tracker->pending->commands.at(id).created_at));
  // The status is owned by a uid that owns neither the watcher directory nor the outbox, so it is
  // deleted and the command stays pending.
  ASSERT_EQ(::chown(status.c_str(), 4242, 4242), 0);
  scan_all_watcher_outboxes(*tracker);
  EXPECT_FALSE(stdfs::exists(status));
  EXPECT_EQ(tracker->pending_count(), 1u);
  EXPECT_EQ(log.count(id + ".status: not written by the watcher's account or root"), 1u);

  write_file(status, status_json(id, tracker->pending->commands.at(id).created_at));
  ASSERT_EQ(::chown(status.c_str(), 4242, 4242), 0);
  // Once the watcher directory belongs to uid 4242, a file owned by 4242 counts as written by the
  // watcher's account and completes the command.
  ASSERT_EQ(::chown((requests / "w1").c_str(), 4242, 4242), 0);
  scan_all_watcher_outboxes(*tracker);
  EXPECT_EQ(tracker->pending_count(), 0u);
  EXPECT_TRUE(handle->completion().take());
}

TEST_F(WatcherDirs, ScannerOutboxStatesAndLimits) {
  RecordingLogger log;
  // An outbox that cannot be opened: warned once, then debug, then the recovery line.
  stdfs::remove(outbox());
  // A regular file in place of the outbox makes the open fail.
  write_file(outbox(), "not a directory");
  scan_all_watcher_outboxes(*tracker);
  scan_all_watcher_outboxes(*tracker);
  EXPECT_EQ(log.count("WARN Could not open watcher status outbox "), 1u);
  EXPECT_EQ(log.count("DEBUG Could not open watcher status outbox "), 1u);
  stdfs::remove(outbox());
  // A missing outbox is a normal state and logs nothing.
  scan_all_watcher_outboxes(*tracker);  // missing: silent
  stdfs::create_directory(outbox());
  // The first successful open after a failure logs the INFO recovery line.
  scan_all_watcher_outboxes(*tracker);
  EXPECT_EQ(log.count("INFO Watcher status outbox " + canonical + "/w1/outbox can be read again"),
            1u);
  // 300 unknown statuses: 256 in one pass (warned about once), the rest in the next.
  for (int i = 0; i < 300; ++i)
    write_file(
        outbox() / fmt::format("1b4e28ba-2fa1-41d2-883f-{:012}.status", i),
        status_json(fmt::format("1b4e28ba-2fa1-41d2-883f-{:012}", i), "2026-12-16T10:00:00Z"));
  scan_all_watcher_outboxes(*tracker);
  // One pass deletes 256 of the 300 statuses, leaving 44.
  EXPECT_EQ(names(outbox()).size(), 44u);
  scan_all_watcher_outboxes(*tracker);
  EXPECT_TRUE(names(outbox()).empty());
  // The limit warning appears once, on the first pass only.
  EXPECT_EQ(log.count("has more entries than one scan reads (4096 entries or 256 statuses)"), 1u);
}

TEST_F(WatcherDirs, ScannerTaskEndsAtShutdownAndClosesPendingCommands) {
  asio::io_context io;
  auto handle = submit_watcher_request(*tracker, canonical, "w1", kQrn);
  ASSERT_TRUE(handle);
  ShutdownToken shutdown;
  auto sleeps = std::make_shared<std::vector<std::chrono::nanoseconds>>();
  // The hook records each requested delay and then waits an hour, so the scanner moves on only
  // through a wake-up or shutdown.
  tracker->sleep = [sleeps](std::chrono::nanoseconds d) -> base::Awaitable<void> {
    sleeps->push_back(d);
    co_await async::sleep_for(std::chrono::hours(1));
  };
  // The task returns true only if the pending command's completion ended as cancelled and holds no
  // record.
  auto task = [](SharedTracker t, ShutdownToken s, StatusReceiver& r) -> base::Awaitable<bool> {
    auto scanner = run_watcher_status_scanner(t, s);
    // The submission's wake-up runs one pass at once; shutdown comes after it.
    auto stop = [](ShutdownToken s) -> base::Awaitable<void> {
      co_await async::sleep_for(std::chrono::milliseconds(20));
      s.cancel();
    };
    // The stop coroutine runs on the same executor and cancels the token 20 ms in, after the first
    // pass.
    asio::co_spawn(co_await asio::this_coro::executor, stop(s), asio::detached);
    co_await std::move(scanner);
    co_return r.ready().is_cancelled() && !r.take();
  };
  EXPECT_TRUE(test_support::run_to_completion(io, task(tracker, shutdown, handle->completion())));
  // Shutdown closed and removed the pending command.
  EXPECT_EQ(tracker->pending_count(), 0u);
  // The scanner went through its sleep hook at least twice before shutdown ended it.
  ASSERT_GE(sleeps->size(), 2u);
  EXPECT_EQ(sleeps->front(), std::chrono::seconds(1));  // a command was pending
}

}  // namespace
}  // namespace keystead::sigilon

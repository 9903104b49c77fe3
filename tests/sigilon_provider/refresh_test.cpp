#include "sigilon_provider/refresh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/coro.h"
#include "async/manual_clock.h"
#include "async/steady_sleep.h"
#include "common/watcher/watcher_status.h"
#include "sigilon_provider/run.h"
#include "sigilon_provider/test_files.h"
#include "support/spawn.h"

namespace keystead::sigilon {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

template <class T>
T run(async::Future<T> f) {
  asio::io_context io;
  return test_support::run_to_completion(io, std::move(f));
}

using testing::read_file;
using testing::write_file;

// A certificate service that encrypts one fixed key under each call's passphrase (PBES2 with
// PBKDF2 and AES-256-CBC, written by OpenSSL).
class FakeExporter final : public CertificateExporter {
 public:
  FakeExporter() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
  ~FakeExporter() override { EVP_PKEY_free(key_); }
  std::optional<ExportError> fail;
  std::string certificate = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n\n";
  std::string chain = "-----BEGIN CERTIFICATE-----\nAAED\n-----END CERTIFICATE-----\n";
  int calls = 0;
  // How many of the next calls throw (a failure outside the service's own errors).
  int throws = 0;
  std::string last_qrn;

  base::Awaitable<std::expected<ExportedCertificate, ExportError>> export_certificate(
      std::string qrn, std::string passphrase) override {
    ++calls;
    last_qrn = qrn;
    if (throws > 0) {
      --throws;
      throw std::runtime_error("exporter broke");
    }
    if (fail) co_return std::unexpected(*fail);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(bio, key_, EVP_aes_256_cbc(), passphrase.data(),
                                  static_cast<int>(passphrase.size()), nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    ExportedCertificate out;
    out.private_key = SecretString(std::string(data, static_cast<std::size_t>(len)));
    BIO_free(bio);
    out.certificate = certificate;
    out.certificate_chain = chain;
    co_return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

class RefreshCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("keystead_cert_");
    exporter = std::make_shared<FakeExporter>();
    auto roles = std::make_shared<RoleClients>();
    roles->emplace("role-a", exporter);
    task.role_clients = roles;
    task.fs = fs::NativeFileSystem::create();
    task.refresh_executor = std::make_shared<RefreshExecutor>(std::chrono::seconds{5});
    task.entry.certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/web";
    task.entry.role_qrn = "role-a";
    task.entry.certificate_path = (dir / "cert.pem").string();
    task.entry.private_key_path = (dir / "key.pem").string();
  }
  void TearDown() override { stdfs::remove_all(dir); }

  CycleResult cycle() { return run(run_refresh_cycle(task, shutdown)); }

  // A recording reload command: appends one line per run, exits with `code`.
  std::string script(int code, const std::string& extra = "") {
    auto path = (dir / "reload.sh").string();
    write_file(path, "#!/bin/sh\necho ran \"$@\" >> " + (dir / "runs.log").string() + "\n" + extra +
                         "exit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::size_t temp_files() const {
    std::size_t n = 0;
    for (auto& e : stdfs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".tmp")) ++n;
    return n;
  }

  stdfs::path dir;
  std::shared_ptr<FakeExporter> exporter;
  CertificateTask task;
  ShutdownToken shutdown;
};

TEST_F(RefreshCycle, WritesFilesWithoutChainPathAndKeyIsPrivate) {
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->status, telemetry::SuccessStatus::written_not_reloaded);
  EXPECT_EQ(exporter->last_qrn, task.entry.certificate_qrn);
  EXPECT_EQ(read_file(task.entry.certificate_path),
            "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n" + exporter->chain);
  const auto key = read_file(task.entry.private_key_path);
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  struct stat st {};
  ASSERT_EQ(::stat(task.entry.private_key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(temp_files(), 0u);

  // Same key and certificate again: nothing changes on disk.
  task.first_cycle = false;
  auto again = cycle();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->status, telemetry::SuccessStatus::unchanged);
  EXPECT_EQ(read_file(task.entry.private_key_path), key);
}

TEST_F(RefreshCycle, RefreshCommandDecisions) {
  task.entry.chain_path = (dir / "chain.pem").string();
  task.entry.refresh_command = script(0) + " \"two words\"";
  auto first = cycle();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)->status, telemetry::SuccessStatus::deployed);
  EXPECT_EQ(read_file(task.entry.certificate_path), exporter->certificate);
  EXPECT_EQ(read_file(*task.entry.chain_path), exporter->chain);
  EXPECT_EQ(read_file((dir / "runs.log").string()), "ran two words\n");

  // Unchanged files after a success: the command is skipped.
  task.first_cycle = false;
  auto second = cycle();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->status, telemetry::SuccessStatus::unchanged);
  EXPECT_EQ(read_file((dir / "runs.log").string()), "ran two words\n");

  // Unchanged files after a failure: the command runs again.
  task.consecutive_failures = 1;
  auto third = cycle();
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->status, telemetry::SuccessStatus::reloaded);

  // A failing command: its exit status and the start of what it wrote, bounded and escaped,
  // however much it writes.
  task.entry.refresh_command =
      script(3, "echo 'no such service' >&2\nhead -c 5000000 /dev/zero | tr '\\0' x\n");
  auto failed = cycle();
  ASSERT_FALSE(failed);
  const std::string text = failed.error().to_string();
  EXPECT_TRUE(text.starts_with(
      "Refresh command failed for qrn:nimbra:sgl:us-east-1:123456789012:certificate/web: "
      "scheduled task NimbraKeystead-Reload-qrn-nimbra-sgl-us-east-1-123456789012-"
      "certificate-web failed with exit code: 3; standard error: \"no such service\\n\"; "
      "standard output: \"xxxx"))
      << text.substr(0, 400);
  EXPECT_TRUE(text.ends_with("xxx\" and 4998976 bytes more")) << text.substr(text.size() - 100);
  EXPECT_LT(text.size(), 4096u);
}

// A refresh command starts with the standard streams and nothing else of this process open,
// even a descriptor opened without close-on-exec.
TEST_F(RefreshCycle, RefreshCommandGetsOnlyTheStandardStreams) {
  const int leaked = ::open(task.entry.certificate_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  const auto listing = dir / "fds.txt";
  task.entry.refresh_command =
      script(0, "/bin/sh -c 'ls /proc/$$/fd' > " + listing.string() + "\n");
  auto r = cycle();
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(listing.string()), "0\n1\n2\n");
}

TEST_F(RefreshCycle, RefreshCommandTimeLimitAndShutdown) {
  task.refresh_executor = std::make_shared<RefreshExecutor>(std::chrono::milliseconds{300});
  task.entry.refresh_command = script(0, "sleep 30\n");
  auto slow = cycle();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().to_string().ends_with(": scheduled task timed out after 1s"))
      << slow.error().to_string();

  // A shutdown stops a running command well before its limit; the stop is no time-out and no
  // failure: the cycle ends cancelled.
  task.refresh_executor = std::make_shared<RefreshExecutor>(std::chrono::seconds{60});
  task.consecutive_failures = 1;
  shutdown.cancel();
  const auto start = std::chrono::steady_clock::now();
  auto stopped = cycle();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_FALSE(stopped->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{20});
}

// The watcher branch: the request lands in the inbox, a stand-in watcher answers in the outbox,
// the scanner hands the record to the waiting cycle.
TEST_F(RefreshCycle, WatcherRequestsAndStatuses) {
  const auto requests = dir / "requests";
  stdfs::create_directories(requests / "w1" / "inbox");
  stdfs::create_directories(requests / "w1" / "outbox");
  const std::string canonical = stdfs::canonical(requests).string();
  auto tracker = std::make_shared<WatcherStatusTracker>(canonical, std::vector<std::string>{"w1"});
  task.entry.watcher_id = "w1";
  task.watcher_requests_dir = canonical;
  task.watcher_tracker = tracker;
  const std::string times =
      R"(,"started_at":"2026-12-16T10:00:01Z","completed_at":"2026-12-16T10:00:02Z")";

  // Runs one cycle while a watcher answers its request with `outcome` (or, with an empty
  // outcome, cancels the shutdown signal instead).
  auto cycle_with_watcher = [&](std::string outcome, std::string extra) {
    asio::io_context io;
    std::optional<CycleResult> result;
    asio::co_spawn(io, run_refresh_cycle(task, shutdown), [&](std::exception_ptr e, CycleResult r) {
      if (!e) result = std::move(r);
    });
    auto watcher = [&]() -> base::Awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!result && std::chrono::steady_clock::now() < deadline) {
        co_await async::sleep_for(std::chrono::milliseconds(2));
        for (auto& e : stdfs::directory_iterator(requests / "w1" / "inbox")) {
          if (e.path().extension() != ".cmd") continue;
          auto req = nlohmann::json::parse(read_file(e.path().string()));
          stdfs::remove(e.path());
          if (outcome.empty()) {
            shutdown.cancel();
            co_return;
          }
          const std::string id = req["command_id"];
          std::string text = nlohmann::json{
              {"command_id", id},
              {"cert_qrn", req["certificate_qrn"]},
              {"request_created_at", req["created_at"]},
              {"outcome",
               outcome}}.dump();
          text.insert(text.size() - 1, extra);  // the extra members before the closing brace
          write_file((requests / "w1" / "outbox" / (id + ".status")).string(), text);
          scan_all_watcher_outboxes(*tracker);
        }
      }
    };
    asio::co_spawn(io, watcher(), asio::detached);
    io.run();
    EXPECT_EQ(tracker->pending_count(), 0u);
    return std::move(*result);
  };

  auto ok = cycle_with_watcher("success", ",\"exit_code\":0" + times);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ((*ok)->status, telemetry::SuccessStatus::deployed);
  EXPECT_TRUE(stdfs::is_empty(requests / "w1" / "outbox"));

  const std::string qrn = task.entry.certificate_qrn;
  struct Case {
    std::string outcome, extra, text;
  } cases[] = {
      {"failure", ",\"exit_code\":2" + times,
       "Watcher refresh command failed for " + qrn + ": failure"},
      {"not_found", "", "Watcher refresh command failed for " + qrn + ": not_found"},
      {"timeout", times, "Watcher refresh command timed out for " + qrn},
  };
  for (const auto& c : cases) {
    auto r = cycle_with_watcher(c.outcome, c.extra);
    ASSERT_FALSE(r) << c.outcome;
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_FALSE(r.error().files_updated);
  }
  auto reloaded = cycle_with_watcher("success", ",\"exit_code\":0" + times);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->status, telemetry::SuccessStatus::reloaded);

  // No answer before the deadline (a timer that fires at once).
  tracker->sleep = [](std::chrono::nanoseconds) { return async::sleep_for({}); };
  auto late = cycle();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(),
            "No watcher status for " + qrn + " before the response deadline");
  EXPECT_EQ(tracker->pending_count(), 0u);
  for (auto& e : stdfs::directory_iterator(requests / "w1" / "inbox")) stdfs::remove(e.path());

  // A watcher without an outbox: the request is written, nothing is waited for.
  stdfs::remove(requests / "w1" / "outbox");
  auto old_watcher = cycle();
  ASSERT_TRUE(old_watcher) << old_watcher.error().to_string();
  EXPECT_EQ((*old_watcher)->status, telemetry::SuccessStatus::unchanged);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(requests / "w1" / "inbox"),
                          stdfs::directory_iterator{}),
            1);
  EXPECT_EQ(tracker->pending_count(), 0u);

  // A missing inbox fails the request; no tracker or no directory fail with their texts.
  stdfs::remove_all(requests / "w1" / "inbox");
  auto no_inbox = cycle();
  ASSERT_FALSE(no_inbox);
  EXPECT_EQ(no_inbox.error().kind, RefreshError::Kind::WatcherRequestFailed);
  EXPECT_TRUE(no_inbox.error().to_string().starts_with("Refresh request to watcher w1 failed for " +
                                                       qrn + ": No such file or directory"))
      << no_inbox.error().to_string();
  task.watcher_requests_dir.reset();
  EXPECT_TRUE(cycle().error().to_string().ends_with(": no watcher requests directory configured"));
  task.watcher_tracker.reset();
  EXPECT_TRUE(cycle().error().to_string().ends_with(": no watcher status tracker configured"));

  // Shutdown while waiting cancels the cycle without a failure.
  stdfs::create_directories(requests / "w1" / "inbox");
  stdfs::create_directories(requests / "w1" / "outbox");
  task.watcher_requests_dir = canonical;
  task.watcher_tracker = tracker;
  tracker->sleep = [](std::chrono::nanoseconds d) { return async::sleep_for(d); };
  auto cancelled = cycle_with_watcher("", "");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
}

TEST_F(RefreshCycle, ExportFailures) {
  exporter->fail = classify_service_error("ServiceUnavailable", 503, "down");
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RefreshError::Kind::ExportFailed);
  EXPECT_EQ(r.error().export_error.cls, ExportError::Class::Transient);
  EXPECT_EQ(r.error().to_string(), "Certificate export failed for " + task.entry.certificate_qrn +
                                       ": ServiceUnavailable (HTTP 503): down");
  EXPECT_FALSE(stdfs::exists(task.entry.certificate_path));

  task.entry.role_qrn = "role-b";
  auto none = cycle();
  ASSERT_FALSE(none);
  // A failure inside the agent shows its message alone, with no error-type prefix.
  EXPECT_EQ(none.error().to_string(), "Certificate export failed for " +
                                          task.entry.certificate_qrn +
                                          ": no client for role role-b");
}

// A task whose refresh throws is started again one refresh interval after the failure, not at
// once: a refresh that always throws fails once per interval.
TEST_F(RefreshCycle, TaskThatThrowsRestartsAfterTheRefreshInterval) {
  exporter->throws = 2;
  auto clock = std::make_shared<async::ManualClock>();
  task.sleep = [clock](std::chrono::nanoseconds d) { return clock->sleep(d); };
  task.refresh_interval = std::chrono::hours{24};
  task.jitter_bound.reset();
  auto shared = std::make_shared<CertificateTask>(std::move(task));
  asio::io_context io;
  bool done = false;
  auto supervised = supervise_certificate_task(shared, shutdown, {});
  asio::co_spawn(io, std::move(supervised), [&done](std::exception_ptr) { done = true; });
  auto settle = [&io] {
    io.restart();
    io.poll();
  };
  auto day_but_a_second = std::chrono::hours{24} - std::chrono::seconds{1};

  settle();
  EXPECT_EQ(exporter->calls, 1);
  ASSERT_EQ(clock->pending_sleeps(), 1u);
  clock->advance(day_but_a_second);
  settle();
  EXPECT_EQ(exporter->calls, 1) << "restarted before the refresh interval";
  clock->advance(std::chrono::seconds{1});
  settle();
  EXPECT_EQ(exporter->calls, 2);

  // The second failure waits a whole interval again.
  clock->advance(day_but_a_second);
  settle();
  EXPECT_EQ(exporter->calls, 2);
  clock->advance(std::chrono::seconds{1});
  settle();
  EXPECT_EQ(exporter->calls, 3);
  EXPECT_TRUE(stdfs::exists(shared->entry.certificate_path));
  EXPECT_EQ(shared->consecutive_failures, 0u);

  shutdown.cancel();
  settle();
  EXPECT_TRUE(done);
}

// A scanner that fails before shutdown stops the whole provider with its own error.
TEST(ProviderRun, ScannerFailureStopsTheProvider) {
  const auto dir = stdfs::temp_directory_path() / ("keystead_run_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  config::ValidatedConfig config;
  config.sgl.emplace();
  config.sgl->enabled = true;
  config.sgl->watcher_config_dir = dir.string();
  ProviderHooks hooks;
  hooks.watcher_sleep = [](std::chrono::nanoseconds) -> base::Awaitable<void> {
    throw std::runtime_error("timer broke");
  };
  ShutdownToken shutdown;
  auto result = run(run_certificate_provider(std::move(config), shutdown, std::move(hooks)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->to_string(), "the watcher status scanner stopped before shutdown");
  EXPECT_TRUE(shutdown.is_cancelled());
  stdfs::remove_all(dir);
}

TEST(ExportErrors, Classification) {
  struct Case {
    std::optional<std::string_view> code;
    int status;
    ExportError::Class cls;
    telemetry::FailureCode failure;
    std::string message;
  };
  const Case cases[] = {
      {"ServiceUnavailable", 503, ExportError::Class::Transient,
       telemetry::FailureCode::ServiceUnavailable, "ServiceUnavailable (HTTP 503): m"},
      {"InvalidQrnException", 400, ExportError::Class::Permanent,
       telemetry::FailureCode::InvalidQrnException, "InvalidQrnException (HTTP 400): m"},
      {"RequestInProgressException", 400, ExportError::Class::Transient,
       telemetry::FailureCode::RequestInProgressException,
       "RequestInProgressException (HTTP 400): m"},
      {"throttlingexception", 429, ExportError::Class::Transient, telemetry::FailureCode::Other,
       "throttlingexception (HTTP 429): m"},
      {std::nullopt, 403, ExportError::Class::Permanent, telemetry::FailureCode::Other,
       "Unknown (HTTP 403): m"},
  };
  for (const auto& c : cases) {
    auto e = classify_service_error(c.code, c.status, "m");
    EXPECT_EQ(e.cls, c.cls) << c.message;
    EXPECT_EQ(e.code, c.failure) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
  EXPECT_EQ(classify_service_error("X", 500, std::nullopt).message, "X (HTTP 500): no message");
}

TEST(TaskNames, MapAndClash) {
  struct Case {
    std::string qrn;
    std::string name;
  };
  const Case cases[] = {
      {"qrn:a/b_c", "NimbraKeystead-Reload-qrn-a-b-c"},
      // A character outside ASCII becomes one hyphen, whatever its encoded length.
      {"qrn:nimbra:sgl:r:123456789012:certificate/caf\xC3\xA9",
       "NimbraKeystead-Reload-qrn-nimbra-sgl-r-123456789012-certificate-caf-"},
      {"a\xE2\x82\xAC\xF0\x9F\x94\x91z", "NimbraKeystead-Reload-a--z"},
  };
  for (const auto& c : cases) EXPECT_EQ(reload_task_name(c.qrn), c.name) << c.qrn;
  config::SglSettings sgl;
  sgl.certificates.resize(2);
  sgl.certificates[0].certificate_qrn = "qrn:x:sgl:r:123456789012:certificate/a.b";
  sgl.certificates[1].certificate_qrn = "qrn:x:sgl:r:123456789012:certificate/a-b";
  auto clash = find_task_name_clash(sgl);
  ASSERT_TRUE(clash);
  EXPECT_NE(clash->find("map to the same reload task name"), std::string::npos);
  sgl.certificates[1].certificate_qrn = "qrn:x:sgl:r:123456789012:certificate/c";
  EXPECT_FALSE(find_task_name_clash(sgl));
}

TEST(RandomBelow, Bounds) {
  for (int i = 0; i < 200; ++i) {
    auto v = random_below(std::chrono::seconds{5});
    EXPECT_GE(v.count(), 0);
    EXPECT_LT(v.count(), 5);
  }
  EXPECT_EQ(random_below(std::chrono::seconds{0}).count(), 0);
}

}  // namespace
}  // namespace keystead::sigilon

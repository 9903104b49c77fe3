#include "sigilon_provider/refresh.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/coro.h"
#include "sigilon_provider/run.h"

namespace keystead::sigilon {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

template <class T>
T run(forgel::async::Future<T> f) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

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
  std::string last_qrn;

  Awaitable<std::expected<ExportedCertificate, ExportError>> export_certificate(
      std::string qrn, std::string passphrase) override {
    ++calls;
    last_qrn = qrn;
    if (fail) co_return std::unexpected(*fail);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(bio, key_, EVP_aes_256_cbc(), passphrase.data(),
                                  static_cast<int>(passphrase.size()), nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    ExportedCertificate out;
    out.private_key = SecretText(std::string(data, static_cast<std::size_t>(len)));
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
    dir = stdfs::temp_directory_path() /
          ("keystead_cert_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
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

  // A failing command.
  task.entry.refresh_command = script(3);
  auto failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Refresh command failed for qrn:nimbra:sgl:us-east-1:123456789012:certificate/web: "
            "scheduled task NimbraKeystead-Reload-qrn-nimbra-sgl-us-east-1-123456789012-"
            "certificate-web failed");
}

TEST_F(RefreshCycle, RefreshCommandTimeLimitAndShutdown) {
  task.refresh_executor = std::make_shared<RefreshExecutor>(std::chrono::milliseconds{300});
  task.entry.refresh_command = script(0, "sleep 30\n");
  auto slow = cycle();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().to_string().ends_with(": scheduled task timed out after 1s"))
      << slow.error().to_string();

  // A shutdown stops a running command well before its limit.
  task.refresh_executor = std::make_shared<RefreshExecutor>(std::chrono::seconds{60});
  task.consecutive_failures = 1;
  shutdown.cancel();
  const auto start = std::chrono::steady_clock::now();
  auto stopped = cycle();
  EXPECT_FALSE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{20});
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
  EXPECT_TRUE(none.error().to_string().ends_with(": no client for role role-b"));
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
  EXPECT_EQ(reload_task_name("qrn:a/b_c"), "NimbraKeystead-Reload-qrn-a-b-c");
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

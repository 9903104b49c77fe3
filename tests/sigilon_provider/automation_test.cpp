#include "sigilon_provider/automation.h"
#include "sigilon_provider/sgl_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async/coro.h"
#include "common/telemetry/drain.h"
#include "common/telemetry/identity.h"
#include "test_files.h"

namespace keystead::sigilon {
namespace {

namespace asio = boost::asio;
using telemetry::FailureCode;
using telemetry::FailureStage;
using telemetry::FilesOnDisk;

TEST(AutomationTelemetry, FailureClassification) {
  auto make = [](RefreshError::Kind kind) {
    RefreshError e;
    e.kind = kind;
    e.certificate_qrn = "q";
    return e;
  };
  auto exp = make(RefreshError::Kind::ExportFailed);
  exp.export_error = {ExportError::Class::Transient, "m", FailureCode::ThrottlingException};
  auto r = classify_refresh_failure(exp);
  EXPECT_EQ(r.stage, FailureStage::export_);
  EXPECT_EQ(r.code, FailureCode::ThrottlingException);
  exp.export_error.cls = ExportError::Class::Other;
  EXPECT_EQ(classify_refresh_failure(exp).code, FailureCode::AgentInternal);

  auto write = make(RefreshError::Kind::WriteFailed);
  write.store_error.io = fs::IoError::from_errno(EROFS);
  write.store_error.partial = true;
  r = classify_refresh_failure(write);
  EXPECT_EQ(r.stage, FailureStage::write);
  EXPECT_EQ(r.code, FailureCode::EROFS_);
  EXPECT_EQ(r.files_on_disk, FilesOnDisk::partly_replaced);
  write.store_error.io = fs::IoError::from_errno(ENOENT);
  write.store_error.partial = false;
  EXPECT_EQ(classify_refresh_failure(write).code, FailureCode::ENOENT_);
  EXPECT_EQ(classify_refresh_failure(write).files_on_disk, FilesOnDisk::not_replaced);

  auto cmd = make(RefreshError::Kind::RefreshCommandFailed);
  cmd.files_updated = true;
  cmd.io = fs::IoError{fs::IoError::Kind::TimedOut, 0, "scheduled task timed out after 900s"};
  r = classify_refresh_failure(cmd);
  EXPECT_EQ(r.stage, FailureStage::reload);
  EXPECT_EQ(r.code, FailureCode::TimeoutError);
  EXPECT_EQ(r.files_on_disk, FilesOnDisk::replaced);
  cmd.io = fs::IoError{fs::IoError::Kind::Other, 0, "scheduled task X failed"};
  EXPECT_EQ(classify_refresh_failure(cmd).code, FailureCode::CommandFailed);
  EXPECT_EQ(classify_refresh_failure(make(RefreshError::Kind::NoWatcherStatus)).code,
            FailureCode::TimeoutError);
  EXPECT_EQ(classify_refresh_failure(make(RefreshError::Kind::WatcherRequestFailed)).code,
            FailureCode::CommandFailed);
}

struct RecordingSink final : telemetry::TelemetrySink {
  std::vector<std::string> json;
  void push(const telemetry::TelemetryRecord& record) override {
    auto text = record.write_json();
    json.push_back(text ? *text : text.error().text());
  }
};

TEST(AutomationTelemetry, EventTimeInEpochMilliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point at;
    std::uint64_t want;
  } cases[] = {
      {epoch, 0},
      {epoch + std::chrono::microseconds(1999), 1},
      {epoch + std::chrono::seconds(1'700'000'000) + milliseconds(42), 1'700'000'000'042},
      // A clock before 1970 reads 0, not a wrapped negative count.
      {epoch - milliseconds(1), 0},
      {epoch - std::chrono::hours(24 * 365), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(epoch_millis(c.at), c.want) << c.at.time_since_epoch().count();
}

// The instance identity document is asked for with two attempts, a 500 ms connect and a
// one-second read limit; the client's own operation limits stay its defaults (the 3-second bound
// around the whole call is the identity detection's).
TEST(AutomationTelemetry, HostIdentityMetadataLimits) {
  const auto s = host_identity_lumet_settings();
  EXPECT_EQ(s.max_attempts, 2u);
  EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(s.read_timeout, std::chrono::milliseconds(1000));
  const nimbra::config::LumetSettings defaults;
  EXPECT_EQ(s.operation_timeout, defaults.operation_timeout);
  EXPECT_EQ(s.operation_attempt_timeout, defaults.operation_attempt_timeout);
  EXPECT_EQ(telemetry::IdentitySources::system().instance_document_limit, std::chrono::seconds(3));
}

// The telemetry connector follows the standard proxy variables (the builder's default is no
// proxy at all).
TEST(AutomationTelemetry, TelemetryConnectorUsesTheEnvironmentsProxy) {
  const auto shown = forgel::debug_string(*telemetry_connector());
  EXPECT_NE(shown.find("proxy_matcher: true"), std::string::npos) << shown;
}

TEST(AutomationTelemetry, OneRecordPerRefresh) {
  auto sink = std::make_shared<RecordingSink>();
  telemetry::HostIdentity id;
  id.host_id = "i-0abc";
  id.region = "us-east-1";
  id.boot_nonce = "5f0e8c1e-2a5b-4c1d-9e3f-0a1b2c3d4e5f";
  id.deployment_type = telemetry::DeploymentType::Vexo;
  auto identity = std::make_shared<telemetry::IdentityHolder>(
      [id]() -> async::Future<std::optional<telemetry::HostIdentity>> { co_return id; });
  AutomationTelemetry automation(sink, identity, {"q-b", "q-a"});

  CertificateTask task;
  task.entry.certificate_qrn = "q-b";
  task.entry.certificate_path = "/nonexistent/cert.pem";
  CycleResult ok = std::optional<CycleCompleted>(
      CycleCompleted{"-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n",
                     "-----BEGIN CERTIFICATE-----\nAAED\n-----END CERTIFICATE-----\n",
                     telemetry::SuccessStatus::deployed});
  RefreshError err;
  err.kind = RefreshError::Kind::ExportFailed;
  err.export_error = {ExportError::Class::Permanent, "x", FailureCode::InvalidQrnException};
  CycleResult failed = std::unexpected(err);

  asio::io_context io;
  auto both = [&]() -> async::Future<void> {
    const RefreshReport first{&task, &ok, std::chrono::milliseconds{1500}, 0, 0};
    co_await automation.record(first);
    const RefreshReport second{&task, &failed, std::chrono::milliseconds{3}, 2, 1};
    co_await automation.record(second);
  };
  asio::co_spawn(io, both(), asio::detached);
  io.run();
  ASSERT_EQ(sink->json.size(), 2u);
  EXPECT_NE(sink->json[0].find("q-b"), std::string::npos) << sink->json[0];
  for (const char* part :
       {"\"status\":\"deployed\"", "\"certificate_der\":\"AAEC\"", "\"chain_der\":[\"AAED\"]",
        "\"refresh_duration_ms\":1500", "\"total_configured_certs\":2", "\"cert_index\":1", "-0\""})
    EXPECT_NE(sink->json[0].find(part), std::string::npos) << part << " in " << sink->json[0];
  EXPECT_NE(sink->json[1].find("\"consecutive_failures\":2"), std::string::npos) << sink->json[1];
  EXPECT_EQ(sink->json[1].find("certificate_der"), std::string::npos) << sink->json[1];
  EXPECT_NE(sink->json[1].find("InvalidQrnException"), std::string::npos) << sink->json[1];
}

// A failed refresh records the certificates now on disk: the certificate file's first block,
// then the chain file's blocks, or the certificate file's remaining blocks without a chain path.
TEST(AutomationTelemetry, FailureRecordsTheFilesOnDisk) {
  auto block = [](std::string_view b64) {
    return "-----BEGIN CERTIFICATE-----\n" + std::string(b64) + "\n-----END CERTIFICATE-----\n";
  };
  const auto dir = testing::fresh_test_dir("sgl_automation_");
  struct Case {
    const char* name;
    std::optional<std::string> cert;   // the certificate file's content; none: no file
    bool chain_path;                   // a chain path is configured
    std::optional<std::string> chain;  // the chain file's content; none: no file
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"three blocks, no chain path",
       block("AAEC") + block("AAED") + block("AAEE"),
       false,
       std::nullopt,
       {"\"certificate_der\":\"AAEC\"", "\"chain_der\":[\"AAED\",\"AAEE\"]"},
       {}},
      {"chain path without a file",
       block("AAEC"),
       true,
       std::nullopt,
       {"\"certificate_der\":\"AAEC\""},
       {"chain_der"}},
      {"no certificate file, readable chain",
       std::nullopt,
       true,
       block("AAED"),
       {},
       {"certificate_der", "chain_der"}},
      // Read at most 256 KiB, as the file store's comparison: a larger file is not read.
      {"certificate file over 256 KiB",
       block("AAEC") + std::string(256 * 1024, '\n'),
       false,
       std::nullopt,
       {},
       {"certificate_der", "chain_der"}},
  };
  telemetry::HostIdentity id;
  id.host_id = "i-0abc";
  id.region = "us-east-1";
  id.boot_nonce = "n";
  auto identity = std::make_shared<telemetry::IdentityHolder>(
      [id]() -> async::Future<std::optional<telemetry::HostIdentity>> { co_return id; });
  RefreshError err;
  err.kind = RefreshError::Kind::ExportFailed;
  err.export_error = {ExportError::Class::Transient, "x", FailureCode::ThrottlingException};
  const CycleResult failed = std::unexpected(err);
  int n = 0;
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    AutomationTelemetry automation(sink, identity, {"q"});
    CertificateTask task;
    task.entry.certificate_qrn = "q";
    task.entry.certificate_path = (dir / ("cert" + std::to_string(n) + ".pem")).string();
    if (c.cert) testing::write_file(task.entry.certificate_path, *c.cert);
    if (c.chain_path) {
      task.entry.chain_path = (dir / ("chain" + std::to_string(n) + ".pem")).string();
      if (c.chain) testing::write_file(*task.entry.chain_path, *c.chain);
    }
    ++n;
    asio::io_context io;
    auto one = [&]() -> async::Future<void> {
      const RefreshReport report{&task, &failed, std::chrono::milliseconds{1}, 0, 0};
      co_await automation.record(report);
    };
    asio::co_spawn(io, one(), asio::detached);
    io.run();
    ASSERT_EQ(sink->json.size(), 1u) << c.name;
    for (const auto& part : c.present)
      EXPECT_NE(sink->json[0].find(part), std::string::npos) << c.name << ": " << sink->json[0];
    for (const auto& part : c.absent)
      EXPECT_EQ(sink->json[0].find(part), std::string::npos) << c.name << ": " << sink->json[0];
  }
}

}  // namespace
}  // namespace keystead::sigilon

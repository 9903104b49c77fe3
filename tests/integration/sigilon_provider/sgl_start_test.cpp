// `sgl start` against the emulator: export with an assumed role, key decryption, the files on
// disk with their access entries, the reload command, and an export error with its text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "emulator/emulator_process.h"
#include "integration/agent/child_process.h"

namespace {

namespace fs = std::filesystem;
using keystead::testing::ChildProcess;
using keystead::testing::ChildResult;
using keystead::testing::read_text;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kExe = std::string(KEYSTEAD_BINARY_DIR) + "/bin/nimbra-keystead";
constexpr const char* kWeb = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/web";
constexpr const char* kScrypt = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/scrypt";
constexpr const char* kMissing = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/missing";
constexpr const char* kRole = "qrn:nimbra:iam::123456789012:role/cert-reader";

std::string run_capture(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

class SglStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keystead-sgl-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "programdata" / "NIMBRA" / "Keystead");
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "certs");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path dir_;
};

TEST_F(SglStart, ExportsDecryptsWritesAndReloads) {
  auto emulator = keystead::testing::Emulator::start();
  ASSERT_TRUE(emulator) << emulator.error();
  auto& emu = **emulator;
  const fs::path certs = dir_ / "certs";
  const fs::path reload = dir_ / "reload.sh";
  std::ofstream(reload) << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "reloads.log").string() << "\n";
  fs::permissions(reload, fs::perms::owner_all);
  const std::string config =
      std::string("[capabilities.sgl]\nenabled = true\n") + "[[capabilities.sgl.certificates]]\n" +
      "certificate_qrn = \"" + kWeb + "\"\nrole_qrn = \"" + kRole + "\"\n" +
      "certificate_path = \"" + (certs / "web.pem").string() + "\"\n" + "private_key_path = \"" +
      (certs / "web.key").string() + "\"\n" + "chain_path = \"" +
      (certs / "web.chain.pem").string() + "\"\n" + "refresh_command = \"" + reload.string() +
      " web\"\n" +
      "key_permission = { trustee_type = \"User\", trustee_name = "
      "\"root\", rights = \"Read\" }\n" +
      "[[capabilities.sgl.certificates]]\n" + "certificate_qrn = \"" + kScrypt +
      "\"\nrole_qrn = \"" + kRole + "\"\n" + "certificate_path = \"" +
      (certs / "scrypt.pem").string() + "\"\n" + "private_key_path = \"" +
      (certs / "scrypt.key").string() + "\"\n" + "[[capabilities.sgl.certificates]]\n" +
      "certificate_qrn = \"" + kMissing + "\"\nrole_qrn = \"" + kRole + "\"\n" +
      "certificate_path = \"" + (certs / "missing.pem").string() + "\"\n" +
      "private_key_path = \"" + (certs / "missing.key").string() + "\"\n" +
      "[telemetry]\ndry_run = true\n[telemetry.sgl]\nenabled = true\n";
  const fs::path cfg = dir_ / "sgl.toml";
  std::ofstream(cfg) << config;

  auto env = emu.sdk_environment();
  env["PATH"] = "/usr/bin:/bin";
  env["TZ"] = "UTC";
  env["PROGRAMDATA"] = (dir_ / "programdata").string();
  ChildProcess child(kExe, {"sgl", "start", "--config", cfg.string()}, dir_ / "work", env);
  const fs::path log_path = dir_ / "work" / "logs" / "sgl_provider.log";
  // Every certificate's first refresh starts within five seconds.
  bool done = ChildProcess::poll_until(
      [&] {
        const std::string log = read_text(log_path);
        std::size_t finished = 0;
        for (std::size_t pos = 0;
             (pos = log.find("Certificate refresh successful for ", pos)) != std::string::npos;
             ++pos)
          ++finished;
        for (std::size_t pos = 0;
             (pos = log.find("Error refreshing certificate ", pos)) != std::string::npos; ++pos)
          ++finished;
        // Each outcome is offered to telemetry after the refresh logs it: wait for that too, so
        // that the stop does not race it on a slow machine.
        for (const char* qrn : {kWeb, kScrypt, kMissing})
          if (log.find("Automation: produced 1 telemetry record for certificate refresh of " +
                       std::string(qrn)) == std::string::npos)
            return false;
        return finished >= 3;
      },
      std::chrono::seconds(30));
  child.signal(SIGTERM);
  ChildResult r = child.wait();
  const std::string log = read_text(log_path);
  ASSERT_TRUE(done) << log << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  // Files as exported, the key decrypted to PKCS #8 with CR LF lines and private to its owner.
  const std::string cert = read_text(certs / "web.pem");
  const std::string chain = read_text(certs / "web.chain.pem");
  const std::string key = read_text(certs / "web.key");
  EXPECT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----")) << cert;
  EXPECT_THAT(chain, HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\r\n")) << key;
  EXPECT_TRUE(key.ends_with("-----END PRIVATE KEY-----\r\n"));
  BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  EXPECT_NE(pkey, nullptr);
  EVP_PKEY_free(pkey);
  BIO_free(bio);
  struct stat st {};
  ASSERT_EQ(::stat((certs / "web.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077 & ~S_IRGRP, 0u);
  if (::access("/usr/bin/getfacl", X_OK) == 0) {
    EXPECT_THAT(run_capture("/usr/bin/getfacl -p " + (certs / "web.key").string()),
                HasSubstr("user:root:r--"));
  }

  // Without a chain path the chain follows the certificate in one file.
  const std::string combined = read_text(certs / "scrypt.pem");
  std::size_t blocks = 0;
  for (std::size_t pos = 0;
       (pos = combined.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos; ++pos)
    ++blocks;
  EXPECT_GE(blocks, 2u) << combined;
  EXPECT_TRUE(read_text(certs / "scrypt.key").starts_with("-----BEGIN PRIVATE KEY-----\r\n"));

  // The reload command ran once for the certificate that has one.
  EXPECT_EQ(read_text(dir_ / "reloads.log"), "web\n");
  EXPECT_THAT(log, HasSubstr("Running refresh command for " + std::string(kWeb) +
                             ": certificate files updated"));
  EXPECT_THAT(log, HasSubstr("Certificate files updated for " + std::string(kScrypt) +
                             ", no refresh command configured"));
  // The unknown certificate's export error, with the service's own code and text.
  EXPECT_THAT(log, HasSubstr("Error refreshing certificate " + std::string(kMissing) +
                             " (failure #1): Certificate export failed for " + kMissing +
                             ": ResourceNotFoundException (HTTP 400): "));
  EXPECT_FALSE(fs::exists(certs / "missing.pem"));

  // Exports were signed with the assumed role's credentials.
  EXPECT_THAT(emu.requests("ixu.AssumeRole"), HasSubstr("cert-reader"));
  EXPECT_THAT(emu.requests("sgl.ExportCertificate"), HasSubstr(kWeb));
  // Certificate-service calls carry the program's mark after the SDK's user agent; role calls not.
  EXPECT_THAT(emu.requests("sgl.ExportCertificate"), HasSubstr(" nimbra-keystead/4.0.1\""));
  EXPECT_THAT(emu.requests("ixu.AssumeRole"), Not(HasSubstr("nimbra-keystead/")));
  EXPECT_THAT(log, HasSubstr("SGL provider stopped"));

  // Every outcome reaches telemetry (dry run: the records are logged, not sent).
  EXPECT_THAT(log, HasSubstr("Automation: produced 1 telemetry record for certificate refresh of " +
                             std::string(kMissing)));
  const std::string dry = read_text(dir_ / "work" / "logs" / "sgl_provider_telemetry_dryrun.log");
  for (const char* qrn : {kWeb, kScrypt, kMissing}) EXPECT_THAT(dry, HasSubstr(qrn)) << dry;
}

// A certificate that names a watcher: its watcher configuration is written, the refresh request
// lands in the watcher's inbox, and the status record this test leaves in the outbox (as the
// watcher would) completes the refresh.
TEST_F(SglStart, WatcherRequestAndStatus) {
  auto emulator = keystead::testing::Emulator::start();
  ASSERT_TRUE(emulator) << emulator.error();
  auto& emu = **emulator;
  const fs::path certs = dir_ / "certs";
  const fs::path watchers = dir_ / "watchers";
  const fs::path inbox = watchers / "requests" / "w1" / "inbox";
  const fs::path outbox = watchers / "requests" / "w1" / "outbox";
  fs::create_directories(watchers / "config");
  fs::create_directories(inbox);
  fs::create_directories(outbox);
  const std::string config =
      "[capabilities.sgl]\nenabled = true\nwatcher_config_dir = \"" +
      (watchers / "config").string() + "\"\nwatcher_requests_dir = \"" +
      (watchers / "requests").string() + "\"\n[[capabilities.sgl.certificates]]\n" +
      "certificate_qrn = \"" + kWeb + "\"\nrole_qrn = \"" + kRole + "\"\n" +
      "certificate_path = \"" + (certs / "web.pem").string() + "\"\n" + "private_key_path = \"" +
      (certs / "web.key").string() + "\"\nrefresh_command = \"/usr/sbin/nginx -s reload\"\n" +
      "watcher_id = \"w1\"\n";
  const fs::path cfg = dir_ / "sgl.toml";
  std::ofstream(cfg) << config;
  auto env = emu.sdk_environment();
  env["PATH"] = "/usr/bin:/bin";
  env["PROGRAMDATA"] = (dir_ / "programdata").string();
  ChildProcess child(kExe, {"sgl", "start", "--config", cfg.string()}, dir_ / "work", env);
  const fs::path log_path = dir_ / "work" / "logs" / "sgl_provider.log";

  // Answer the first request the way a watcher would.
  std::string command_id;
  bool answered = ChildProcess::poll_until(
      [&] {
        for (auto& e : fs::directory_iterator(inbox)) {
          if (e.path().extension() != ".cmd") continue;
          auto request = nlohmann::json::parse(read_text(e.path()));
          command_id = request["command_id"];
          EXPECT_EQ(request["certificate_qrn"], kWeb);
          EXPECT_TRUE(e.path().filename().string().ends_with("-000-" + command_id + ".cmd"));
          nlohmann::json status{{"command_id", command_id},
                                {"cert_qrn", kWeb},
                                {"request_created_at", request["created_at"]},
                                {"outcome", "success"},
                                {"exit_code", 0},
                                {"started_at", "2026-12-16T10:00:01Z"},
                                {"completed_at", "2026-12-16T10:00:02Z"}};
          std::ofstream(outbox / ".writing") << status.dump();
          fs::rename(outbox / ".writing", outbox / (command_id + ".status"));
          fs::remove(e.path());
          return true;
        }
        return false;
      },
      std::chrono::seconds(30));
  bool done =
      answered && ChildProcess::poll_until(
                      [&] {
                        return read_text(log_path).find("Certificate refresh successful for ") !=
                               std::string::npos;
                      },
                      std::chrono::seconds(30));
  child.signal(SIGTERM);
  ChildResult r = child.wait();
  const std::string log = read_text(log_path);
  ASSERT_TRUE(done) << log << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  EXPECT_THAT(read_text(watchers / "config" / "w1" / "watcher.config.toml"), HasSubstr(kWeb));
  EXPECT_THAT(log,
              HasSubstr(" for " + std::string(kWeb) + " to watcher w1: certificate files updated"));
  EXPECT_THAT(log, HasSubstr("Watcher refresh command completed: watcher=w1, cert_qrn=" +
                             std::string(kWeb) + ", command_id=" + command_id +
                             ", outcome=success, exit_code=Some(0)"));
  EXPECT_TRUE(fs::is_empty(outbox));  // the status was consumed
  EXPECT_TRUE(read_text(certs / "web.key").starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_THAT(log, HasSubstr("SGL provider stopped"));
}

// A stop while the certificate service holds an export: the call is cancelled and the run ends
// cleanly at once, instead of being abandoned after the grace period.
TEST_F(SglStart, StopCancelsAnExportInFlight) {
  auto emulator = keystead::testing::Emulator::start();
  ASSERT_TRUE(emulator) << emulator.error();
  auto& emu = **emulator;
  emu.add_fault(R"({"operation":"sgl.ExportCertificate","kind":"delay","delay_ms":60000})");
  const fs::path certs = dir_ / "certs";
  const std::string config =
      std::string("[capabilities.sgl]\nenabled = true\n[[capabilities.sgl.certificates]]\n") +
      "certificate_qrn = \"" + kWeb + "\"\nrole_qrn = \"" + kRole + "\"\n" +
      "certificate_path = \"" + (certs / "web.pem").string() + "\"\n" + "private_key_path = \"" +
      (certs / "web.key").string() + "\"\n";
  const fs::path cfg = dir_ / "sgl.toml";
  std::ofstream(cfg) << config;
  auto env = emu.sdk_environment();
  env["PATH"] = "/usr/bin:/bin";
  env["PROGRAMDATA"] = (dir_ / "programdata").string();
  ChildProcess child(kExe, {"sgl", "start", "--config", cfg.string()}, dir_ / "work", env);
  const fs::path log_path = dir_ / "work" / "logs" / "sgl_provider.log";
  // The export is in flight once the role is assumed and the refresh has started.
  bool started = ChildProcess::poll_until(
      [&] {
        return read_text(log_path).find("Starting certificate refresh for ") != std::string::npos &&
               emu.requests("ixu.AssumeRole").find("cert-reader") != std::string::npos;
      },
      std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  child.signal(SIGTERM);
  ChildResult r = child.wait();
  const std::string log = read_text(log_path);
  ASSERT_TRUE(started) << log << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(log,
              HasSubstr("Certificate task for " + std::string(kWeb) + " cancelled during refresh"));
  EXPECT_THAT(log, Not(HasSubstr("did not exit")));
  EXPECT_FALSE(fs::exists(certs / "web.pem"));
}

// A stop that reaches the refresh command before the program (a stop sent to the whole process
// group, or a service manager stopping every process of the service) ends the refresh as
// cancelled, not as a failed command; the command runs in a group of its own, so a signal to
// the program's group does not reach it at all.
TEST_F(SglStart, StopReachingTheRefreshCommandFirstIsACancellation) {
  auto emulator = keystead::testing::Emulator::start();
  ASSERT_TRUE(emulator) << emulator.error();
  auto& emu = **emulator;
  const fs::path certs = dir_ / "certs";
  const fs::path script = dir_ / "refresh.sh";
  const fs::path pid_file = dir_ / "refresh.pid";
  // It records its process id and its process group.
  std::ofstream(script) << "echo $$ $(/usr/bin/awk '{print $5}' /proc/$$/stat) > "
                        << pid_file.string() << ".tmp\nmv " << pid_file.string() << ".tmp "
                        << pid_file.string() << "\nsleep 30\n";
  const std::string config =
      std::string("[capabilities.sgl]\nenabled = true\n[[capabilities.sgl.certificates]]\n") +
      "certificate_qrn = \"" + kWeb + "\"\nrole_qrn = \"" + kRole + "\"\n" +
      "certificate_path = \"" + (certs / "web.pem").string() + "\"\n" + "private_key_path = \"" +
      (certs / "web.key").string() + "\"\n" + "refresh_command = \"/bin/sh " + script.string() +
      "\"\n";
  const fs::path cfg = dir_ / "sgl.toml";
  std::ofstream(cfg) << config;
  auto env = emu.sdk_environment();
  env["PATH"] = "/usr/bin:/bin";
  env["PROGRAMDATA"] = (dir_ / "programdata").string();
  for (const bool whole_group : {true, false}) {
    SCOPED_TRACE(whole_group ? "stop sent to the process group" : "command stopped first");
    fs::remove_all(dir_ / "work");
    fs::create_directories(dir_ / "work");
    fs::remove(pid_file);
    ChildProcess child(kExe, {"sgl", "start", "--config", cfg.string()}, dir_ / "work", env, -1,
                       /*own_group=*/true);
    const fs::path log_path = dir_ / "work" / "logs" / "sgl_provider.log";
    ASSERT_TRUE(
        ChildProcess::poll_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(30)))
        << read_text(log_path);
    std::istringstream ids(read_text(pid_file));
    pid_t command = 0, group = 0;
    ids >> command >> group;
    EXPECT_EQ(group, command) << "the command leads a process group of its own";
    if (whole_group) {
      child.signal_group(SIGTERM);
    } else {
      ::kill(command, SIGTERM);
      child.signal(SIGTERM);
    }
    ChildResult r = child.wait();
    const std::string log = read_text(log_path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(
        log, HasSubstr("Certificate task for " + std::string(kWeb) + " cancelled during refresh"));
    EXPECT_THAT(log, Not(HasSubstr(" ERROR ")));
    ::kill(command, SIGKILL);  // whatever happened, nothing is left behind
  }
}

}  // namespace

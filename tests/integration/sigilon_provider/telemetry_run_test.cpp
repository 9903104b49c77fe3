// `sgl start`'s run in-process against the emulator (HTTPS for telemetry): automation records
// sent at the drain and at shutdown with their headers and idempotency keys, transient failures
// retried and then dropped, a rejection, the endpoint override's warning, the host identity from
// each of its sources, and one discovery record of the emulator's own TLS port.
//
// The run is the production one: the SDK services builder, the discovery task and the
// configuration loader are those `sgl start` uses. Two things are injected: sleeps of a minute
// or more (the drain's hourly period, discovery's daily interval) wait until the test releases
// them, and discovery's random start-up delay is zero.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "async/coro.h"
#include "common/base/shutdown_wait.h"
#include "common/config/config.h"
#include "common/fs/file_system.h"
#include "common/logging/capture.h"
#include "common/telemetry/call.h"
#include "common/telemetry/identity.h"
#include "common/telemetry/sender.h"
#include "emulator/emulator_process.h"
#include "sdk/forgel-types/base64.h"
#include "sigilon_discovery/discovery.h"
#include "sigilon_provider/run.h"
#include "sigilon_provider/sgl_manager.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace keystead::sigilon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tm = keystead::telemetry;
using Json = nlohmann::json;
using logging::testing::ScopedLogCapture;
using test_support::ScopedEnv;
using ::testing::HasSubstr;

constexpr const char* kWeb = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/web";
constexpr const char* kRole = "qrn:nimbra:iam::123456789012:role/cert-reader";
constexpr const char* kInstance = "i-0123456789abcdef0";
constexpr const char* kTelemetryOp = "telemetry.PutCertificateTelemetry";

// Sleeps under a minute are the runtime's (attempt limits, back-offs, the final flush's 5-second
// deadline); longer ones wait until release() and are recorded.
class HeldLongSleeps final : public forgel::AsyncSleep {
 public:
  base::Awaitable<void> sleep(forgel::Duration d) const override {
    if (d < std::chrono::minutes(1)) return real_->sleep(d);
    std::lock_guard lock(mutex_);
    held_.push_back(d);
    return keystead::wait_for_shutdown(gate_);
  }
  void release() const {
    ShutdownToken old;
    {
      std::lock_guard lock(mutex_);
      old = gate_;
      gate_ = ShutdownToken{};
    }
    old.cancel();
  }
  std::vector<forgel::Duration> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  forgel::SharedAsyncSleep real_ = forgel::default_async_sleep().value();
  mutable std::mutex mutex_;
  mutable std::vector<forgel::Duration> held_;
  mutable ShutdownToken gate_;
};

class TelemetryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keystead-sgl-telemetry-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "certs");
    ASSERT_NE(shared_emulator_, nullptr) << start_error_;
    emu_ = shared_emulator_.get();
    emu_->reset();
    for (const auto& [name, value] : emu_->sdk_environment()) set_env(name, value);
    // Nothing of the machine's own profile files or compute environment.
    set_env("HOME", dir_.string());
    set_env("NIMBRA_CONFIG_FILE", (dir_ / "no-config").string());
    set_env("NIMBRA_SHARED_CREDENTIALS_FILE", (dir_ / "no-credentials").string());
    for (const char* name :
         {"NIMBRA_PROFILE", "NIMBRA_ZEPHRA_FUNCTION_NAME", "NIMBRA_ZEPHRA_FUNCTION_VERSION",
          "DOCKRA_CONTAINER_METADATA_URI_V4", "DOCKRA_CONTAINER_METADATA_URI",
          "KUBERNETES_SERVICE_HOST", "NIMBRA_VEXO_METADATA_DISABLED"})
      set_env(name, std::nullopt);
  }

  // One emulator for every test: the process trusts the first test root CA it loads, and each
  // emulator start makes a new one.
  static void SetUpTestSuite() {
    keystead::testing::EmulatorOptions options;
    options.tls = true;
    auto started = keystead::testing::Emulator::start(options);
    if (started)
      shared_emulator_ = std::move(*started);
    else
      start_error_ = started.error();
  }
  static void TearDownTestSuite() { shared_emulator_.reset(); }

  void TearDown() override {
    if (result_ == nullptr && io_) stop();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void set_env(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // One certificate (unless `certificates` is false) and `extra` under [capabilities.sgl];
  // automation telemetry on, with `telemetry_extra` in [telemetry].
  config::ValidatedConfig load(const std::string& extra = "", bool certificates = true,
                               const std::string& telemetry_extra = "") {
    std::string text = "[capabilities.sgl]\nenabled = true\n";
    if (certificates)
      text += std::string("[[capabilities.sgl.certificates]]\ncertificate_qrn = \"") + kWeb +
              "\"\nrole_qrn = \"" + kRole + "\"\ncertificate_path = \"" +
              (dir_ / "certs" / "web.pem").string() + "\"\nprivate_key_path = \"" +
              (dir_ / "certs" / "web.key").string() + "\"\n";
    text += extra;
    text += "[telemetry]\nsgl = { enabled = true }\n" + telemetry_extra;
    const fs::path path = dir_ / "config.toml";
    std::ofstream(path) << text;
    auto loaded = config::load_config(*keystead::fs::NativeFileSystem::create(), path.string());
    EXPECT_TRUE(loaded) << (loaded ? "" : config::to_string(loaded.error()));
    return loaded ? std::move(*loaded) : config::ValidatedConfig{};
  }

  // Starts the run. `identity`, when given, replaces the host identity holder; without one the
  // run gets the production holder with the metadata client's limits stretched like the hang
  // guards: an instrumented build on a loaded machine can miss one-second limits on the emulator.
  void start(config::ValidatedConfig cfg, std::shared_ptr<tm::IdentityHolder> identity = nullptr) {
    if (!identity) {
      nimbra::config::LumetSettings lumet = host_identity_lumet_settings();
      lumet.connect_timeout = test_support::scaled_limit(lumet.connect_timeout);
      lumet.read_timeout = test_support::scaled_limit(lumet.read_timeout);
      identity = host_identity_holder(nimbra::config::ProviderConfig{}, lumet,
                                      test_support::scaled_limit(std::chrono::seconds(3)));
    }
    io_ = std::make_unique<asio::io_context>();
    ProviderHooks hooks;
    auto sleeps = sleeps_;
    hooks.build_services =
        [sleeps, identity](
            std::vector<std::string> roles,
            config::TelemetrySettings settings) -> base::Awaitable<ProviderServices> {
      auto building = build_sdk_services(std::move(roles), settings);
      auto services = co_await std::move(building);
      if (services.sender) services.sender->sleep = sleeps;
      if (identity) services.identity = identity;
      co_return services;
    };
    hooks.discovery = [sleeps](DiscoveryContext context) {
      discovery::SchedulerDeps deps;
      deps.sleep = sleeps;
      deps.jitter = [] { return 0.0; };
      return discovery::run_discovery({context.settings.targets, context.settings.timeout_secs},
                                      context.shutdown, context.sender, context.identity,
                                      context.configured_certificate_count, std::move(deps));
    };
    asio::co_spawn(*io_, run_certificate_provider(std::move(cfg), shutdown_, std::move(hooks)),
                   [this](std::exception_ptr e, win_service::WorkloadResult r) {
                     result_ = std::make_unique<win_service::WorkloadResult>(std::move(r));
                     if (e) failure_ = true;
                   });
  }

  // Runs the run's io_context until `done` holds; false after 30 s.
  template <class Done>
  bool pump_until(Done done) {
    auto guard = asio::make_work_guard(*io_);
    return test_support::wait_until(done, [&] { io_->run_for(std::chrono::milliseconds(10)); });
  }

  void stop() {
    shutdown_.cancel();
    EXPECT_TRUE(pump_until([&] { return result_ != nullptr; })) << "the run did not stop";
    ASSERT_NE(result_, nullptr);
    EXPECT_FALSE(failure_);
    EXPECT_TRUE(*result_);
  }

  std::size_t log_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs_.lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  bool logged(std::string_view text) const { return log_count(text) > 0; }
  std::string all_logs() const {
    std::string out;
    for (const auto& line : logs_.lines()) out += line + "\n";
    return out;
  }
  bool record_queued() const { return logged("Automation: produced 1 telemetry record"); }

  // Every telemetry request the emulator saw, and the accepted ones' decoded bodies.
  Json telemetry_requests() const { return Json::parse(emu_->requests(kTelemetryOp)); }
  Json received() const { return Json::parse(emu_->telemetry()); }

  fs::path dir_;
  static inline std::unique_ptr<keystead::testing::Emulator> shared_emulator_;
  static inline std::string start_error_;
  keystead::testing::Emulator* emu_ = nullptr;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  ScopedLogCapture logs_{logging::Level::Debug};
  std::shared_ptr<HeldLongSleeps> sleeps_ = std::make_shared<HeldLongSleeps>();
  ShutdownToken shutdown_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<win_service::WorkloadResult> result_;
  bool failure_ = false;
};

std::string header(const Json& entry, const std::string& name) {
  for (const auto& pair : entry.at("headers"))
    if (pair.at(0).get<std::string>() == name) return pair.at(1).get<std::string>();
  return "<absent>";
}

TEST_F(TelemetryRun, RecordsGoOutAtTheDrainWithTheirHeadersAndKeys) {
  start(load());
  ASSERT_TRUE(pump_until([&] { return record_queued(); })) << all_logs();
  EXPECT_TRUE(logged("Telemetry: sending to " + *emu_->tls_url() +
                     ", set by NKSD_TELEMETRY_ENDPOINT_OVERRIDE"));
  // Queued, not sent: the drain waits for its period of 48 to 72 minutes.
  EXPECT_TRUE(telemetry_requests().empty());
  ASSERT_EQ(sleeps_->held().size(), 1u);
  EXPECT_GE(sleeps_->held()[0], std::chrono::seconds(2880));
  EXPECT_LT(sleeps_->held()[0], std::chrono::seconds(4320));

  sleeps_->release();
  ASSERT_TRUE(pump_until([&] { return received().size() == 1; })) << all_logs();
  const Json sent = telemetry_requests();
  ASSERT_EQ(sent.size(), 1u);
  const Json& entry = sent[0];
  EXPECT_EQ(entry.at("path"),
            "/service/NimbraWorkloadTelemetryService/operation/PutCertificateTelemetry");
  EXPECT_EQ(entry.at("signature").at("valid"), true) << entry.dump();
  EXPECT_EQ(entry.at("signature").at("service"), "workload-telemetry");
  // The call's five headers (the HTTP client writes the framing header last on the wire).
  EXPECT_EQ(header(entry, "forgel-protocol"), "rpc-v2-cbor");
  EXPECT_EQ(header(entry, "content-type"), "application/cbor");
  EXPECT_EQ(header(entry, "accept"), "application/cbor");
  EXPECT_EQ(header(entry, "user-agent"), tm::kUserAgent);
  EXPECT_NE(header(entry, "content-length"), "<absent>");
  const Json body = received()[0].at("body");
  EXPECT_EQ(body.at("computeId"), kInstance);
  EXPECT_EQ(body.at("computeType"), "VEXO");
  EXPECT_EQ(body.at("os"), "LINUX");
  // "<host>:<boot nonce>:sgl:cert_automation:<sequence>:0", the first record of the run.
  const std::string key = body.at("idempotencyKey");
  EXPECT_TRUE(key.starts_with(std::string(kInstance) + ":")) << key;
  EXPECT_TRUE(key.ends_with(":sgl:cert_automation:0:0")) << key;
  EXPECT_EQ(body.at("telemetry").at("automation").at("records").at(0).at("certificateQrn"), kWeb);

  // Nothing is left for the final flush.
  stop();
  EXPECT_EQ(telemetry_requests().size(), 1u);
  EXPECT_FALSE(logged("not sent before shutdown")) << all_logs();

  // The provider's records carry their module paths, every one under sigilon_provider.
  const std::set<std::string> provider_targets = {
      "sigilon_provider::run",
      "sigilon_provider::scheduler",
      "sigilon_provider::certificate_task",
      "sigilon_provider::sgl_manager",
      "sigilon_provider::refresh_executor",
      "sigilon_provider::certificate_file_store::certificate_store",
      "sigilon_provider::watcher_configs",
      "sigilon_provider::watcher_status",
      "sigilon_provider::telemetry::automation",
      "sigilon_provider::discovery::scheduler",
      "sigilon_provider::discovery::engine",
      "sigilon_provider::discovery::telemetry",
  };
  std::set<std::string> seen;
  for (const auto& r : logs_.records()) {
    EXPECT_FALSE(r.target.starts_with("nimbra_sigilon")) << r.target << " - " << r.message;
    if (r.target.starts_with("sigilon_provider")) {
      EXPECT_TRUE(provider_targets.contains(r.target)) << r.target << " - " << r.message;
      seen.insert(r.target);
    }
  }
  for (const char* t : {"sigilon_provider::run", "sigilon_provider::certificate_task",
                        "sigilon_provider::telemetry::automation"})
    EXPECT_TRUE(seen.contains(t)) << t << "\n" << all_logs();
}

TEST_F(TelemetryRun, TheFinalFlushSendsWhatIsQueuedAtShutdown) {
  start(load());
  ASSERT_TRUE(pump_until([&] { return record_queued(); })) << all_logs();
  EXPECT_TRUE(telemetry_requests().empty());
  stop();
  const Json got = received();
  ASSERT_EQ(got.size(), 1u) << all_logs();
  EXPECT_TRUE(got[0]
                  .at("body")
                  .at("idempotencyKey")
                  .get<std::string>()
                  .ends_with(":sgl:cert_automation:0:0"));
  EXPECT_FALSE(logged("not sent before shutdown"));
}

TEST_F(TelemetryRun, TransientFailuresAreRetriedThenDroppedAtShutdown) {
  emu_->add_fault(
      R"({"operation":"telemetry.PutCertificateTelemetry","kind":"error","status":500,"code":"InternalFailure","times":-1})");
  start(load());
  ASSERT_TRUE(pump_until([&] { return record_queued(); })) << all_logs();
  sleeps_->release();
  // Three attempts with one key, then the batch goes back to the queue for the next flush.
  ASSERT_TRUE(pump_until([&] { return logged("trying it again at the next flush"); }))
      << all_logs();
  const Json tried = telemetry_requests();
  ASSERT_EQ(tried.size(), 3u);
  const std::string key = tried[0].at("body_cbor").at("idempotencyKey");
  for (const auto& t : tried) EXPECT_EQ(t.at("body_cbor").at("idempotencyKey"), key);
  EXPECT_TRUE(logged("Telemetry: request " + key + " not sent: HTTP 500 InternalFailure"))
      << all_logs();

  // The final flush fails as well: the record is dropped with the warning.
  stop();
  EXPECT_EQ(log_count("Telemetry: dropped 1 record(s) not sent before shutdown"), 1u) << all_logs();
  EXPECT_TRUE(received().empty());
  EXPECT_GT(telemetry_requests().size(), 3u);
}

TEST_F(TelemetryRun, ARejectionDropsTheRecordAtOnce) {
  emu_->add_fault(
      R"({"operation":"telemetry.PutCertificateTelemetry","kind":"error","status":400,"code":"ValidationException","times":1})");
  start(load());
  ASSERT_TRUE(pump_until([&] { return record_queued(); })) << all_logs();
  sleeps_->release();
  ASSERT_TRUE(pump_until([&] { return logged("rejected and its 1 record(s) dropped"); }))
      << all_logs();
  EXPECT_TRUE(logged("rejected and its 1 record(s) dropped: HTTP 400 ValidationException"));
  stop();
  // One attempt, no retry, nothing left for the final flush.
  EXPECT_EQ(telemetry_requests().size(), 1u);
  EXPECT_FALSE(logged("not sent before shutdown"));
}

TEST_F(TelemetryRun, AnOverrideThatIsNotHttpsIsIgnoredWithAWarning) {
  // A dry run, so that the default endpoint (off this machine) is never called.
  set_env("NKSD_TELEMETRY_ENDPOINT_OVERRIDE", " http://127.0.0.1:9/ ");
  start(load("", true, "dry_run = true\n"));
  ASSERT_TRUE(pump_until([&] { return record_queued(); })) << all_logs();
  stop();
  EXPECT_TRUE(
      logged("Telemetry: ignoring NKSD_TELEMETRY_ENDPOINT_OVERRIDE, which isn't an "
             "https:// endpoint"));
  EXPECT_TRUE(logged("Telemetry dry run for sgl"));
  // The request is written to the dry-run log at the final flush, and not sent.
  std::size_t dry = 0;
  for (const auto& r : logs_.records())
    if (r.target == tm::kDryRunTarget && r.message.find(kWeb) != std::string::npos) ++dry;
  EXPECT_EQ(dry, 1u) << all_logs();
  EXPECT_TRUE(telemetry_requests().empty());
}

// The identity the final flush's request carries.
TEST_F(TelemetryRun, IdentityFromTheFunctionVariables) {
  set_env("NIMBRA_ZEPHRA_FUNCTION_NAME", "renewer");
  set_env("NIMBRA_ZEPHRA_FUNCTION_VERSION", "7");
  start(load());
  ASSERT_TRUE(pump_until([&] { return record_queued(); })) << all_logs();
  stop();
  const Json got = received();
  ASSERT_EQ(got.size(), 1u) << all_logs();
  EXPECT_EQ(got[0].at("body").at("computeId"), "renewer:7");
  EXPECT_EQ(got[0].at("body").at("computeType"), "ZEPHRA");
  // The instance metadata service was not asked.
  EXPECT_EQ(Json::parse(emu_->requests("lumet.Get")).size(), 0u);
}

std::string base64url(std::string_view text) {
  auto b64 = forgel::base64::encode(text);
  for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

TEST_F(TelemetryRun, IdentityFromTheServiceAccountToken) {
  // The token file's place is the host's; the holder is the production one over a file here.
  set_env("KUBERNETES_SERVICE_HOST", "10.100.0.1");
  const fs::path token = dir_ / "token";
  std::ofstream(token)
      << "eyJhbGciOiJSUzI1NiJ9."
      << base64url(
             R"({"kubernetes.io":{"namespace":"payments","pod":{"name":"web-1","uid":"0a1b2c3d-0000-4000-8000-00000000abcd"}},"iss":"https://oidc.pda.us-east-1.nimbra.cloud/id/ABC0123"})")
      << ".sig";
  auto holder = std::make_shared<tm::IdentityHolder>([token] {
    auto sources = tm::IdentitySources::system();
    sources.token_files = {token.string()};
    return tm::probe_identity(std::move(sources));
  });
  start(load(), holder);
  ASSERT_TRUE(pump_until([&] { return record_queued(); })) << all_logs();
  stop();
  const Json got = received();
  ASSERT_EQ(got.size(), 1u) << all_logs();
  EXPECT_EQ(got[0].at("body").at("computeId"),
            "payments/web-1/0a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(got[0].at("body").at("computeType"), "PODANA");
}

TEST_F(TelemetryRun, NoIdentityMeansNoTelemetryAndOneWarning) {
  set_env("NIMBRA_VEXO_METADATA_DISABLED", "true");
  start(load());
  ASSERT_TRUE(pump_until([&] { return logged("Certificate refresh successful for "); }))
      << all_logs();
  ASSERT_TRUE(pump_until([&] { return logged(tm::kIdentityUnavailable); })) << all_logs();
  stop();
  EXPECT_EQ(log_count(tm::kIdentityUnavailable), 1u);
  std::size_t warnings = 0;
  for (const auto& r : logs_.records())
    if (r.target == "sigilon_provider::telemetry::automation" &&
        r.message.starts_with("Telemetry identity: Cannot determine host identity"))
      ++warnings;
  EXPECT_EQ(warnings, 1u) << all_logs();
  EXPECT_FALSE(record_queued());
  EXPECT_TRUE(telemetry_requests().empty());
}

// The leaf and issuing certificates the emulator's TLS port serves, as standard base64.
std::vector<std::string> served_chain(const fs::path& state_dir) {
  std::ifstream in(state_dir / "server.pem");
  std::vector<std::string> out;
  std::string line;
  std::string current;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("-----BEGIN")) {
      inside = true;
      current.clear();
    } else if (line.starts_with("-----END")) {
      inside = false;
      out.push_back(current);
    } else if (inside) {
      current += line;
    }
  }
  return out;
}

TEST_F(TelemetryRun, DiscoverySendsOneRecordOfTheProbedChain) {
  const int port = *emu_->tls_port();
  start(load("[capabilities.sgl.discovery]\nenabled = true\ndiscovery_targets = { \"" +
                 std::to_string(port) + "\" = [\"localhost\"] }\n",
             /*certificates=*/false));
  ASSERT_TRUE(pump_until([&] { return received().size() == 1; })) << all_logs();
  stop();
  const Json got = received();
  ASSERT_EQ(got.size(), 1u) << all_logs();
  const Json& body = got[0].at("body");
  EXPECT_EQ(body.at("computeId"), kInstance);
  EXPECT_THAT(body.at("idempotencyKey").get<std::string>(), HasSubstr(":sgl:cert_discovery:0:"));
  const Json& discovery = body.at("telemetry").at("discovery");
  EXPECT_EQ(discovery.at("batchIndex"), 1);
  EXPECT_EQ(discovery.at("totalBatches"), 1);
  EXPECT_EQ(discovery.at("scanComplete"), true);
  EXPECT_EQ(discovery.at("configuredCertificateCount"), 0);
  // The target without a name first, then the configured name, both served the same chain.
  const Json& observations = discovery.at("observations");
  ASSERT_EQ(observations.size(), 2u) << discovery.dump();
  EXPECT_FALSE(observations[0].contains("sni"));
  EXPECT_EQ(observations[1].at("sni"), "localhost");
  const auto chain = served_chain(emu_->state_dir());
  ASSERT_EQ(chain.size(), 2u);
  for (const auto& o : observations) {
    EXPECT_EQ(o.at("port"), port);
    EXPECT_EQ(o.at("outcome"), "SUCCESS");
    EXPECT_EQ(o.at("certificateDer").at("$bytes"), chain[0]);
    ASSERT_EQ(o.at("chainDer").size(), 1u);
    EXPECT_EQ(o.at("chainDer")[0].at("$bytes"), chain[1]);
    EXPECT_EQ(o.at("mtlsDetected"), false);
  }
  EXPECT_TRUE(logged("Discovery cycle completed: 2 observations"));
}

}  // namespace
}  // namespace keystead::sigilon

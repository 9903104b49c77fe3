/*
 * Runs load_config over a FakeFileSystem holding the text at a fixed path, covering both accepted
 * layouts: flat top-level keys, and nested logging and capabilities sections. load writes the text
 * and loads it; errors expects failure and returns its error list, so most tests assert whole
 * lists. The cases fix defaults, how numbers are read from strings or integers, report order,
 * conflicts between layouts, the telemetry flags derived from the layout, and that every section's
 * errors are gathered into one result.
 */
#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/fs/fake_file_system.h"
#include "common/logging/logger.h"

namespace keystead::config {
namespace {

using fs::testing::FakeFileSystem;

class LoaderTest : public ::testing::Test {
 protected:
  // Overwrites the same path on each call, so one test can load several documents in turn.
  LoadResult load(std::string text) {
    fs_.files["/etc/ks/config.toml"] = std::move(text);
    return load_config(fs_, std::string("/etc/ks/config.toml"));
  }
  // Records a test failure when loading succeeds, and returns an empty list in that case.
  std::vector<ValidationError> errors(std::string text) {
    auto r = load(std::move(text));
    EXPECT_FALSE(r.has_value());
    return r ? std::vector<ValidationError>{} : r.error().errors;
  }
  FakeFileSystem fs_;
};

constexpr std::string_view kPortMessage =
    "The HTTP port specified in the configuration file isn't valid. The HTTP port must be in the "
    "range 1024 to 65535.";
constexpr std::string_view kTtlMessage =
    "The TTL in seconds specified in the configuration file isn't valid. The TTL in seconds must "
    "be in the range 0 to 3600.";

// Having no path and an empty file both give defaults: the agent enabled, no certificate section,
// logging to file at Info, dry run off and every telemetry flag off.
TEST_F(LoaderTest, NoPathAndEmptyFileGiveTheDefaults) {
  for (auto r : {load_config(fs_, std::nullopt), load("")}) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->vaultra, VaultraConfig{});
    EXPECT_TRUE(r->vaultra.enabled);
    EXPECT_FALSE(r->sgl.has_value());
    EXPECT_TRUE(r->warnings.empty());
    EXPECT_TRUE(r->logging.log_to_file);
    EXPECT_FALSE(r->logging.dry_run);
    EXPECT_EQ(r->logging.log_level, LogLevel::Info);
    EXPECT_FALSE(r->telemetry.vaultra || r->telemetry.sgl || r->telemetry.discovery ||
                 r->telemetry.dry_run);
  }
  // Pins each agent default, so a change to any of them shows here.
  const VaultraConfig d;
  EXPECT_EQ(d.http_port, 2773);
  EXPECT_EQ(d.cache.ttl_seconds, 300);
  EXPECT_EQ(d.cache.cache_size, 1000u);
  EXPECT_EQ(d.max_conn, 800u);
  EXPECT_EQ(d.max_roles, 20u);
  EXPECT_EQ(d.path_prefix, "/v1/");
  EXPECT_EQ(d.prefetch.cache_buffer_ratio, 0.8f);
  EXPECT_EQ(d.failover.operation_timeout_ms, 3000u);
  EXPECT_EQ(d.security.ssrf_env_variables.size(), 3u);
}

// A read failure and a syntax error each end loading with one error, and no field checks run; the
// syntax document's out-of-range port and non-boolean log_to_file add nothing. The read error has
// an empty field, so the report shows ': ' before the message.
TEST_F(LoaderTest, MissingFileAndSyntaxErrorAreSingleErrors) {
  auto r = load_config(fs_, std::string("/nowhere.toml"));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().errors.size(), 1u);
  EXPECT_EQ(r.error().errors[0].code, ValidationErrorCode::FileReadError);
  EXPECT_EQ(to_string(r.error()),
            "Configuration validation failed with 1 error(s):\n"
            "  1. : Failed to read config file '/nowhere.toml': No such file or directory\n");

  auto e = errors("http_port = 1\nlog_to_file = 'x'\nzzz = [\n");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].code, ValidationErrorCode::TomlSyntaxError);
  EXPECT_TRUE(e[0].message.starts_with("Failed to parse config: TOML parse error at line 3"))
      << e[0].message;
}

// Strings follow the same number rules as the field validators, so '+8080' works. 0 is accepted
// only as the integer 0 or the string '0'; '+0' and '00' are checked against 1024 to 65535 and
// fail. Other TOML types are InvalidType, with the guidance naming the type.
TEST_F(LoaderTest, FlatLayoutConvertsNumbersFromTextOrIntegers) {
  struct Case {
    const char* doc;
    std::uint16_t port;
  } ok[] = {{"http_port = 8080", 8080},
            {"http_port = '8080'", 8080},
            {"http_port = '+8080'", 8080},
            {"http_port = 0", 0},
            {"http_port = '0'", 0}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.doc);
    auto r = load(c.doc);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->vaultra.http_port, c.port);
  }
  struct Bad {
    const char* doc;
    ValidationErrorCode code;
    const char* guidance;
  } bad[] = {{"http_port = -1", ValidationErrorCode::InvalidType, "Got: '-1'"},
             {"http_port = '80 '", ValidationErrorCode::InvalidType, "Got: '80 '"},
             {"http_port = '+0'", ValidationErrorCode::ValueOutOfRange, "Got: 0"},
             {"http_port = '00'", ValidationErrorCode::ValueOutOfRange, "Got: 0"},
             {"http_port = 80", ValidationErrorCode::ValueOutOfRange, "Got: 80"},
             {"http_port = 70000", ValidationErrorCode::ValueOutOfRange, "Got: 70000"},
             {"http_port = 8080.0", ValidationErrorCode::InvalidType, "Got: float"},
             {"http_port = true", ValidationErrorCode::InvalidType, "Got: boolean"},
             {"http_port = 1979-05-27", ValidationErrorCode::InvalidType, "Got: datetime"},
             {"http_port = []", ValidationErrorCode::InvalidType, "Got: array"},
             {"http_port = {}", ValidationErrorCode::InvalidType, "Got: table"},
             {"http_port = '18446744073709551616'", ValidationErrorCode::InvalidType,
              "Got: '18446744073709551616'"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.doc);
    auto e = errors(c.doc);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].field, "http_port");
    EXPECT_EQ(e[0].code, c.code);
    EXPECT_EQ(e[0].guidance, c.guidance);
  }
  // Fields that take either form say so in the message, and the guidance names the TOML type.
  auto e = errors("cache_size = 2.5");
  EXPECT_EQ(to_string(e[0]),
            "cache_size: Expected a string or integer for 'cache_size'. (Got: float)");
  e = errors("ttl_seconds = 3601");
  EXPECT_EQ(to_string(e[0]),
            std::string("ttl_seconds: ") + std::string(kTtlMessage) + " (Got: 3601)");
}

// Flat faults come in a fixed field order, log level, port, TTL, SSRF headers, not in file order.
// The empty-list error carries no guidance.
TEST_F(LoaderTest, ThreeFlatFaultsAreReportedInOrder) {
  auto r = load(
      "ttl_seconds = 3601\n"
      "http_port = 80\n"
      "log_level = 'verbose'\n"
      "ssrf_headers = []\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()),
            "Configuration validation failed with 4 error(s):\n"
            "  1. log_level: The log level specified in the configuration file isn't valid. The "
            "log level must be DEBUG, INFO, WARN, ERROR, or NONE. (Got: 'verbose')\n"
            "  2. http_port: " +
                std::string(kPortMessage) +
                " (Got: 80)\n"
                "  3. ttl_seconds: " +
                std::string(kTtlMessage) +
                " (Got: 3601)\n"
                "  4. ssrf_headers: The list of SSRF headers in the configuration file can't be "
                "empty.\n");
}

// The nested layout reports under fully dotted names in its own order, which differs from the flat
// one. secret_to_region_map is checked in key order, a before b, though b is written first. 'r2'
// passes, while 'r1', the same value as region, is refused both there and in
// default_failover_region. The empty ssrf_env_variables error has no guidance.
TEST_F(LoaderTest, NestedLayoutChecksInItsOrderUnderDottedPaths) {
  auto e = errors(R"(
[capabilities.vaultra]
http_port = 1023
max_conn = 0
max_roles = 21
path_prefix = "v1/"
region = "r1"
[capabilities.vaultra.cache]
ttl_seconds = 3601
cache_size = 1001
[capabilities.vaultra.security]
ssrf_env_variables = []
[capabilities.vaultra.prefetch]
cache_buffer_ratio = 1.01
max_jitter_seconds = 11
[capabilities.vaultra.failover]
operation_timeout_ms = 1999
default_failover_region = "r1"
secret_to_region_map = { b = "", a = "r1", c = "r2" }
)");
  std::vector<std::string> fields;
  for (const auto& x : e) fields.push_back(x.field);
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "capabilities.vaultra.http_port",
                        "capabilities.vaultra.cache.ttl_seconds",
                        "capabilities.vaultra.cache.cache_size",
                        "capabilities.vaultra.security.ssrf_env_variables",
                        "capabilities.vaultra.path_prefix",
                        "capabilities.vaultra.max_conn",
                        "capabilities.vaultra.max_roles",
                        "capabilities.vaultra.prefetch.cache_buffer_ratio",
                        "capabilities.vaultra.prefetch.max_jitter_seconds",
                        "capabilities.vaultra.failover.operation_timeout_ms",
                        "capabilities.vaultra.failover.default_failover_region",
                        "capabilities.vaultra.failover.secret_to_region_map.a",
                        "capabilities.vaultra.failover.secret_to_region_map.b",
                    }));
  EXPECT_EQ(e[0].guidance, "Got: 1023");
  EXPECT_EQ(e[9].guidance, "Got: 1999");
  EXPECT_EQ(e[10].guidance, "Got: 'r1'");
  EXPECT_EQ(e[12].guidance, "Got: ''");
  EXPECT_FALSE(e[3].guidance.has_value());
}

// Each nested key replaces only its own default, so siblings left out keep theirs, as ttl_seconds,
// ssrf_env_variables, cache_buffer_ratio and operation_timeout_ms show. Port 0 is accepted here as
// in the flat layout.
TEST_F(LoaderTest, NestedValuesReplaceDefaultsOneByOne) {
  auto r = load(R"(
[capabilities.vaultra]
enabled = false
http_port = 0
max_roles = 1
[capabilities.vaultra.cache]
cache_size = 1
[capabilities.vaultra.security]
ssrf_headers = ["X-A"]
[capabilities.vaultra.prefetch]
max_jitter_seconds = 5
[capabilities.vaultra.failover]
default_failover_region = "r2"
)");
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  const VaultraConfig& v = r->vaultra;
  EXPECT_FALSE(v.enabled);
  EXPECT_EQ(v.http_port, 0);
  EXPECT_EQ(v.max_roles, 1u);
  EXPECT_EQ(v.cache.cache_size, 1u);
  EXPECT_EQ(v.cache.ttl_seconds, 300);
  EXPECT_EQ(v.security.ssrf_headers, std::vector<std::string>{"X-A"});
  EXPECT_EQ(v.security.ssrf_env_variables, SecurityConfig{}.ssrf_env_variables);
  EXPECT_EQ(v.prefetch.max_jitter_seconds, 5u);
  EXPECT_EQ(v.prefetch.cache_buffer_ratio, 0.8f);
  EXPECT_EQ(v.failover.default_failover_region, "r2");
  EXPECT_EQ(v.failover.operation_timeout_ms, 3000u);
}

// Once a logging or capabilities table is present, each flat key is a conflict whose guidance
// names its nested path; failover = {} counts too. The conflicts come in a fixed order, not file
// order, and the nested value checks still run after them.
TEST_F(LoaderTest, FlatKeysBesideSectionsAreFormatConflicts) {
  auto e =
      errors("log_to_file = false\nhttp_port = 8080\nfailover = {}\n[logging]\nlog_level = 'x'\n");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(to_string(e[0]),
            "http_port: The configuration file format isn't valid. Flat keys can't be used in "
            "conjunction with nested sections ('logging' or 'capabilities'). (Use "
            "'capabilities.vaultra.http_port' instead of 'http_port'.)");
  EXPECT_EQ(e[1].field, "failover");
  EXPECT_EQ(e[2].guidance, "Use 'logging.log_to_file' instead of 'log_to_file'.");
  EXPECT_EQ(e[3].code, ValidationErrorCode::InvalidLogLevel);
}

TEST_F(LoaderTest, LayoutsAndSectionsDecideTheAgentSettings) {
  // A certificate section alone keeps the agent's defaults, enabled.
  auto r = load("[capabilities.sgl]\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vaultra, VaultraConfig{});
  ASSERT_TRUE(r->sgl.has_value());
  EXPECT_FALSE(r->sgl->enabled);
  EXPECT_EQ(r->sgl->watcher_config_dir, "/shared/ksd-watchers/config");
  // Telemetry does not mark the nested layout.
  r = load(
      "http_port = 3000\nlog_level = 'WARN'\n[telemetry]\ndry_run = true\nsgl = { enabled = true "
      "}\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vaultra.http_port, 3000);
  EXPECT_EQ(r->logging.log_level, LogLevel::Warn);
  // The telemetry table's dry_run also sets logging.dry_run.
  EXPECT_TRUE(r->logging.dry_run);
  EXPECT_TRUE(r->telemetry.dry_run);
  EXPECT_TRUE(r->telemetry.sgl);
  EXPECT_FALSE(r->telemetry.vaultra);
  // Discovery telemetry follows the certificate section only.
  r = load("[capabilities.sgl]\nenabled = true\n[capabilities.sgl.discovery]\nenabled = true\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->telemetry.discovery);
  // With the certificate section left at its default, disabled, the discovery flag stays off even
  // though discovery is enabled.
  r = load("[capabilities.sgl]\n[capabilities.sgl.discovery]\nenabled = true\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->telemetry.discovery);
  // Logging table wins over the flat keys' values.
  r = load("[logging]\nlog_level = 'eRRor'\nlog_to_file = false\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->logging.log_level, LogLevel::Error);
  EXPECT_FALSE(r->logging.log_to_file);
}

// Reports every level as enabled and stores each record as its target then its message, so the
// test can compare exact log lines.
class RecordingLogger : public logging::Logger {
 public:
  bool enabled(logging::Level, std::string_view) const noexcept override { return true; }
  void log(const logging::Record& r) override {
    records.push_back(std::string(r.target) + " " + std::string(r.message));
  }
  std::vector<std::string> records;
};

// A missing credentials file still loads, keeps the path and logs one line. A file that exists,
// given by the nested key, logs nothing, so exactly one record is expected. The previous logger is
// restored before any assertion, so a failing ASSERT cannot leave the recording logger installed.
TEST_F(LoaderTest, MissingCredentialsFileIsOnlyAWarning) {
  RecordingLogger logger;
  logging::Logger* previous = logging::replace_logger_for_test(&logger);
  fs_.files["/creds/present"] = "";
  auto r = load("credentials_file_path = '/creds/missing'\n");
  auto present = load("[capabilities.vaultra]\ncredentials_file_path = '/creds/present'\n");
  logging::replace_logger_for_test(previous);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vaultra.credentials_file_path, "/creds/missing");
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(logger.records,
            std::vector<std::string>{
                "nimbra_keystead_common::config::validator Configured credentials_file_path does "
                "not exist yet: /creds/missing. The agent will watch for it to appear."});
}

TEST_F(LoaderTest, ErrorsOfAllSectionsAreCollectedTogether) {
  // Creates /certs so the key path's parent exists and the relative certificate path is the only
  // fault in the certificate block.
  fs_.dirs.insert("/certs");
  // One fault in each of three sections; they arrive in one list in the order logging, agent,
  // certificates.
  auto e = errors(R"(
[logging]
log_level = "loud"
[capabilities.vaultra]
http_port = 80
[capabilities.sgl]
[[capabilities.sgl.certificates]]
certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/abc"
certificate_path = "certs/a.pem"
private_key_path = "/certs/a.key"
role_qrn = "qrn:nimbra:iam::123456789012:role/r"
)");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].code, ValidationErrorCode::InvalidLogLevel);
  EXPECT_EQ(e[1].code, ValidationErrorCode::ValueOutOfRange);
  EXPECT_EQ(e[2].code, ValidationErrorCode::RelativePath);
  EXPECT_EQ(e[2].field, "capabilities.sgl.certificates[0].certificate_path");
}

}  // namespace
}  // namespace keystead::config

namespace keystead::config {
namespace {

// The prefix before the first table header is skipped, and the nested value is read as usual.
TEST_F(LoaderTest, LeadingByteOrderMarkIsRead) {
  auto r = load("\xEF\xBB\xBF[capabilities.vaultra]\nhttp_port = 2774\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vaultra.http_port, 2774);
  // Only at the very start: elsewhere it is still an error.
  EXPECT_FALSE(load("[capabilities.vaultra]\n\xEF\xBB\xBFhttp_port = 2774\n").has_value());
}

}  // namespace
}  // namespace keystead::config

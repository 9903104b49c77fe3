/*
 * Checks the step that turns a parsed TOML document into config input structures, and above all
 * how it reports the first problem it meets. Each ReadCase is parsed with toml::parse, which must
 * succeed, and then passed to read_config_input, which must fail. The test compares the error
 * message, the key path joined with dots, and the document text where the error span begins. The
 * remaining tests cover the full root-key list in an unknown-field message, loosely typed values
 * the reader keeps without rejecting, and parse_config_input, which runs both steps and tells
 * syntax errors apart from schema errors.
 */
#include "common/config/internal/reader.h"

#include <cstring>

#include <gtest/gtest.h>

namespace keystead::config::internal {
namespace {

// Holds one malformed document and what its single reading error must look like. A null message
// means only the unknown-field prefix of the message is checked.
struct ReadCase {
  const char* doc;
  const char* message;
  const char* path;  // keys joined with '.'
  const char* at;    // text the error span starts with
};

// Joins keys with '.' and adds no leading dot. An empty vector gives the empty string for the
// root, and {"a", "b"} gives "a.b".
std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ".") + k;
  return out;
}

// The root keys in the exact order the unknown-field message lists them. The order is part of the
// expected text, so reordering the reader's fields breaks the test.
constexpr const char* kRootKeys =
    "`log_level`, `log_to_file`, `http_port`, `ttl_seconds`, `cache_size`, `ssrf_headers`, "
    "`ssrf_env_variables`, `path_prefix`, `max_conn`, `max_roles`, `region`, "
    "`ignore_transient_errors`, `validate_credentials`, `prefetch`, `credentials_file_path`, "
    "`failover`, `capabilities`, `logging`, `telemetry`";

// Every case fails with exactly one reading error.
const ReadCase kCases[] = {
    // Root table and flat keys.
    {"httpport = 1\n", nullptr, "", "httpport"},
    {"log_to_file = \"yes\"\n", "invalid type: string \"yes\", expected a boolean", "log_to_file",
     "\"yes\""},
    {"ssrf_headers = \"X\"\n", "invalid type: string \"X\", expected a sequence", "ssrf_headers",
     "\"X\""},
    {"credentials_file_path = 5\n", "invalid type: integer `5`, expected path string",
     "credentials_file_path", "5"},
    {"http_port = 9223372036854775808\n", "u64 value was too large", "http_port", "9223"},
    {"http_port = -9223372036854775809\n",
     "invalid type: integer `-9223372036854775809` as i128, expected any valid TOML value",
     "http_port", "-9"},
    {"http_port = 200000000000000000000000000000000000000\n",
     "invalid type: integer `200000000000000000000000000000000000000` as u128, expected any valid "
     "TOML value",
     "http_port", "2"},
    {"http_port = 0x1ffffffffffffffffffffffffffffffff\n", "integer number overflowed", "http_port",
     "0x"},
    {"http_port = -170141183460469231731687303715884105729\n", "integer number overflowed",
     "http_port", "-1"},
    {"max_conn = 1e999\n", "floating-point number overflowed", "max_conn", "1e999"},
    {"zzz = 1\nlog_to_file = 1\n", "invalid type: integer `1`, expected a boolean", "log_to_file",
     "1"},
    // Logging, telemetry and capabilities.
    {"[logging]\nLog_Level = 'x'\n",
     "unknown field `Log_Level`, expected `log_level` or `log_to_file`", "logging", "Log_Level"},
    {"[logging]\nlog_level = 3\n", "invalid type: integer `3`, expected a string",
     "logging.log_level", "3"},
    {"logging = ['debug']\n",
     "invalid length 1, expected struct LoggingConfigInput with 2 elements", "logging",
     "['debug']"},
    {"logging = 1979-05-27\n", "unknown field `$__datetime`, expected `log_level` or `log_to_file`",
     "logging", "1979"},
    {"[telemetry]\nsgl = true\n",
     "invalid type: boolean `true`, expected struct TelemetryCapabilityInput", "telemetry.sgl",
     "true"},
    {"[telemetry]\nx = 1\n", "unknown field `x`, expected one of `vaultra`, `sgl`, `dry_run`",
     "telemetry", "x"},
    {"[telemetry.vaultra]\non = true\n", "unknown field `on`, expected `enabled`",
     "telemetry.vaultra", "on"},
    {"[capabilities]\nother = 1\n", "unknown field `other`, expected `vaultra` or `sgl`",
     "capabilities", "other"},
    // Agent section.
    {"[capabilities.vaultra]\nhttp_port = 70000\n", "invalid value: integer `70000`, expected u16",
     "capabilities.vaultra.http_port", "70000"},
    {"[capabilities.vaultra]\nhttp_port = \"8080\"\n",
     "invalid type: string \"8080\", expected u16", "capabilities.vaultra.http_port", "\"8080\""},
    {"[capabilities.vaultra]\nhttp_port = 8080.0\n",
     "invalid type: floating point `8080.0`, expected u16", "capabilities.vaultra.http_port",
     "8080.0"},
    {"[capabilities.vaultra.cache]\nttl_seconds = -1\n",
     "invalid value: integer `-1`, expected u16", "capabilities.vaultra.cache.ttl_seconds", "-1"},
    {"[capabilities.vaultra]\nmax_conn = -1\n", "invalid value: integer `-1`, expected usize",
     "capabilities.vaultra.max_conn", "-1"},
    {"[capabilities.vaultra]\nmax_roles = 18446744073709551616\n",
     "invalid type: integer `18446744073709551616` as i128, expected usize",
     "capabilities.vaultra.max_roles", "1844"},
    {"[capabilities.vaultra]\nenabled = \"false\"\n",
     "invalid type: string \"false\", expected a boolean", "capabilities.vaultra.enabled",
     "\"false\""},
    {"[capabilities.vaultra]\nEnabled = true\n",
     "unknown field `Enabled`, expected one of `enabled`, `http_port`, `cache`, `security`, "
     "`path_prefix`, `max_conn`, `max_roles`, `region`, `ignore_transient_errors`, "
     "`validate_credentials`, `prefetch`, `credentials_file_path`, `failover`",
     "capabilities.vaultra", "Enabled"},
    {"[capabilities.vaultra.cache]\nttl = 1\n",
     "unknown field `ttl`, expected `ttl_seconds` or `cache_size`", "capabilities.vaultra.cache",
     "ttl"},
    {"[capabilities.vaultra.security]\nssrf_env_variables = ['A', 1]\n",
     "invalid type: integer `1`, expected a string",
     "capabilities.vaultra.security.ssrf_env_variables", "1"},
    {"[capabilities.vaultra]\nsecurity = 5\n",
     "invalid type: integer `5`, expected struct SecurityConfigInput",
     "capabilities.vaultra.security", "5"},
    {"[capabilities.vaultra]\nzzz = 1\n[capabilities.vaultra.cache]\nttl_seconds = 'x'\n",
     "invalid type: string \"x\", expected u16", "capabilities.vaultra.cache.ttl_seconds", "'x'"},
    {"[capabilities.vaultra]\naaa = 1\n[capabilities.vaultra.cache]\nttl_seconds = 'x'\n", nullptr,
     "capabilities.vaultra", "aaa"},
    {"[capabilities.vaultra]\ncache = [300]\n",
     "invalid length 1, expected struct CacheConfigInput with 2 elements",
     "capabilities.vaultra.cache", "[300]"},
    {"capabilities.vaultra = [true, 1, [1,1], [[],[]], '/', 1, 1, 'r', true, true]\n",
     "invalid length 11, expected struct VaultraConfigInput with 13 elements",
     "capabilities.vaultra", "[true"},
    {"capabilities = { vaultra = 1979-05-27 }\n", nullptr, "capabilities.vaultra", "1979"},
    // Prefetch and failover.
    {"[prefetch]\ncache_buffer_ratio = true\n", "invalid type: boolean `true`, expected f32",
     "prefetch.cache_buffer_ratio", "true"},
    {"[prefetch]\nmax_jitter_seconds = -1\n", "invalid value: integer `-1`, expected u64",
     "prefetch.max_jitter_seconds", "-1"},
    {"[prefetch]\nmax_jitter_seconds = 2.5\n", "invalid type: floating point `2.5`, expected u64",
     "prefetch.max_jitter_seconds", "2.5"},
    {"[prefetch]\nttl = 1\n",
     "unknown field `ttl`, expected one of `cache_buffer_ratio`, `max_jitter_seconds`, "
     "`filter_tags`, `secrets`",
     "prefetch", "ttl"},
    {"[[prefetch.filter_tags]]\nkey = 'a'\n[[prefetch.filter_tags]]\nrole_qrn = 'r'\n",
     "missing field `key`", "prefetch.filter_tags", "[[prefetch.filter_tags]]\nrole"},
    {"[[prefetch.filter_tags]]\nvalue = 'a'\n",
     "unknown field `value`, expected `key` or `role_qrn`", "prefetch.filter_tags", "value"},
    {"prefetch = { secrets = [{ role_qrn = 'r' }] }\n", "missing field `secret_id`",
     "prefetch.secrets", "{ role_qrn"},
    {"[prefetch]\nfilter_tags = { key = 'a' }\n", "invalid type: map, expected a sequence",
     "prefetch.filter_tags", "{"},
    {"prefetch = [0.5]\n", "invalid length 1, expected struct PrefetchConfigInput with 4 elements",
     "prefetch", "[0.5]"},
    {"[failover.secret_to_region_map]\n\"qrn:x/y\" = 5\n",
     "invalid type: integer `5`, expected a string", "failover.secret_to_region_map.qrn:x/y", "5"},
    {"failover = 5\n", "invalid type: integer `5`, expected struct FailoverConfigInput", "failover",
     "5"},
    {"failover = 1979-05-27T00:00:00Z\n",
     "unknown field `$__datetime`, expected one of `default_failover_region`, "
     "`operation_timeout_ms`, `secret_to_region_map`",
     "failover", "1979"},
    // Certificate section.
    {"[capabilities.sgl]\ncertificate = []\n",
     "unknown field `certificate`, expected one of `enabled`, `certificates`, "
     "`default_certificate_permission`, `default_key_permission`, `watcher_config_dir`, "
     "`watcher_requests_dir`, `discovery`",
     "capabilities.sgl", "certificate"},
    {"[[capabilities.sgl.certificates]]\nrefresh_command = ['a']\n",
     "invalid type: sequence, expected a string", "capabilities.sgl.certificates.refresh_command",
     "['a']"},
    {"[capabilities.sgl.certificates]\nx = 1\n", "invalid type: map, expected a sequence",
     "capabilities.sgl.certificates", "[capabilities"},
    {"[capabilities.sgl.default_key_permission]\ntrustee_type = 'uSer'\n",
     "unknown variant `uSer`, expected one of `GROUP`, `Group`, `group`, `USER`, `User`, `user`",
     "capabilities.sgl.default_key_permission.trustee_type", "'uSer'"},
    {"[capabilities.sgl.default_key_permission]\ntrustee_type = 1\n", "wanted string or table",
     "capabilities.sgl.default_key_permission.trustee_type", "1"},
    {"[capabilities.sgl.default_key_permission]\ntrustee_type = {}\n",
     "wanted exactly 1 element, found 0 elements",
     "capabilities.sgl.default_key_permission.trustee_type", "{}"},
    {"[capabilities.sgl.default_key_permission]\ntrustee_type = { User = {}, Group = {} }\n",
     "wanted exactly 1 element, more than 1 element",
     "capabilities.sgl.default_key_permission.trustee_type", "{"},
    {"[capabilities.sgl.default_key_permission]\ntrustee_type = { User = [1] }\n",
     "expected empty array", "capabilities.sgl.default_key_permission.trustee_type", "[1]"},
    {"[capabilities.sgl.default_key_permission]\ntrustee_type = { User = 'x' }\n",
     "expected table, found string", "capabilities.sgl.default_key_permission.trustee_type", "'x'"},
    {"[capabilities.sgl.default_key_permission]\ntrustee_type = 'User'\nrights = 'write'\n",
     "unknown variant `write`, expected one of `READ`, `Read`, `read`",
     "capabilities.sgl.default_key_permission.rights", "'write'"},
    {"[capabilities.sgl.default_key_permission]\ntrustee_type = 'User'\nrights = 'Read'\n",
     "missing field `trustee_name`", "capabilities.sgl.default_key_permission", "[capabilities"},
    {"capabilities.sgl.default_key_permission = {}\n", "missing field `trustee_type`",
     "capabilities.sgl.default_key_permission", "{}"},
    {"capabilities.sgl.default_key_permission = ['User', 'x']\n",
     "invalid length 2, expected struct PermissionConfig with 3 elements",
     "capabilities.sgl.default_key_permission", "["},
    {"[capabilities.sgl.discovery.discovery_targets]\n65536 = []\n",
     "number too large to fit in target type", "capabilities.sgl.discovery.discovery_targets",
     "65536"},
    {"[capabilities.sgl.discovery.discovery_targets]\nabc = []\n", "invalid digit found in string",
     "capabilities.sgl.discovery.discovery_targets", "abc"},
    {"[capabilities.sgl.discovery.discovery_targets]\n\"\" = []\n",
     "cannot parse integer from empty string", "capabilities.sgl.discovery.discovery_targets",
     "\"\""},
    {"[capabilities.sgl.discovery]\ndiscovery_targets = []\n",
     "invalid type: sequence, expected a map", "capabilities.sgl.discovery.discovery_targets",
     "[]"},
    {"[capabilities.sgl.discovery]\ntimeout_secs_override = -1\n",
     "invalid value: integer `-1`, expected u64",
     "capabilities.sgl.discovery.timeout_secs_override", "-1"},
    {"[capabilities.sgl]\naaa = 1\nenabled = 'x'\n", nullptr, "capabilities.sgl", "aaa"},
};

// The position check slices the document at span->begin and compares only strlen(at) characters,
// so 'at' only needs to be a prefix of the offending text. For example, in "http_port =
// 9223372036854775808\n" the span must begin at offset 12, where "9223" matches.
TEST(ConfigReaderTest, EachMalformedInputGivesItsMessagePathAndPosition) {
  for (const ReadCase& c : kCases) {
    // Labels any failure below with the document text, since the loop alone gives no hint which
    // case failed.
    SCOPED_TRACE(c.doc);
    auto doc = toml::parse(c.doc);
    // Each document must be valid TOML, so a case exercises the reader and not the parser. If it
    // is not, the rendered parse error shows where it went wrong.
    ASSERT_TRUE(doc.has_value()) << toml::render_error(c.doc, doc.error());
    auto read = read_config_input(*doc);
    ASSERT_FALSE(read.has_value());
    const toml::Error& e = read.error();
    // For null-message cases only the "unknown field `" prefix is required. The rest of the text,
    // such as the list of expected fields, is left unchecked.
    if (c.message != nullptr) {
      EXPECT_EQ(e.message, c.message);
    } else {
      EXPECT_TRUE(e.message.starts_with("unknown field `")) << e.message;
    }
    EXPECT_EQ(join(e.keys), c.path);
    // Every reading error must carry a span. Without one, the position check on the next line
    // could not run, so this is a fatal assertion.
    ASSERT_TRUE(e.span.has_value());
    EXPECT_EQ(std::string_view(c.doc).substr(e.span->begin).substr(0, std::strlen(c.at)), c.at);
  }
}

// A misspelt root key produces the "expected one of" form, followed by all nineteen keys from
// kRootKeys in order.
TEST(ConfigReaderTest, UnknownRootKeyListsTheNineteenKeys) {
  auto doc = toml::parse("lgo_level = 'x'\n");
  auto read = read_config_input(*doc);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message,
            std::string("unknown field `lgo_level`, expected one of ") + kRootKeys);
}

// The reader accepts values whose type is wrong for these root keys and does not reject them. The
// asserts below show a string port, a float cache size, a boolean and an array all stored as
// UntypedValue with their kind recorded.
TEST(ConfigReaderTest, ReadsEveryShape) {
  auto input = parse_config_input(R"(
http_port = "2773"
ttl_seconds = 5
cache_size = 2.5
max_conn = true
max_roles = [1]
[prefetch]
cache_buffer_ratio = 1
filter_tags = [{ key = "k" }, { key = "k", role_qrn = "r" }]
secrets = [["s", "r"]]
[failover]
secret_to_region_map = { b = "r2", a = "r1" }
[telemetry]
vaultra = [true]
[capabilities.sgl]
certificates = [{ certificate_qrn = "q", key_permission = ["group", "name", { Read = [] }] }]
[capabilities.sgl.discovery]
enable = "ignored"
discovery_targets = { "+443" = ["a"], "0443" = ["b"], 8443 = [] }
[capabilities.sgl.default_certificate_permission]
trustee_type = { User = {} }
trustee_name = " svc "
rights = "READ"
)");
  // text() renders the error into the failure message, so a sample that stops parsing shows why.
  ASSERT_TRUE(input.has_value()) << input.error().text();
  EXPECT_EQ(input->http_port->kind, UntypedValue::Kind::String);
  // A string port keeps its original text "2773" alongside the String kind.
  EXPECT_EQ(input->http_port->text, "2773");
  EXPECT_EQ(input->ttl_seconds->integer, 5);
  EXPECT_EQ(input->cache_size->kind, UntypedValue::Kind::Float);
  EXPECT_EQ(input->max_conn->kind, UntypedValue::Kind::Boolean);
  EXPECT_EQ(input->max_roles->kind, UntypedValue::Kind::Array);
  // The integer 1 is accepted where an f32 is wanted and reads back as 1.0f.
  EXPECT_EQ(input->prefetch->cache_buffer_ratio, 1.0f);
  EXPECT_EQ(input->prefetch->filter_tags.size(), 2u);
  // secrets may also be written as a two-element array, and the second element becomes role_qrn.
  EXPECT_EQ(input->prefetch->secrets[0].role_qrn, "r");
  // The map is ordered by key, so "a" comes first even though "b" is written first.
  EXPECT_EQ(input->failover->secret_to_region_map.begin()->first, "a");
  // A one-element array fills the struct's single field, enabled.
  EXPECT_TRUE(*input->telemetry->vaultra->enabled);
  const auto& sgl = *input->capabilities->sgl;
  // The certificate entry gives key_permission as a three-element array. The lowercase variant
  // name "group" is among the accepted spellings of the trustee type.
  EXPECT_EQ(sgl.certificates->at(0).key_permission->trustee_type, TrusteeType::Group);
  // The table form { User = {} } selects a trustee type just as the string form does.
  EXPECT_EQ(sgl.default_certificate_permission->trustee_type, TrusteeType::User);
  // The reader keeps trustee_name exactly as written, including the surrounding spaces.
  EXPECT_EQ(sgl.default_certificate_permission->trustee_name, " svc ");
  // The unknown key "enable" in the discovery table is accepted without error, and enabled stays
  // unset.
  EXPECT_FALSE(sgl.discovery->enabled.has_value());
  // "0443" sorts before "+443"? No: '+' (0x2B) < '0' (0x30), so "0443" comes later and wins.
  EXPECT_EQ(sgl.discovery->discovery_targets->at(443), std::vector<std::string>{"b"});
  // The bare key 8443 is read as a port number like the quoted ones, and an empty target list is
  // kept.
  EXPECT_TRUE(sgl.discovery->discovery_targets->at(8443).empty());
}

TEST(ConfigReaderTest, RenderedErrorNamesLineColumnAndKeyPath) {
  auto input = parse_config_input("[telemetry]\n\n[telemetry.sgl]\nenabled = \"yes\"\n");
  ASSERT_FALSE(input.has_value());
  const std::string text = input.error().text();
  EXPECT_NE(text.find("line 4, column 11, key `telemetry.sgl.enabled`"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid type: string \"yes\", expected a boolean"), std::string::npos);
  // A value of the wrong type in a well-formed document counts as a Schema error.
  EXPECT_EQ(input.error().kind(), ConfigInputError::Kind::Schema);
  // An unclosed table header fails inside the TOML parser itself, so the kind is Syntax.
  EXPECT_EQ(parse_config_input("[telemetry\n").error().kind(), ConfigInputError::Kind::Syntax);
}

}  // namespace
}  // namespace keystead::config::internal

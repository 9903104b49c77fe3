/*
 * Covers the SDK's small value types: name validation and its length warning, enum parsing, debug
 * and display strings, environment and filesystem lookups, request-id extraction, configuration
 * error messages, and the explicit-unset markers stored in config layers. Each test builds values
 * directly and compares the exact text or result the types produce. AppName's warning is observed
 * through a scoped log sink that collects Warn records into a local vector.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/behavior_version.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/types/account_id_endpoint_mode.h"
#include "sdk/types/app_name.h"
#include "sdk/types/config_errors.h"
#include "sdk/types/env.h"
#include "sdk/types/origin.h"
#include "sdk/types/region.h"
#include "sdk/types/request_id.h"
#include "sdk/types/sdk_config.h"
#include "support/sdk_log_sink.h"

namespace nimbra::types {
namespace {

using forgel::debug_string;

TEST(AppName, Validation) {
  const std::string kInvalid =
      "The app name can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  "
      "'&' |  '\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
  // Pins the message length, so any change to the wording is caught here as well as by the string
  // comparison.
  EXPECT_EQ(kInvalid.size(), 163u);
  // An empty name is rejected with the same message as any other invalid name.
  EXPECT_EQ(AppName::create("").error().to_string(), kInvalid);
  EXPECT_FALSE(AppName::create("my app"));
  // A two-byte UTF-8 letter is rejected, because only the listed ASCII characters pass.
  EXPECT_FALSE(AppName::create("caf\xc3\xa9"));
  EXPECT_TRUE(AppName::create("abc-123_x.y~z"));
  EXPECT_TRUE(AppName::create("a!#$%&'*+-.^_`|~"));
  EXPECT_EQ(debug_string(*AppName::create("app")), R"(AppName("app"))");

  std::vector<std::string> g_warnings;
  // The sink keeps only Warn records, so messages at other levels cannot disturb the count below.
  keystead::test_support::ScopedSdkLogSink sink([&](const forgel::log::Record& r) {
    if (r.level == forgel::log::Level::Warn) g_warnings.push_back(r.message);
  });
  // Exactly 50 characters passes without a warning, so the limit counts from 51.
  EXPECT_TRUE(AppName::create(std::string(50, 'a')));
  EXPECT_TRUE(g_warnings.empty());
  EXPECT_TRUE(AppName::create(std::string(51, 'a')));
  EXPECT_TRUE(AppName::create(std::string(52, 'a')));
  // Names of 51 and 52 characters are both accepted yet leave a single warning, so the warning is
  // not raised again for the second long name.
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_EQ(g_warnings[0],
            "The `app_name` set when configuring the SDK client is recommended to have no more "
            "than 50 characters.");
}

TEST(AccountIdEndpointMode, Parse) {
  // Parsing ignores case, so upper-case REQUIRED maps to Required. The prefix prefer fails, and
  // its error keeps the rejected input.
  EXPECT_EQ(account_id_endpoint_mode_from_str("REQUIRED").value(), AccountIdEndpointMode::Required);
  auto e = account_id_endpoint_mode_from_str("prefer");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().mode_string(), "prefer");
  EXPECT_EQ(e.error().to_string(),
            "error parsing string `prefer` as `AccountIdEndpointMode`, valid options are: [\n    "
            "\"preferred\",\n    \"disabled\",\n    \"required\",\n]");
  // The empty string matches no option.
  EXPECT_FALSE(account_id_endpoint_mode_from_str(""));
  EXPECT_EQ(to_string(AccountIdEndpointMode::Disabled), "disabled");
}

TEST(SmallTypes, DebugForms) {
  EXPECT_EQ(debug_string(Origin::profile_file(OriginKind::Shared)),
            "Origin { inner: ProfileFile(Shared) }");
  EXPECT_EQ(debug_string(Origin::unknown()), "Origin { inner: Unknown }");
  EXPECT_EQ(debug_string(Region("eu-1")), R"(Region("eu-1"))");
  EXPECT_EQ(debug_string(SigningRegionSet("*")), R"(SigningRegionSet("*"))");
  EXPECT_EQ(debug_string(forgel::BehaviorVersion::latest()), "BehaviorVersion(V2026_01_12)");
  // The display form prefixes lib/ and appends /version only when a version is given.
  EXPECT_EQ(FrameworkMetadata("fw").to_string(), "lib/fw");
  EXPECT_EQ(FrameworkMetadata("fw", "1.2").to_string(), "lib/fw/1.2");
  EXPECT_EQ(debug_string(Env::real()), "Env(Real)");
  EXPECT_EQ(debug_string(Env::from_map({{"A", "b"}})), R"(Env(Fake({"A": "b"})))");
  EXPECT_EQ(debug_string(Fs::real()), "Fs(Real)");
  EXPECT_EQ(debug_string(Fs::namespaced("/r", "/n")),
            R"(Fs(Fake(NamespacedFs { real_path: "/r", namespaced_to: "/n" })))");
  // The map filesystem's debug form shows each file's size rather than its bytes, so the six-byte
  // content prints as <6 bytes>.
  EXPECT_EQ(debug_string(Fs::from_map({{"/c", "secret"}})),
            R"(Fs(Fake(MapFs(Mutex { data: {"/c": "<6 bytes>"}, poisoned: false, .. }))))");
}

TEST(Env, Lookup) {
  Env e = Env::from_map({{"A", "b"}});
  EXPECT_EQ(e.get("A").value(), "b");
  // A missing key reports NotPresent, a different kind from the not-unicode error built below.
  EXPECT_EQ(e.get("B").error().kind(), EnvVarError::Kind::NotPresent);
  EXPECT_EQ(Env::from_map({}).get("A").error().to_string(), "environment variable not found");
  // Invalid bytes are escaped as upper-case hex inside the quoted value.
  EXPECT_EQ(EnvVarError::not_unicode("\xff").to_string(),
            "environment variable was not valid unicode: \"\\xFF\"");
  Fs fs = Fs::from_map({{"/x", "1"}});
  EXPECT_EQ(fs.read_file("/x").value(), "1");
  // An absent path maps to std::errc::no_such_file_or_directory, and write then makes the path
  // readable through the same Fs.
  EXPECT_EQ(fs.read_file("/y").error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(fs.write("/y", "2"));
  EXPECT_EQ(fs.read_file("/y").value(), "2");

  // A namespaced filesystem maps whole path components only.
  std::string dir = std::string(KEYSTEAD_BINARY_DIR) + "/fs_shim_test";
  // The real directory must exist before the namespaced Fs can write into it.
  std::filesystem::create_directories(dir);
  Fs ns = Fs::namespaced(dir, "/home/user");
  ASSERT_TRUE(ns.write("/home/user/config", "abc"));
  EXPECT_EQ(ns.read_file("/home/user/config").value(), "abc");
  // /home/username shares the text prefix /home/user but not the path component, so it is not
  // remapped and reads as missing.
  EXPECT_EQ(ns.read_file("/home/username/config").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(ns.read_file("/home/user/missing").error(), std::errc::no_such_file_or_directory);
}

// Minimal header source for the request-id helpers. get returns a view into the map's stored
// value, which stays valid while the map is unchanged, or nullopt when the name is absent.
struct FakeHeaders {
  std::map<std::string, std::string> m;
  std::optional<std::string_view> get(std::string_view name) const {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

TEST(RequestId, ExtractAndApply) {
  FakeHeaders both{{{"x-qeln-requestid", "A"}, {"x-qel-request-id", "B"}}};
  FakeHeaders second{{{"x-qel-request-id", "B"}}};
  FakeHeaders none{};
  // With both header names present, the x-qeln-requestid value wins; the other name is used when
  // it is the only one present.
  EXPECT_EQ(extract_request_id(both), "A");
  EXPECT_EQ(extract_request_id(second), "B");
  forgel::ErrorMetadata meta;
  // With no request-id header, the metadata stays equal to a default-constructed one.
  apply_request_id(meta, none);
  EXPECT_EQ(meta, forgel::ErrorMetadata());
  meta.custom(kRequestIdKey, "old");
  // Even after an earlier value was set under kRequestIdKey, applying a header leaves B readable
  // under the nimbra_request_id key.
  apply_request_id(meta, second);
  EXPECT_EQ(*meta.extra("nimbra_request_id"), "B");
}

TEST(ConfigErrors, DisplayAndSources) {
  auto app = std::make_shared<InvalidAppName>();
  EnvConfigError e1("profile `default`", app);
  // The display form appends '. source: ' and the property source to the inner error's message.
  EXPECT_TRUE(e1.to_string().ends_with("'~'. source: profile `default`"));
  // InvalidAppName and the zero-attempts error expose no source; only the invalid-retry-mode error
  // below wraps its parse error as a source.
  EXPECT_EQ(e1.source(), nullptr);

  EnvConfigError zero(
      "env NIMBRA_MAX_ATTEMPTS",
      std::make_shared<RetryConfigError>(RetryConfigError::max_attempts_must_not_be_zero()));
  // The inner message already ends in a full stop, so the joined text shows two full stops before
  // source.
  EXPECT_EQ(zero.to_string(),
            "invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to "
            "an integer greater than or equal to one.. source: env NIMBRA_MAX_ATTEMPTS");
  EXPECT_EQ(zero.source(), nullptr);

  auto mode = forgel::retry_mode_from_str("legacy").error();
  EnvConfigError bad_mode(
      "p", std::make_shared<RetryConfigError>(RetryConfigError::invalid_retry_mode(mode)));
  // The invalid-mode message leaves out the parse details, which are reached through source()
  // instead.
  EXPECT_EQ(bad_mode.to_string(), "invalid retry configuration. source: p");
  ASSERT_NE(bad_mode.source(), nullptr);
  EXPECT_TRUE(bad_mode.source()->to_string().starts_with("error parsing string 'legacy'"));

  EnvConfigError b("p",
                   std::make_shared<InvalidValueError>(InvalidValueError::Kind::Boolean, "yes"));
  // A boolean InvalidValueError puts the rejected text first, and its debug form names the variant
  // InvalidBooleanValue.
  EXPECT_EQ(b.to_string(), "yes is not a valid boolean. source: p");
  EXPECT_EQ(
      debug_string(b),
      R"(EnvConfigError { property_source: "p", err: InvalidBooleanValue { value: "yes" } })");

  // The parse error's debug form nests its line number and path inside a Location.
  EXPECT_EQ(
      debug_string(ProfileFileLoadError(EnvConfigParseError(3, "/home/u/.nimbra/config", "x"))),
      R"(ParseError(EnvConfigParseError { location: Location { line_number: 3, path: )"
      R"("/home/u/.nimbra/config" }, message: "x" }))");
}

TEST(StoredSettings, UnsetTypeNames) {
  forgel::CloneableLayer l("service config");
  // unset returns the layer so calls chain, and each call stores an explicit-unset marker carrying
  // the type's qualified name.
  l.unset<Region>().unset<AppName>().unset<UseFips>().unset<EndpointUrl>().unset<UseDualStack>();
  l.unset<AuthSchemePreference>().unset<SigningRegionSet>();
  l.store_append(FrameworkMetadata("fw"));
  // The markers and the appended metadata survive copying the layer.
  forgel::CloneableLayer copy = l;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {debug_string(*copy.get_value<Region>()),
       R"(ExplicitlyUnset("nimbra_types::region::Region"))"},
      {debug_string(*copy.get_value<AppName>()),
       R"(ExplicitlyUnset("nimbra_types::app_name::AppName"))"},
      {debug_string(*copy.get_value<UseFips>()),
       R"(ExplicitlyUnset("nimbra_types::endpoint_config::UseFips"))"},
      {debug_string(*copy.get_value<EndpointUrl>()),
       R"(ExplicitlyUnset("nimbra_types::endpoint_config::EndpointUrl"))"},
      {debug_string(*copy.get_value<UseDualStack>()),
       R"(ExplicitlyUnset("nimbra_types::endpoint_config::UseDualStack"))"},
      {debug_string(*copy.get_value<AuthSchemePreference>()),
       R"(ExplicitlyUnset("nimbra_forgel_runtime_api::client::auth::AuthSchemePreference"))"},
      {debug_string(*copy.get_value<SigningRegionSet>()),
       R"(ExplicitlyUnset("nimbra_types::region::SigningRegionSet"))"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(text, expected);
  forgel::ConfigBag bag;
  bag.push_shared_layer(copy.freeze());
  // Once frozen into a bag, an explicitly unset Region loads as null, while store_append items
  // load as a list, here holding one item.
  EXPECT_EQ(bag.load<Region>(), nullptr);
  EXPECT_EQ(bag.load<FrameworkMetadata>().size(), 1u);
}

}  // namespace
}  // namespace nimbra::types

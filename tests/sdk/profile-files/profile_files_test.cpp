/*
 * Exercises the profile-file stack from raw text to provider configuration. parse_profile_text
 * turns one file's text into raw sections, and load_profile_sections merges a config file and a
 * credentials file into profiles, sso sessions and keyed other sections, logging a warning for
 * each entry it drops. load_env_config finds and reads those files through Env and Fs.
 * load_env_config_setting picks a value from environment variables or the merged profile and
 * reports where it came from. ProviderConfig caches one loaded result and shares it across clones.
 * LogCapture collects log records for its scope, so warnings can be asserted by message and field.
 */
#include <gtest/gtest.h>

#include "sdk/config/test_support.h"
#include "sdk/profile-files/env_config_value.h"
#include "sdk/profile-files/profile_files.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {
namespace {

using testing::LogCapture;
using testing::run;

// Wraps the text as a Config-kind file so each case needs only its text; the path is used only in
// error messages, where it appears verbatim.
std::expected<RawProfileSections, EnvConfigParseError> parse(std::string text,
                                                             std::string path = "cfg") {
  // The text is moved into the file record; the parser works from that copy alone.
  return parse_profile_text(LoadedProfileFile{ProfileFileKind::Config, path, std::move(text)});
}

std::string value_of(const RawProfileSections& raw, std::string_view header, std::string_view key) {
  for (const auto& s : raw)
    if (s.header == header)
      for (const auto& [k, v] : s.properties)
        if (k == key) return v;
  return "<none>";
}

// Each row pins one grammar rule. A '#' after whitespace starts a comment, but a '#' right after
// the value stays in the value. The value splits at the first '=' only. Keys are lower-cased and a
// later duplicate wins. An indented comment line after a property is kept as a continuation joined
// with "\n". An empty value followed by indented lines keeps them as text starting with a newline.
// A repeated [a] header merges, with the later k winning. CRLF endings and '#' or ';' comment
// lines are skipped.
TEST(ProfileParser, GrammarCases) {
  struct Case {
    const char* text;
    const char* header;
    const char* key;
    const char* value;
  } cases[] = {
      {"[profile foo] # note\nregion=r1 # primary\n", "profile foo", "region", "r1"},
      {"[profile foo];x\nregion=r1# primary\n", "profile foo", "region", "r1# primary"},
      {"[]\nk = v = w\n", "", "k", "v = w"},
      {"[a]\nRegion = x\nregion = y\n", "a", "region", "y"},
      {"[a]\nk = v\n  # note\n", "a", "k", "v\n# note"},
      {"[services s]\nstore =\n  endpoint_url = u1 # c\n", "services s", "store",
       "\nendpoint_url = u1 # c"},
      {"[a]\nk=1\n[b]\n[a]\nk=2\nj=3", "a", "k", "2"},
      {"\r\n# c\n; c\n[a]\r\nk=v\r\n", "a", "k", "v"},
  };
  // Every row must parse; a failure prints the parser's own error text so the broken rule is
  // visible.
  for (const auto& c : cases) {
    // Tags any failure with the input text, since rows have no names.
    SCOPED_TRACE(c.text);
    auto raw = parse(c.text);
    ASSERT_TRUE(raw) << raw.error().to_string();
    EXPECT_EQ(value_of(*raw, c.header, c.key), c.value);
  }
}

TEST(ProfileParser, ErrorsNameFileAndLine) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"region = x\n", 1, "Expected a profile definition"},
      {"\xEF\xBB\xBF[default]\n", 1, "Expected a profile definition"},
      {"[profile a#b]\n", 1, "Profile definition must end with ']'"},
      {"[\n", 1, "Profile definition must end with ']'"},
      {"# c\n\n[a]\n  cont\n", 4, "Expected a property definition, found continuation"},
      {"[a]\n= x\n", 2, "Property did not have a name"},
      {"[a]\nflag\n", 2, "Expected an '=' sign defining a property"},
      {"[a]\nk =\n  k v\n", 3, "Expected an '=' sign defining a sub-property"},
      {"[a]\nk =\n  = v\n", 3, "Sub-property did not have a name"},
      {"[a]\n\r\r\n", 2, "Expected an '=' sign defining a property"},
      {"  x = y\n", 1, "Expected a profile definition"},
  };
  // Each row must fail, and both the reported line number and the bare message must match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto raw = parse(c.text);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().location().line_number, c.line);
    EXPECT_EQ(raw.error().message(), c.message);
  }
  // The path given to the parser shows up in to_string, and the message follows on an indented
  // second line.
  auto err = parse("k=v\n", "/x/config");
  EXPECT_EQ(err.error().to_string(),
            "error parsing /x/config on line 1:\n  Expected a profile definition");
  // Text holding only comments and blank lines is not an error; it yields zero sections.
  EXPECT_EQ(parse("# only\n\n")->size(), 0u);
}

// Loads one config file and one credentials file with a chosen profile; a failed load is recorded
// as a test failure.
EnvConfigSections merged(std::string config, std::string credentials,
                         std::string profile = "default") {
  ProfileSource src;
  src.files.push_back({ProfileFileKind::Config, "config", std::move(config)});
  src.files.push_back({ProfileFileKind::Credentials, "credentials", std::move(credentials)});
  src.profile = std::move(profile);
  auto s = load_profile_sections(src);
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Both files are built to trigger every merge rule at once, and each dropped entry must log its
// own warning.
TEST(ProfileSections, MergeRulesAndWarnings) {
  LogCapture logs;
  auto s = merged(
      "[default]\nregion = a\n[profile default]\nregion = b\n[foo]\nx=1\n[profile my profile]\n"
      "x=1\n[profile dev]\nregion = c\noutput = json\nmy key = 1\n[services s1]\nstore =\n"
      "  Endpoint_Url = u1\nplain = u2\n[sso-session sess]\nsso_region = r\n",
      "[default]\nnimbra_access_key_id = AK\n[profile foo]\nx=1\n[sso-session s]\nx=1\n"
      "[dev]\nregion = d\n[]\nk=v\n");
  // [profile default] takes priority over bare [default] in the config file, so region is b and
  // not a.
  EXPECT_EQ(s.get_profile("default")->get("region"), "b");
  // Property lookup ignores case: the upper-case name finds the key written in lower case in the
  // credentials file.
  EXPECT_EQ(s.get_profile("default")->get("NIMBRA_ACCESS_KEY_ID"), "AK");
  // For dev, the credentials file's region d beats the config file's c, while output, which is
  // only in config, survives the merge.
  EXPECT_EQ(s.get_profile("dev")->get("Region"), "d");
  EXPECT_EQ(s.get_profile("dev")->get("output"), "json");
  // A key that is not a valid identifier is dropped rather than stored under its raw name.
  EXPECT_EQ(s.get_profile("dev")->get("my key"), std::nullopt);
  // The empty [] header in the credentials file makes a profile named with the empty string.
  EXPECT_NE(s.get_profile(""), nullptr);
  // foo is rejected in both files: the config section lacks the prefix and the credentials section
  // has it.
  EXPECT_EQ(s.get_profile("foo"), nullptr);
  // Profile names are case-sensitive, unlike property names.
  EXPECT_EQ(s.get_profile("Default"), nullptr);
  EXPECT_NE(s.get_sso_session("sess"), nullptr);
  // Other sections are keyed by section kind, section name, property and sub-property.
  PropertiesKey key{"services", "s1", "store", "Endpoint_Url"};
  ASSERT_NE(s.other_sections().get(key), nullptr);
  EXPECT_EQ(*s.other_sections().get(key), "u1");
  // Sub-property names keep their case, so the lower-case spelling misses.
  key.sub_property_name = "endpoint_url";
  EXPECT_EQ(s.other_sections().get(key), nullptr);
  const std::vector<std::string> expected = {
      "profile `[default]` ignored because `[profile default]` was found which takes priority",
      "profile [foo] ignored; sections in the Nimbra config file (other than [default]) must have "
      "a prefix i.e. [profile my-profile]",
      "section [profile my profile] ignored; `my profile` is not a valid identifier",
      "key ignored because `my key` was not a valid identifier",
      "`u2` ignored because it is not a valid sub-property",
      "profile `foo` ignored because credential profiles must NOT begin with `profile`",
      "section [sso-session s] ignored; config must be in the Nimbra config file rather than the "
      "credentials file",
  };
  // Each warning must appear exactly once, which also catches a merge step that runs twice.
  for (const auto& m : expected) EXPECT_EQ(logs.with_message(m).size(), 1u) << m;
  // The identifier warning carries the profile it came from as a structured field.
  EXPECT_EQ(logs.with_message("key ignored because `my key` was not a valid identifier")[0].field(
                "profile"),
            "dev");
  // Building a key without a section_name fails with both a fixed text and a matching error kind.
  auto b = PropertiesKeyBuilder().section_key("services").build();
  EXPECT_EQ(b.error().text(), "A section_name is required");
  EXPECT_EQ(b.error().kind(), PropertiesKeyError::Kind::MissingSectionName);
}

TEST(ProfileSections, DebugFormRedactsValues) {
  // The secret sits in the credentials file and must be replaced by the placeholder in the debug
  // text of the whole merged structure.
  auto s = merged("", "[default]\nnimbra_secret_access_key = CANARY-SECRET\n");
  const std::string text = forgel::debug_string(s);
  EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
  EXPECT_NE(text.find("** redacted **"), std::string::npos);
}

// The profile files' types, one row per form; every value prints redacted.
TEST(ProfileSections, DebugForms) {
  // dev is passed as the selected profile, so selected_profile in the expected text is dev rather
  // than default.
  auto s = merged(
      "[profile dev]\nregion = zz-east-1\n[sso-session corp]\nsso_region = zz-west-2\n"
      "[services s1]\nstore =\n  endpoint_url = http://u1\n",
      "", "dev");
  const PropertiesKey key{"services", "s1", "store", "endpoint_url"};
  Properties one;
  one.insert(key, "http://u1");
  struct Row {
    std::string got;
    std::string expected;
  };
  // Each row compares the full debug text, so renaming or reordering a field in any of these types
  // changes the expected string. The last row shows that a default EnvConfigSections selects
  // default and that the Env prints as a fake built from a map.
  const Row rows[] = {
      {forgel::debug_string(Property{"region", "zz-east-1"}),
       "Property { key: \"region\", value: \"** redacted **\" }"},
      {forgel::debug_string(key),
       "PropertiesKey { section_key: \"services\", section_name: \"s1\", property_name: "
       "\"store\", sub_property_name: Some(\"endpoint_url\") }"},
      {forgel::debug_string(PropertiesKey{"services", "s1", "region", std::nullopt}),
       "PropertiesKey { section_key: \"services\", section_name: \"s1\", property_name: "
       "\"region\", sub_property_name: None }"},
      {forgel::debug_string(one),
       "Properties { inner: {PropertiesKey { section_key: \"services\", section_name: \"s1\", "
       "property_name: \"store\", sub_property_name: Some(\"endpoint_url\") }: \"** redacted "
       "**\"} }"},
      {forgel::debug_string(s),
       "EnvConfigSections { profiles: {\"dev\": Profile(SectionInner { name: \"dev\", "
       "properties: {\"region\": Property { key: \"region\", value: \"** redacted **\" }} })}, "
       "selected_profile: \"dev\", sso_sessions: {\"corp\": SsoSession(SectionInner { name: "
       "\"corp\", properties: {\"sso_region\": Property { key: \"sso_region\", value: \"** "
       "redacted **\" }} })}, other_sections: Properties { inner: {PropertiesKey { section_key: "
       "\"services\", section_name: \"s1\", property_name: \"store\", sub_property_name: "
       "Some(\"endpoint_url\") }: \"** redacted **\"} } }"},
      {forgel::debug_string(EnvServiceConfig(Env::from_map({}), EnvConfigSections(), true)),
       "EnvServiceConfig { env: Env(Fake({})), env_config_sections: EnvConfigSections { "
       "profiles: {}, selected_profile: \"default\", sso_sessions: {}, other_sections: "
       "Properties { inner: {} } }, ignore_configured_endpoint_urls: true }"},
  };
  // Every row is checked even after one fails, so all mismatched forms show up in one run.
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);
}

// home_dir returns HOME as given, even when empty, and nullopt when HOME is unset. The Windows
// form joins HOMEDRIVE and HOMEPATH with nothing in between.
TEST(ProfileFiles, HomeDirectoryAndSubstitution) {
  EXPECT_EQ(home_dir(Env::from_map({{"HOME", "/home/u"}})), "/home/u");
  EXPECT_EQ(home_dir(Env::from_map({{"HOME", ""}})), "");
  EXPECT_EQ(home_dir(Env::from_map({})), std::nullopt);
  EXPECT_EQ(
      home_dir(Env::from_map({{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\Users\\u"}}), OsFamily::Windows),
      "D:\\Users\\u");
  std::optional<std::string> home = "/home/u";
  // Only a leading "~" followed by a separator is replaced. Repeated separators and "." segments
  // collapse, as in "~//a/./b" becoming "/home/u/a/b". "~user" and a "~" later in the path are
  // left alone.
  EXPECT_EQ(substitute_home_directory("~/.nimbra/config", true, home), "/home/u/.nimbra/config");
  EXPECT_EQ(substitute_home_directory("~//a/./b", true, home), "/home/u/a/b");
  EXPECT_EQ(substitute_home_directory("~user/x", true, home), "~user/x");
  EXPECT_EQ(substitute_home_directory("./~/x", true, home), "./~/x");
  // With an empty home directory the "~/" prefix is dropped, leaving the path relative.
  EXPECT_EQ(substitute_home_directory("~/x", true, std::string("")), "x");
  EXPECT_EQ(substitute_home_directory("~\\x", true, std::string("D:\\U"), OsFamily::Windows),
            "D:\\U\\x");
  // When the second argument is false and there is no home directory, the path comes back
  // unchanged and one warning is logged with its text in a named field.
  LogCapture logs;
  EXPECT_EQ(substitute_home_directory("~/creds", false, std::nullopt), "~/creds");
  EXPECT_EQ(logs.entries().size(), 1u);
  EXPECT_NE(logs.entries()[0].field("HOME_EXPANSION_FAILURE_WARNING").find("no home directory"),
            std::string::npos);
  // With the flag true the path also comes back unchanged, but nothing more is logged, so the
  // entry count stays at one.
  EXPECT_EQ(substitute_home_directory("~/config", true, std::nullopt), "~/config");
  EXPECT_EQ(logs.entries().size(), 1u);
}

TEST(ProfileFiles, LoadingRecordsAndFailures) {
  {
    LogCapture logs;
    // No files exist, so the default config and credentials paths under HOME are both reported as
    // not found.
    auto s = load_env_config(Env::from_map({{"HOME", "/h"}}), Fs::from_map({}), EnvConfigFiles(),
                             std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_profile(), "default");
    EXPECT_EQ(logs.with_message("config file not found").size(), 2u);
    auto loaded = logs.with_message("config file loaded");
    // Each missing default file still counts as loaded, with size 0, so the load succeeds with no
    // profiles.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].field("size"), "0");
  }
  {
    LogCapture logs;
    // An empty NIMBRA_PROFILE selects the empty profile name instead of falling back to default.
    auto s = load_env_config(
        Env::from_map({{"HOME", "/h"}, {"NIMBRA_CONFIG_FILE", "/missing"}, {"NIMBRA_PROFILE", ""}}),
        Fs::from_map({{"/h/.nimbra/credentials", std::string("[x]\nk=\xff\n")}}), EnvConfigFiles(),
        std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_profile(), "");
    // A missing file named through the environment gets its own warning, carrying the variable
    // name and the log target.
    auto w = logs.with_message("config file overridden via environment variable not found");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].field("env"), "NIMBRA_CONFIG_FILE");
    EXPECT_EQ(w[0].target, "nimbra_runtime::env_config::source");
    auto utf8 = logs.with_message("config file did not contain utf-8 encoded data");
    ASSERT_EQ(utf8.size(), 1u);
    // The bad byte comes after the six characters "[x]\nk=", hence index 6. The file adds no
    // profiles, but the load still succeeds.
    EXPECT_EQ(utf8[0].field("error"),
              "invalid utf-8 sequence from index 6 (Utf8Error { valid_up_to: 6 })");
    EXPECT_TRUE(s->profiles().empty());
  }
  {
    LogCapture logs;
    auto s =
        load_env_config(Env::from_map({{"HOME", "/h"}, {"NIMBRA_CONFIG_FILE", "~/.nimbra/config"}}),
                        Fs::from_map({}), EnvConfigFiles(), std::string("ov"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_profile(), "ov");
    // Both files are still reported with the plain not-found message.
    EXPECT_EQ(logs.with_message("config file not found").size(), 2u);
  }
  {
    // A file the kernel makes up as it is read is not read as a profile file: at a default or
    // environment-given place it is the read-error warning and an empty file, and the load goes
    // on; named explicitly it fails the load.
    LogCapture logs;
    auto s = load_env_config(
        Env::from_map({{"HOME", "/nonexistent-home"}, {"NIMBRA_CONFIG_FILE", "/proc/self/status"}}),
        Fs::real(), EnvConfigFiles(), std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->profiles().empty());
    auto w = logs.with_message("failed to read config file");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, forgel::log::Level::Warn);
    EXPECT_EQ(w[0].field("path"), "/proc/self/status");
    // rfind with position 0 checks that the error text begins with the given phrase.
    EXPECT_EQ(w[0].field("error").rfind("not a regular file", 0), 0u) << w[0].field("error");
    // The same path named through the files builder is not tolerated; the load fails.
    auto named = load_env_config(
        Env::from_map({}), Fs::real(),
        EnvConfigFilesBuilder().with_file(ProfileFileKind::Config, "/proc/self/status").build(),
        std::nullopt);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().to_string(), "could not read file `/proc/self/status`");
  }
  // An explicitly named credentials file that is missing fails the load rather than counting as
  // empty.
  auto explicit_missing = load_env_config(
      Env::from_map({}), Fs::from_map({}),
      EnvConfigFilesBuilder().with_file(ProfileFileKind::Credentials, "/etc/agent-creds").build(),
      std::nullopt);
  ASSERT_FALSE(explicit_missing);
  EXPECT_EQ(explicit_missing.error().to_string(), "could not read file `/etc/agent-creds`");
  auto bad = load_env_config(
      Env::from_map({}), Fs::from_map({}),
      EnvConfigFilesBuilder().with_contents(ProfileFileKind::Config, "oops\n").build(),
      std::nullopt);
  ASSERT_FALSE(bad);
  // Contents supplied directly have no path, so the message has an empty name between "parsing"
  // and "on". The chain text prefixes the outer error.
  EXPECT_EQ(
      base::error_chain_text(bad.error()),
      "could not parse profile file: error parsing  on line 1:\n  Expected a profile definition");
  // Inline contents are redacted in debug output just like property values.
  ProfileFileEntry contents = ProfileFileContents{ProfileFileKind::Config, "SECRET"};
  EXPECT_EQ(forgel::debug_string(contents),
            "FileContents { kind: Config, contents: \"** redacted **\" }");
}

TEST(EnvConfigValue, PrecedenceAndOrigins) {
  // The profile's services key points to [services my], whose svc-x entry holds the
  // service-specific endpoint P.
  auto sections = merged(
      "[profile default]\nservices = my\nmax_attempts = 5\n[services my]\nsvc-x =\n  endpoint_url "
      "= P\n",
      "");
  // A lambda builds a fresh query for each call.
  auto q = [] {
    return EnvConfigQuery{}
        .with_env_var_name("NIMBRA_ENDPOINT_URL")
        .with_profile_property("endpoint_url")
        .with_service_id("Svc X");
  };
  // The service id "Svc X" becomes the suffix "_SVC_X": upper case, with the space turned into
  // '_'. In the profile it matches "svc-x".
  Env both = Env::from_map({{"NIMBRA_ENDPOINT_URL_SVC_X", "S"}, {"NIMBRA_ENDPOINT_URL", "G"}});
  auto r = load_env_config_setting(q(), both, &sections);
  // The service-specific variable beats the global one, and the origin names both the service id
  // and the variable.
  EXPECT_EQ(r->first, "S");
  EXPECT_EQ(r->second.to_string(),
            "service-specific (`Svc X`) environment variable key: `NIMBRA_ENDPOINT_URL_SVC_X`");
  // Without the service variable, the global variable G beats the profile value.
  r = load_env_config_setting(q(), Env::from_map({{"NIMBRA_ENDPOINT_URL", "G"}}), &sections);
  EXPECT_EQ(r->first, "G");
  // With no variables set, the service-specific profile value is used.
  r = load_env_config_setting(q(), Env::from_map({}), &sections);
  EXPECT_EQ(r->first, "P");
  EXPECT_EQ(r->second.to_string(),
            "service-specific (`Svc X`) profile (`default`) key: `endpoint_url`");
  // The parser rejects every value, so the error must pair the parser's message with the origin of
  // the rejected text.
  auto bad = validate_env_config_value(
      EnvConfigQuery{}
          .with_env_var_name("NIMBRA_MAX_ATTEMPTS")
          .with_profile_property("max_attempts"),
      Env::from_map({{"NIMBRA_MAX_ATTEMPTS", "x"}}), &sections,
      [](std::string_view t) -> std::expected<int, types::InvalidValueError> {
        return std::unexpected(
            types::InvalidValueError(types::InvalidValueError::Kind::Uint, std::string(t)));
      });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "x is not a valid u32. source: global environment variable key: `NIMBRA_MAX_ATTEMPTS`");
  // max_attempts is only in the profile's own properties, so the origin is the global profile key.
  auto from_profile = load_env_config_setting(EnvConfigQuery{}
                                                  .with_env_var_name("NIMBRA_MAX_ATTEMPTS")
                                                  .with_profile_property("max_attempts"),
                                              Env::from_map({}), &sections);
  EXPECT_EQ(from_profile->second.to_string(), "global profile (`default`) key: `max_attempts`");
}

TEST(ProviderConfig, ProfileLoadedOnceAndSharedByClones) {
  struct CountingEnv {};
  Fs fs = Fs::from_map({{"/h/.nimbra/config", "[profile default]\nregion = r1\n"}});
  ProviderConfig base =
      ProviderConfig().with_environment(Env::from_map({{"HOME", "/h"}})).with_filesystem(fs);
  // with_region makes a copy that shares the profile cache with base.
  ProviderConfig clone = base.with_region(Region("x"));
  auto a = run(base.profile_sections());
  // The file changes; the clone shares the stored outcome.
  fs.write("/h/.nimbra/config", "[profile default]\nregion = r2\n");
  auto b = run(clone.profile_sections());
  // Equal pointers show that the clone got the same stored result rather than a reload.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(b->get("region"), "r1");
  // Passing a profile name makes a config that loads again and sees r2.
  auto fresh =
      run(base.with_profile_files(std::nullopt, std::string("default")).profile_sections());
  EXPECT_EQ(fresh->get("region"), "r2");
  // Passing nullopt for both keeps the existing cache.
  auto kept = base.with_profile_files(std::nullopt, std::nullopt);
  EXPECT_EQ(run(kept.profile_sections()).get(), a.get());

  LogCapture logs;
  // Unparseable contents do not throw. profile_sections yields null, load_profile holds no value,
  // and the parse failure is logged once.
  ProviderConfig broken =
      ProviderConfig()
          .with_environment(Env::from_map({}))
          .with_profile_files(
              EnvConfigFilesBuilder().with_contents(ProfileFileKind::Config, "oops").build(),
              std::nullopt);
  EXPECT_EQ(run(broken.profile_sections()), nullptr);
  EXPECT_FALSE(run(broken.load_profile())->has_value());
  EXPECT_EQ(logs.with_message("failed to parse profile").size(), 1u);

  // With nothing configured, the client config gets three retry attempts and FIPS off.
  auto client = base.client_sdk_config();
  EXPECT_EQ(client.retry_config()->max_attempts, 3u);
  EXPECT_EQ(client.use_fips(), false);
}

}  // namespace
}  // namespace nimbra::config

/*
 * Tests profile-chain resolution and the profile-file credentials provider over in-memory profile
 * text. describe cuts a resolution down to the base credential kind followed by each role step, or
 * to the error text, so one table can cover many profile shapes. The provider tests replace role
 * assumption with a recorder that notes each step's role, signing key and FIPS flag, so chaining
 * is checked without network calls. The last test writes real files under a temporary home with
 * chosen modes and owners and checks that a credential_process from a file others can write is
 * refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sdk/config/test_support.h"
#include "sdk/credential-providers/profile_chain.h"
#include "sdk/credential-providers/profile_credentials.h"
#include "sdk/profile-files/profile_files.h"

namespace nimbra::config {
namespace {

using testing::LogCapture;
using testing::run;

// Loads one config file's text with the given profile selected; every text in the table is
// expected to load, so the result is used directly.
EnvConfigSections sections_of(std::string config, std::string profile = "default") {
  ProfileSource src;
  src.files.push_back({ProfileFileKind::Config, "config", std::move(config)});
  src.profile = std::move(profile);
  return *load_profile_sections(src);
}

// The base's debug form is cut at its first space and then at its first '(', leaving the kind
// name; role steps follow in chain order, e.g. "AccessKey > R-ops > R-dev", with the base first
// and the selected profile's role last.
std::string describe(const std::expected<ProfileChain, ProfileChainError>& r) {
  if (!r) return "error: " + r.error().to_string();
  std::string out =
      forgel::debug_string(r->base).substr(0, forgel::debug_string(r->base).find(' '));
  out = out.substr(0, out.find('('));
  for (const auto& role : r->chain) out += " > " + role.role_qrn;
  return out;
}

// Among the rules shown: a source profile with keys ends the chain and its own role is ignored; a
// profile sourcing itself uses its own keys; a loop is reported with the profiles loaded; web
// identity beats source_profile; credential_process beats keys; SSO beats login_session.
TEST(ProfileChain, ResolutionCases) {
  const std::string keys = "nimbra_access_key_id = AK\nnimbra_secret_access_key = SK\n";
  struct Case {
    std::string config;
    std::string selected;
    std::string expect;
  } cases[] = {
      {"[sso-session s]\nsso_region = r\n", "default", "error: No profiles were defined"},
      {"[profile other]\n" + keys, "default", "error: No profiles were defined"},
      {"[profile other]\n" + keys, "dev",
       "error: profile `dev` was not defined: could not find source profile dev referenced from "
       "the root profile"},
      {"[default]\n" + keys, "default", "AccessKey"},
      {"[profile dev]\nrole_qrn = R-dev\nsource_profile = ops\n[profile ops]\n" + keys, "dev",
       "AccessKey > R-dev"},
      {"[profile dev]\nrole_qrn = R-dev\nsource_profile = ops\n[profile ops]\nrole_qrn = R-ops\n"
       "source_profile = base\n[profile base]\n" +
           keys,
       "dev", "AccessKey > R-ops > R-dev"},
      {"[profile dev]\nrole_qrn = R-dev\nsource_profile = ops\n[profile ops]\nrole_qrn = R-ops\n" +
           keys,
       "dev", "AccessKey > R-dev"},
      {"[profile dev]\nrole_qrn = R-dev\nsource_profile = dev\n" + keys, "dev",
       "AccessKey > R-dev"},
      {"[profile dev]\nrole_qrn = R-dev\ncredential_source = Environment\n", "dev",
       "NamedSource > R-dev"},
      {"[profile dev]\nrole_qrn = R-dev\nsource_profile = ops\n[profile ops]\nrole_qrn = R-ops\n"
       "source_profile = dev\n",
       "dev",
       "error: profile formed an infinite loop. first we loaded [\"dev\", \"ops\"], then attempted "
       "to reload dev"},
      {"[profile dev]\nrole_qrn = R\nsource_profile = ops\n[profile ops]\nnimbra_access_key_id = "
       "AK\n",
       "dev",
       "error: invalid credential source in `ops`: could not load source profile: invalid "
       "credential source in `ops`: profile missing nimbra_secret_access_key"},
      {"[default]\nnimbra_session_token = T\n", "default",
       "error: invalid credential source in `default`: profile missing nimbra_access_key_id"},
      {"[default]\nrole_qrn = R\nweb_identity_token_file = /t\nsource_profile = x\n", "default",
       "WebIdentityTokenRole"},
      {"[default]\nrole_qrn = R\nsource_profile = a\ncredential_source = b\n", "default",
       "error: invalid credential source in `default`: profile contained both source_profile and "
       "credential_source. Only one or the other can be defined"},
      {"[default]\nrole_qrn = R\n", "default",
       "error: invalid credential source in `default`: profile must contain `source_profile` or "
       "`credential_source` but neither were defined"},
      {"[default]\nweb_identity_token_file = /t\n", "default",
       "error: invalid credential source in `default`: `web_identity_token_file` was specified "
       "but `role_qrn` was missing"},
      {"[default]\nsso_session = s\nsso_start_url = u\n[sso-session s]\nsso_start_url = u\n",
       "default",
       "error: profile `default` has invalid SSO config: `sso_start_url` can only be specified in "
       "the [sso-session] config when a session name is given"},
      {"[default]\nsso_session = nope\n", "default",
       "error: sso-session named `nope` (referenced by profile `default`) was not found"},
      {"[default]\nsso_start_url = u\nsso_region = r\n", "default", "Sso"},
      {"[default]\nsso_account_id = 1\n", "default",
       "error: profile `default` has invalid SSO config: if `sso_account_id` is set, then "
       "`sso_role_name` must also be set"},
      {"[default]\nsso_session = s\nsso_account_id = 1\nsso_role_name = r\n[sso-session s]\n"
       "sso_start_url = u\n",
       "default", "error: profile `default` was not defined: `sso_region` was missing"},
      {"[default]\ncredential_process = helper x\n" + keys, "default", "CredentialProcess"},
      {"[default]\nlogin_session = L\ncredential_process = helper\n", "default", "LoginSession"},
      {"[default]\nsso_region = r\nsso_start_url = u\nlogin_session = L\n", "default", "Sso"},
      {"[default]\nregion = r\n", "default",
       "error: profile `default` did not contain credential information"},
  };
  // Each row is resolved independently, with the row's text as the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(describe(resolve_profile_chain(sections_of(c.config, c.selected))), c.expect);
  }
}

// Records the role steps it is asked to take and answers with role credentials.
struct RoleRecorder {
  std::vector<std::string> calls;  // role qrn + ":" + signing access key id
  // The FIPS flag of the client config each step received, unset where the setting was invalid.
  std::vector<std::optional<bool>> fips;
  // When set, every role step fails with "denied".
  bool fail = false;
};

// Keeps the default factories and replaces only role assumption: each step records its role with
// the incoming key id and returns "AK-<role>", so the next record shows whose output signed it.
ProfileSourceFactories fake_factories(std::shared_ptr<RoleRecorder> rec) {
  ProfileSourceFactories f = default_profile_source_factories();
  f.assume_role = [rec](Credentials in, types::SdkConfig client,
                        RoleStep step) -> base::Awaitable<CredentialsResult> {
    rec->calls.push_back(step.role_qrn + ":" + std::string(in.access_key_id()));
    rec->fips.push_back(client.use_fips());
    if (rec->fail)
      co_return std::unexpected(CredentialsError::provider_error(std::string("denied")));
    co_return Credentials("AK-" + step.role_qrn, "SK", std::string("T"), std::nullopt,
                          "AssumeRoleProvider");
  };
  return f;
}

// The config lives at /h/.nimbra/config in the in-memory filesystem, so callers must set HOME to
// /h for it to be found.
std::shared_ptr<ProfileFileCredentialsProvider> provider_for(
    std::string config, std::map<std::string, std::string> env,
    std::shared_ptr<RoleRecorder> rec = std::make_shared<RoleRecorder>()) {
  ProviderConfig pc =
      ProviderConfig()
          .with_environment(Env::from_map(std::move(env)))
          .with_filesystem(Fs::from_map({{"/h/.nimbra/config", std::move(config)}}));
  return ProfileFileCredentialsProvider::builder()
      .configure(pc)
      .factories(fake_factories(rec))
      .build();
}

TEST(ProfileFileCredentialsProvider, OutcomesByProfile) {
  std::map<std::string, std::string> env = {{"HOME", "/h"}};
  // No profiles: nothing to offer, no source.
  auto none = run(provider_for("", env)->provide_credentials());
  EXPECT_EQ(none.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
  // Finding no profiles gives an error with no source at all.
  EXPECT_EQ(none.error().source(), nullptr);
  // A missing selected profile.
  auto env_dev = env;
  env_dev["NIMBRA_PROFILE"] = "dev";
  auto missing = run(provider_for("[default]\nregion=r\n", env_dev)->provide_credentials());
  EXPECT_EQ(missing.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
  EXPECT_EQ(missing.error().source()->to_string(),
            "profile `dev` was not defined: could not find source profile dev referenced from the "
            "root profile");
  // An unknown named source: the build error once, then "already taken".
  auto p = provider_for("[default]\nrole_qrn = R\ncredential_source = Nowhere\n", env);
  auto first = run(p->provide_credentials());
  EXPECT_EQ(first.error().kind(), CredentialsError::Kind::InvalidConfiguration);
  EXPECT_EQ(first.error().source()->to_string(),
            "ProfileFile provider could not be built: profile referenced `Nowhere` provider but "
            "that provider is not supported");
  // The build error is handed out only once; later calls on the same provider get Unhandled
  // "already taken".
  auto second = run(p->provide_credentials());
  EXPECT_EQ(second.error().kind(), CredentialsError::Kind::Unhandled);
  EXPECT_EQ(second.error().source()->to_string(),
            "profile file credentials provider initialization error already taken");
  // SSO without account and role.
  auto token =
      run(provider_for("[default]\nsso_region=r\nsso_start_url=u\n", env)->provide_credentials());
  EXPECT_EQ(token.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
  // Login session.
  auto login = run(provider_for("[default]\nlogin_session = L\n", env)->provide_credentials());
  EXPECT_EQ(login.error().kind(), CredentialsError::Kind::InvalidConfiguration);
  EXPECT_NE(login.error().source()->to_string().find("`credentials-login` feature must be enabled"),
            std::string::npos);
  // Static keys.
  auto keys =
      run(provider_for("[default]\nnimbra_access_key_id = AK\nnimbra_secret_access_key = SK\n", env)
              ->provide_credentials());
  ASSERT_TRUE(keys);
  // Static keys are returned under the ProfileFile name with the profile feature last.
  EXPECT_EQ(keys->provider_name(), "ProfileFile");
  EXPECT_EQ(keys->feature_list()->back(), CredentialFeature::CredentialsProfile);
}

TEST(ProfileFileCredentialsProvider, RoleStepsNamedSourcesAndSwitches) {
  auto rec = std::make_shared<RoleRecorder>();
  std::map<std::string, std::string> env = {{"HOME", "/h"},
                                            {"NIMBRA_PROFILE", "dev"},
                                            {"NIMBRA_ACCESS_KEY_ID", "ENVAK"},
                                            {"NIMBRA_SECRET_ACCESS_KEY", "ENVSK"},
                                            {"NIMBRA_USE_FIPS_ENDPOINT", "yes"}};
  LogCapture logs;
  // Selected profile dev sources ops, which takes environment keys (lower-case name accepted) and
  // then assumes R-ops.
  auto p = provider_for(
      "[profile dev]\nrole_qrn = R-dev\nsource_profile = ops\n[profile ops]\nrole_qrn = R-ops\n"
      "credential_source = environment\n",
      env, rec);
  auto c = run(p->provide_credentials());
  ASSERT_TRUE(c);
  // R-ops is signed with the environment key, R-dev with R-ops's output.
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"R-ops:ENVAK", "R-dev:AK-R-ops"}));
  EXPECT_EQ(c->provider_name(), "AssumeRoleProvider");
  // The profile feature is added last even to role credentials.
  EXPECT_EQ(c->feature_list()->back(), CredentialFeature::CredentialsProfile);
  EXPECT_EQ(logs.with_message("invalid value for FIPS setting").size(), 1u);
  EXPECT_EQ(rec->fips[0], std::nullopt);

  auto rec2 = std::make_shared<RoleRecorder>();
  // "TRUE" is accepted and reaches the role step as true.
  env["NIMBRA_USE_FIPS_ENDPOINT"] = "TRUE";
  rec2->fail = true;
  auto p2 =
      provider_for("[profile dev]\nrole_qrn = R\ncredential_source = Environment\n", env, rec2);
  auto failed = run(p2->provide_credentials());
  EXPECT_EQ(failed.error().kind(), CredentialsError::Kind::ProviderError);
  EXPECT_EQ(rec2->fips[0], std::optional<bool>(true));

  // A failing base makes no role call.
  auto rec3 = std::make_shared<RoleRecorder>();
  // Without the access key the environment source fails, so no role step is attempted.
  env.erase("NIMBRA_ACCESS_KEY_ID");
  auto p3 =
      provider_for("[profile dev]\nrole_qrn = R\ncredential_source = Environment\n", env, rec3);
  auto base_failed = run(p3->provide_credentials());
  EXPECT_EQ(base_failed.error().kind(), CredentialsError::Kind::ProviderError);
  EXPECT_TRUE(rec3->calls.empty());
}

TEST(ProfileFileCredentialsProvider, CredentialProcessBase) {
  // The process prints credentials without an account id; the profile's nimbra_account_id of 42
  // ends up on the result.
  auto p = provider_for(
      "[default]\nnimbra_account_id = 42\ncredential_process = printf "
      "'{\"Version\":1,\"AccessKeyId\":\"PAK\",\"SecretAccessKey\":\"S\"}'\n",
      {{"HOME", "/h"}});
  auto c = run(p->provide_credentials());
  ASSERT_TRUE(c) << c.error().source()->to_string();
  EXPECT_EQ(c->access_key_id(), "PAK");
  EXPECT_EQ(c->account_id()->inner, "42");
}

// A program named in a file others can write, or that another user owns, is never run: the
// resolution fails with the file, its owner and mode, and what to change. Ownership rows need
// root (as in CI) to give the file to another user; elsewhere they are skipped.
TEST(ProfileChain, CredentialProcessFromUntrustedFileIsRefused) {
  namespace stdfs = std::filesystem;
  // The process id keeps concurrent runs from sharing a directory.
  const stdfs::path home =
      stdfs::temp_directory_path() / ("keystead_untrusted_" + std::to_string(::getpid()));
  stdfs::create_directories(home / ".nimbra");
  // Giving a file to another user or group needs root.
  const bool root = ::geteuid() == 0;
  // The uid, and gid, given to files in the foreign-owner and foreign-group rows.
  const uid_t stranger = 4242;
  struct Row {
    const char* what;
    const char* file;  // "config" or "credentials"
    mode_t mode;
    bool foreign_owner;
    bool foreign_group;
    std::vector<std::string> refusal;  // pieces of the error; empty: runs
  } rows[] = {
      {"private", "config", 0600, false, false, {}},
      {"group-writable, own group", "config", 0660, false, false, {}},
      {"readable by all", "credentials", 0644, false, false, {}},
      {"others can write",
       "config",
       0606,
       false,
       false,
       {"is writable by other users", "mode 0606", "chmod o-w"}},
      {"everyone can write",
       "credentials",
       0666,
       false,
       false,
       {"is writable by other users", "mode 0666", "chmod go-w"}},
      {"group-writable, another group",
       "config",
       0620,
       false,
       true,
       {"is writable by its group, which is not this user's own", "mode 0620", "chmod g-w"}},
      {"another user owns it",
       "credentials",
       0600,
       true,
       false,
       {"belongs to another user", "(owner uid 4242, mode 0600)", "chown "}},
  };
  for (const auto& row : rows) {
    // Rows that need chown are skipped unless running as root.
    if ((row.foreign_owner || row.foreign_group) && !root) continue;
    // Both files are removed so only this row's file is present.
    stdfs::remove(home / ".nimbra" / "config");
    stdfs::remove(home / ".nimbra" / "credentials");
    // The file's path as seen through the namespaced filesystem, as it appears in the error text.
    const std::string path = "/h/.nimbra/" + std::string(row.file);
    const stdfs::path real = home / ".nimbra" / row.file;
    // The program named is true, so trusted rows resolve to a CredentialProcess base.
    std::ofstream(real) << "[default]\ncredential_process = true\n";
    ASSERT_EQ(::chmod(real.c_str(), row.mode), 0) << row.what;
    if (row.foreign_owner || row.foreign_group) {
      const uid_t owner = row.foreign_owner ? stranger : ::geteuid();
      const gid_t group = row.foreign_group ? stranger : ::getegid();
      ASSERT_EQ(::chown(real.c_str(), owner, group), 0) << row.what;
    }
    // Fs::namespaced maps /h onto the real temporary home, so the loader reads the real file with
    // its real mode and owner.
    auto sections =
        load_env_config(Env::from_map({{"HOME", "/h"}}), Fs::namespaced(home.string(), "/h"),
                        EnvConfigFiles(), std::nullopt);
    ASSERT_TRUE(sections) << row.what;
    auto chain = resolve_profile_chain(*sections);
    if (row.refusal.empty()) {
      EXPECT_EQ(describe(chain), "CredentialProcess") << row.what;
      continue;
    }
    ASSERT_FALSE(chain) << row.what;
    const std::string text = chain.error().to_string();
    // The error names the profile, the refusal and the file's path before the details checked
    // below.
    EXPECT_TRUE(
        text.starts_with("invalid credential source in `default`: refusing to run its "
                         "`credential_process`: " +
                         path + " "))
        << row.what << ": " << text;
    for (const auto& piece : row.refusal)
      EXPECT_NE(text.find(piece), std::string::npos) << row.what << ": " << text;
  }
  // Removes the temporary home and everything written under it.
  stdfs::remove_all(home);
}

}  // namespace
}  // namespace nimbra::config

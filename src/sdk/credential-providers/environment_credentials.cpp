/*
 * Reads static credentials from the provider's Env on each call. load fetches the key id and
 * secret as required variables and the session token and account id as optional ones.
 * provide_credentials just returns the result of load.
 */
#include "sdk/credential-providers/environment_credentials.h"

#include "async/coro.h"
#include "base/utf8.h"

namespace nimbra::config {

namespace {

// Unicode white space removed from both ends.
std::string trim_unicode(std::string_view s) {
  return std::string(base::trim_unicode_white_space(s));
}

// A required variable: the value, or the error of this variable.
std::expected<std::string, CredentialsError> required(const types::Env& env,
                                                      std::string_view name) {
  // A value that is not Unicode is a hard unhandled error, while an unset or blank variable is
  // only not_loaded, with the same message for both.
  auto v = env.get(name);
  if (!v) {
    if (v.error().kind() == base::EnvError::Kind::NotUnicode) {
      return std::unexpected(
          CredentialsError::unhandled(std::make_unique<base::EnvError>(std::move(v.error()))));
    }
    return std::unexpected(
        CredentialsError::not_loaded(std::string("environment variable not set")));
  }
  if (trim_unicode(*v).empty()) {
    return std::unexpected(
        CredentialsError::not_loaded(std::string("environment variable not set")));
  }
  // Blankness is tested on the trimmed text, but the value is returned untrimmed, so " AKID "
  // keeps its spaces.
  return std::move(*v);
}

// Any read error, including non-Unicode text, and a blank value both give nullopt; a present value
// comes back trimmed.
std::optional<std::string> optional_trimmed(const types::Env& env, std::string_view name) {
  auto v = env.get(name);
  if (!v) return std::nullopt;
  std::string t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

CredentialsResult EnvironmentVariableCredentialsProvider::load() const {
  auto akid = required(env_, "NIMBRA_ACCESS_KEY_ID");
  if (!akid) return std::unexpected(std::move(akid.error()));
  auto secret = required(env_, "NIMBRA_SECRET_ACCESS_KEY");
  // The fallback name is tried after any failure of the first name, including a non-Unicode one,
  // and its error is the one returned.
  if (!secret) secret = required(env_, "SECRET_ACCESS_KEY");
  if (!secret) return std::unexpected(std::move(secret.error()));
  std::optional<AccountId> account;
  if (auto a = optional_trimmed(env_, "NIMBRA_ACCOUNT_ID")) account = AccountId{std::move(*a)};
  Credentials c = Credentials::builder()
                      .access_key_id(std::move(*akid))
                      .secret_access_key(std::move(*secret))
                      .session_token(optional_trimmed(env_, "NIMBRA_SESSION_TOKEN"))
                      .account_id(std::move(account))
                      .provider_name("EnvironmentVariable")
                      .build();
  c.feature_list_mut().push_back(CredentialFeature::CredentialsEnvVars);
  return c;
}

base::Awaitable<CredentialsResult> EnvironmentVariableCredentialsProvider::provide_credentials()
    const {
  co_return load();
}

void EnvironmentVariableCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "EnvironmentVariableCredentialsProvider").field("env", env_).finish();
}

}  // namespace nimbra::config

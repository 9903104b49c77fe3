// Until the metadata, container, security-token and single sign-on clients are part of the
// build, their sources report that they have nothing to offer (so the chains pass over them) and
// the role step reports a provider error.
#include "sdk/config/metadata_sources.h"

#include "async/coro.h"
#include "sdk/config/container_credentials.h"
#include "sdk/config/lumet.h"

namespace nimbra::config {

namespace {

// Provider whose every call fails with the stored reason. By default the failure is "not loaded",
// so a chain moves on to its next source; with failure set it is a provider error instead. name_
// is only a view, so the name passed in must outlive the provider; each caller here passes a
// string literal.
class Unavailable final : public CredentialsProvider {
 public:
  Unavailable(std::string_view name, std::string reason, bool failure = false)
      : name_(name), reason_(std::move(reason)), failure_(failure) {}
  forgel::Awaitable<CredentialsResult> provide_credentials() const override {
    if (failure_) co_return std::unexpected(CredentialsError::provider_error(reason_));
    co_return std::unexpected(CredentialsError::not_loaded(reason_));
  }
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write(name_); }

 private:
  std::string_view name_;
  std::string reason_;
  bool failure_;
};

// Checks the token-file variable before the role variable, so a missing token file is reported
// first. Only when both are set does it fail with a provider error instead of not_loaded.
class WebIdentityFromEnv final : public CredentialsProvider {
 public:
  explicit WebIdentityFromEnv(Env env) : env_(std::move(env)) {}
  forgel::Awaitable<CredentialsResult> provide_credentials() const override {
    if (!env_.get("NIMBRA_WEB_IDENTITY_TOKEN_FILE")) {
      co_return std::unexpected(
          CredentialsError::not_loaded(std::string("$NIMBRA_WEB_IDENTITY_TOKEN_FILE was not set")));
    }
    if (!env_.get("NIMBRA_ROLE_QRN")) {
      co_return std::unexpected(CredentialsError::not_loaded(
          std::string("NIMBRA_ROLE_QRN environment variable must be set")));
    }
    co_return std::unexpected(CredentialsError::provider_error(
        std::string("the security-token client is not part of this build")));
  }
  void fmt_debug(forgel::DebugFormatter& f) const override {
    f.write("WebIdentityTokenCredentialsProvider");
  }

 private:
  Env env_;
};

// Either container URI variable is enough to turn the not-loaded answer into a provider error. The
// variables' values are never read, only whether they are present.
class ContainerFromEnv final : public CredentialsProvider {
 public:
  explicit ContainerFromEnv(Env env) : env_(std::move(env)) {}
  forgel::Awaitable<CredentialsResult> provide_credentials() const override {
    if (!env_.get("NIMBRA_CONTAINER_CREDENTIALS_RELATIVE_URI") &&
        !env_.get("NIMBRA_CONTAINER_CREDENTIALS_FULL_URI")) {
      co_return std::unexpected(
          CredentialsError::not_loaded(std::string("Dockra provider not configured")));
    }
    co_return std::unexpected(CredentialsError::provider_error(
        std::string("the container credentials client is not part of this build")));
  }
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("DockraCredentialsProvider"); }

 private:
  Env env_;
};

// Yields an empty region rather than an error, so a region chain goes on to its next source. Its
// debug name is the metadata region provider's.
class NoRegion final : public RegionProvider {
 public:
  forgel::Awaitable<std::optional<Region>> region() const override { co_return std::nullopt; }
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("LumetRegionProvider"); }
};

}  // namespace

// Prints the step's three fields. time_source is written as fixed text and is not taken from the
// step.
void debug_fmt(forgel::DebugFormatter& f, const RoleStep& s) {
  forgel::DebugStruct(f, "AssumeRoleProvider")
      .field("role_qrn", s.role_qrn)
      .field("external_id", s.external_id)
      .field("session_name", s.session_name)
      .field_raw("time_source", "SharedTimeSource")
      .finish();
}

// The variables are looked up through the Env taken from config, on each call of
// provide_credentials, not when the provider is built.
SharedCredentialsProvider make_web_identity_provider(const ProviderConfig& config) {
  return std::make_shared<WebIdentityFromEnv>(config.env());
}

// With a static configuration no variable is consulted; every call fails with a provider error.
SharedCredentialsProvider make_web_identity_provider(const ProviderConfig&,
                                                     StaticWebIdentityConfiguration) {
  return std::make_shared<Unavailable>("WebIdentityTokenCredentialsProvider",
                                       "the security-token client is not part of this build", true);
}

SharedCredentialsProvider make_container_provider(const ProviderConfig& config) {
  return std::make_shared<DockraCredentialsProvider>(config);
}

SharedCredentialsProvider make_instance_metadata_provider(const ProviderConfig& config) {
  return std::make_shared<LumetCredentialsProvider>(config);
}

SharedRegionProvider make_metadata_region_provider(const ProviderConfig& config) {
  return std::make_shared<LumetRegionProvider>(config);
}

// As with the static web-identity case, every call fails with a provider error, whatever the
// configuration holds.
SharedCredentialsProvider make_sso_provider(const ProviderConfig&, SsoProviderConfig) {
  return std::make_shared<Unavailable>("SsoCredentialsProvider",
                                       "the single sign-on client is not part of this build", true);
}

// Ignores the base credentials, the config and the step, and fails on every call, so any chain
// that ends in a role step yields a provider error.
forgel::Awaitable<CredentialsResult> assume_role_step(Credentials, types::SdkConfig, RoleStep) {
  co_return std::unexpected(CredentialsError::provider_error(
      std::string("the security-token client is not part of this build")));
}

}  // namespace nimbra::config

/*
 * ProviderConfig is an immutable value whose with_* methods return changed copies. Copies share
 * one ParsedProfileCell through a shared_ptr, so a profile loaded through any of them is seen by
 * all. Methods that change an input of the load (filesystem, environment, files or profile name)
 * give the copy a fresh cell, and the others keep it. load_profile fills the cell once with the
 * outcome of load_env_config; profile_sections and try_loaded_profile read that outcome, and
 * client_sdk_config builds a service client configuration from whatever is already stored.
 */
#include "sdk/profile-files/provider_config.h"

#include "async/once_cell.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/profile-files/env_config_value.h"

namespace nimbra::config {

// Holds the once-cell behind a shared_ptr so that copies of a ProviderConfig share one stored
// outcome; the header only forward-declares this type.
class ParsedProfileCell {
 public:
  async::AsyncOnceCell<SharedProfileLoadOutcome> cell;
};

namespace {

// Each call makes a distinct empty cell, so configurations holding different cells never see each
// other's loads.
std::shared_ptr<ParsedProfileCell> fresh_cell() { return std::make_shared<ParsedProfileCell>(); }

}  // namespace

// The other fields keep their in-class defaults: the real environment and filesystem, default
// files, and empty optionals.
ProviderConfig::ProviderConfig()
    : time_source_(forgel::default_time_source()),
      sleep_impl_(forgel::default_async_sleep()),
      cell_(fresh_cell()) {}

// Starts from the default configuration and its fresh cell, then replaces only the clock and the
// sleep; a nullopt sleep leaves the configuration with no sleep at all.
ProviderConfig ProviderConfig::new_for_loader(forgel::SharedTimeSource time_source,
                                              std::optional<forgel::SharedAsyncSleep> sleep) {
  ProviderConfig c;
  c.time_source_ = std::move(time_source);
  c.sleep_impl_ = std::move(sleep);
  return c;
}

ProviderConfig ProviderConfig::with_filesystem(Fs fs) const {
  // Copying *this copies the shared_ptr, so the fresh cell must be assigned afterwards or the new
  // filesystem would reuse the old load.
  ProviderConfig c = *this;
  c.fs_ = std::move(fs);
  c.cell_ = fresh_cell();
  return c;
}

ProviderConfig ProviderConfig::with_environment(Env env) const {
  ProviderConfig c = *this;
  c.env_ = std::move(env);
  c.cell_ = fresh_cell();
  return c;
}

ProviderConfig ProviderConfig::with_profile_files(std::optional<EnvConfigFiles> files,
                                                  std::optional<std::string> profile_name) const {
  // With neither argument nothing changes, so *this is returned as is and any stored outcome stays
  // shared.
  if (!files && !profile_name) return *this;
  ProviderConfig c = *this;
  if (files) c.files_ = std::move(*files);
  // Only a given profile name replaces the current one; an absent argument keeps the previous
  // override instead of clearing it.
  if (profile_name) c.profile_name_ = std::move(profile_name);
  c.cell_ = fresh_cell();
  return c;
}

// Generates setters for inputs the profile load does not read; the copy keeps the cell, so an
// outcome that is already loaded stays shared.
#define NIMBRA_PROVIDER_CONFIG_KEEP_CELL(name, type, member) \
  ProviderConfig ProviderConfig::name(type v) const {        \
    ProviderConfig c = *this;                                \
    c.member = std::move(v);                                 \
    return c;                                                \
  }
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_region, std::optional<Region>, region_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_http_client, std::optional<forgel::SharedHttpClient>,
                                 http_client_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_time_source, forgel::SharedTimeSource, time_source_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_sleep, std::optional<forgel::SharedAsyncSleep>, sleep_impl_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_use_fips, std::optional<bool>, use_fips_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_use_dual_stack, std::optional<bool>, use_dual_stack_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_retry_config, std::optional<forgel::RetryConfig>,
                                 retry_config_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_behavior_version, std::optional<forgel::BehaviorVersion>,
                                 behavior_version_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_security_token_calls,
                                 std::shared_ptr<const SecurityTokenCalls>, security_token_calls_)
NIMBRA_PROVIDER_CONFIG_KEEP_CELL(with_sso_calls, std::shared_ptr<const SsoCalls>, sso_calls_)
#undef NIMBRA_PROVIDER_CONFIG_KEEP_CELL

base::Awaitable<SharedProfileLoadOutcome> ProviderConfig::load_profile() const {
  // The coroutine owns copies of what the load needs (it may outlive this configuration).
  auto cell = cell_;
  Env env = env_;
  Fs fs = fs_;
  EnvConfigFiles files = files_;
  std::optional<std::string> profile = profile_name_;
  // The closure outlives the load's frame: the once-cell keeps it in its own frame while it awaits
  // the load.
  auto loader = [env, fs, files, profile]() -> base::Awaitable<SharedProfileLoadOutcome> {
    // Runs only for the caller that fills the once-cell. Success and failure are both wrapped and
    // stored, so a parse error is not retried on later calls through the same cell.
    auto outcome =
        std::make_shared<const ProfileLoadOutcome>(load_env_config(env, fs, files, profile));
    // Logged inside the loader, so the warning appears once per cell and not once per caller.
    if (!outcome->has_value()) {
      forgel::log::emit(forgel::log::Level::Warn, "nimbra_config::provider_config",
                        "failed to parse profile",
                        {{"err", base::error_context_display(outcome->error())}});
    }
    co_return outcome;
  };
  auto getting = cell->cell.get_or_init(loader);
  SharedProfileLoadOutcome out = co_await std::move(getting);
  co_return out;
}

base::Awaitable<std::shared_ptr<const EnvConfigSections>> ProviderConfig::profile_sections() const {
  auto loading = load_profile();
  SharedProfileLoadOutcome outcome = co_await std::move(loading);
  if (!outcome->has_value()) co_return nullptr;
  // The aliasing constructor shares ownership of the whole outcome while pointing at its value, so
  // the sections live as long as the returned pointer without being copied.
  co_return std::shared_ptr<const EnvConfigSections>(outcome, &outcome->value());
}

SharedProfileLoadOutcome ProviderConfig::try_loaded_profile() const {
  // An empty cell gives nullptr; a filled cell gives the stored outcome, which may itself hold an
  // error.
  return cell_->cell.get().value_or(nullptr);
}

types::SdkConfig ProviderConfig::client_sdk_config() const {
  EnvConfigSections sections;
  // The sections are copied out of the stored outcome; no load or a failed load leaves default
  // sections with no profiles and "default" selected.
  if (auto loaded = try_loaded_profile(); loaded && loaded->has_value()) sections = **loaded;
  auto b = types::SdkConfig::builder();
  b.set_retry_config(retry_config_.value_or(forgel::RetryConfig::standard()));
  b.set_region(region_);
  b.set_time_source(time_source_);
  b.set_use_fips(use_fips_.value_or(false));
  b.set_use_dual_stack(use_dual_stack_.value_or(false));
  // Passing false keeps NIMBRA_ENDPOINT_URL lookups active (see EnvServiceConfig::lookup).
  b.set_service_config(std::make_shared<EnvServiceConfig>(env_, std::move(sections), false));
  b.set_behavior_version(forgel::BehaviorVersion::latest());
  b.set_http_client(http_client_);
  b.set_sleep_impl(sleep_impl_);
  return std::move(b).build();
}

void debug_fmt(forgel::DebugFormatter& f, const ProviderConfig& c) {
  forgel::DebugStruct s(f, "ProviderConfig");
  s.field("env", c.env_);
  s.field("fs", c.fs_);
  s.field("time_source", c.time_source_);
  s.field("http_client", c.http_client_);
  // Printed through a type-erased callback, as Some(<config>) when set and None otherwise.
  s.field_erased("retry_config", &c.retry_config_, [](const void* p, forgel::DebugFormatter& f) {
    const auto& r = *static_cast<const std::optional<forgel::RetryConfig>*>(p);
    if (r) {
      forgel::DebugTuple(f, "Some").field(*r).finish();
    } else {
      f.write("None");
    }
  });
  s.field("sleep_impl", c.sleep_impl_);
  s.field("region", c.region_);
  s.field("use_fips", c.use_fips_);
  s.field("use_dual_stack", c.use_dual_stack_);
  s.field("profile_name_override", c.profile_name_);
  s.finish();
}

std::optional<std::string> EnvServiceConfig::lookup(const types::ServiceSettingKey& key) const {
  // The flag hides only the NIMBRA_ENDPOINT_URL setting; every other key is still looked up.
  if (ignore_configured_endpoint_urls_ && key.env_name == "NIMBRA_ENDPOINT_URL")
    return std::nullopt;
  // One query covers the environment variable, the profile property and the service-specific
  // property for the key's service id, all resolved against this object's own copy of the
  // sections.
  auto found = load_env_config_setting(EnvConfigQuery{}
                                           .with_env_var_name(key.env_name)
                                           .with_profile_property(key.profile_key)
                                           .with_service_id(key.service_id),
                                       env_, &sections_);
  if (!found) return std::nullopt;
  // Only the value part of the found pair is returned.
  return std::move(found->first);
}

void EnvServiceConfig::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "EnvServiceConfig")
      .field("env", env_)
      .field("env_config_sections", sections_)
      .field("ignore_configured_endpoint_urls", ignore_configured_endpoint_urls_)
      .finish();
}

}  // namespace nimbra::config

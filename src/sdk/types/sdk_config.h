// The shared SDK configuration that the config loader produces and every client and provider is
// built from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/credential-types/provider.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-runtime-api/stalled_stream.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/orchestrator/auth.h"
#include "sdk/forgel-types/behavior_version.h"
#include "sdk/forgel-types/checksum.h"
#include "sdk/forgel-types/retry_config.h"
#include "sdk/types/account_id_endpoint_mode.h"
#include "sdk/types/app_name.h"
#include "sdk/types/origin.h"
#include "sdk/types/region.h"

namespace nimbra::types {

// One per-service setting: the service's key, the profile key and the environment variable.
struct ServiceSettingKey {
  // The three views do not own their text, so the strings they point at must outlive the key.
  std::string_view service_id;
  std::string_view profile_key;
  std::string_view env_name;
};

// Per-service setting lookup (the config loader's environment-and-profile source).
class ServiceConfigSource {
 public:
  virtual ~ServiceConfigSource() = default;
  // Returns the setting's raw text for this key; an empty optional is the only way to report that
  // nothing is set. The method is const, so one shared instance can serve every holder of the
  // SharedServiceConfigSource.
  virtual std::optional<std::string> lookup(const ServiceSettingKey& key) const = 0;
  // The default debug output is only the type name; a derived source can override it to show more.
  virtual void fmt_debug(forgel::DebugFormatter& f) const { f.write("ServiceConfigSource"); }
};
using SharedServiceConfigSource = std::shared_ptr<const ServiceConfigSource>;

// A client protocol carried by the configuration (never read by the clients).
class ClientProtocol {
 public:
  // The virtual destructor lets a derived protocol be destroyed through a pointer to this base.
  virtual ~ClientProtocol() = default;
  // The default debug output is only the type name, which keeps the carried protocol's details out
  // of SdkConfig's debug text unless a subclass adds them.
  virtual void fmt_debug(forgel::DebugFormatter& f) const { f.write("ClientProtocol"); }
};
using SharedClientProtocol = std::shared_ptr<const ClientProtocol>;

using AuthSchemePreference = forgel::orchestrator::AuthSchemePreference;

// Declared ahead because builder() and to_builder() return the builder before its definition;
// builder() is defined inline at the end of the header, once the builder type is complete.
class SdkConfigBuilder;

// A plain bag of settings in which an empty optional means unset. Only SdkConfigBuilder (a friend)
// writes the fields, so outside code builds one and then only reads it.
class SdkConfig {
 public:
  static SdkConfigBuilder builder();
  // A builder holding this configuration's settings (handles shared, texts copied).
  SdkConfigBuilder to_builder() const;

  // Getters for class-type settings return const references into this object, so they stay valid
  // only while this SdkConfig lives.
  const std::optional<AppName>& app_name() const { return app_name_; }
  const std::vector<FrameworkMetadata>& framework_metadata() const { return framework_metadata_; }
  const std::optional<AuthSchemePreference>& auth_scheme_preference() const {
    return auth_scheme_preference_;
  }
  const std::optional<SigningRegionSet>& nim4a_signing_region_set() const {
    return nim4a_signing_region_set_;
  }
  const std::optional<forgel::SharedIdentityCache>& identity_cache() const {
    return identity_cache_;
  }
  const std::optional<SharedCredentialsProvider>& credentials_provider() const {
    return credentials_provider_;
  }
  const std::optional<SharedTokenProvider>& token_provider() const { return token_provider_; }
  const std::optional<Region>& region() const { return region_; }
  const std::optional<AccountIdEndpointMode>& account_id_endpoint_mode() const {
    return account_id_endpoint_mode_;
  }
  const std::optional<std::string>& endpoint_url() const { return endpoint_url_; }
  const std::optional<forgel::RetryConfig>& retry_config() const { return retry_config_; }
  const std::optional<forgel::SharedAsyncSleep>& sleep_impl() const { return sleep_impl_; }
  const std::optional<forgel::SharedTimeSource>& time_source() const { return time_source_; }
  const std::optional<forgel::TimeoutConfig>& timeout_config() const { return timeout_config_; }
  const std::optional<forgel::StalledStreamProtectionConfig>& stalled_stream_protection_config()
      const {
    return stalled_stream_protection_config_;
  }
  const std::optional<forgel::SharedHttpClient>& http_client() const { return http_client_; }
  // Small scalar settings are returned by value, not by reference.
  std::optional<bool> use_fips() const { return use_fips_; }
  std::optional<bool> use_dual_stack() const { return use_dual_stack_; }
  std::optional<forgel::BehaviorVersion> behavior_version() const { return behavior_version_; }
  // Unlike the other handles, this is a bare shared pointer rather than an optional; it is null
  // when it was never set.
  const SharedServiceConfigSource& service_config() const { return service_config_; }
  // Keyed by setting name and ordered by it; the builder's insert_origin fills it and get_origin
  // reads it.
  const std::map<std::string, Origin>& config_origins() const { return config_origins_; }
  std::optional<bool> disable_request_compression() const { return disable_request_compression_; }
  std::optional<std::uint32_t> request_min_compression_size_bytes() const {
    return request_min_compression_size_bytes_;
  }
  std::optional<forgel::RequestChecksumCalculation> request_checksum_calculation() const {
    return request_checksum_calculation_;
  }
  std::optional<forgel::ResponseChecksumValidation> response_checksum_validation() const {
    return response_checksum_validation_;
  }
  const std::optional<SharedClientProtocol>& protocol() const { return protocol_; }

  // The recorded origin of a setting, or Unknown.
  Origin get_origin(std::string_view setting) const;

 private:
  // The builder's setters write the private fields directly through c_, with no per-field setter
  // on this class.
  friend class SdkConfigBuilder;
  // The debug formatter needs every private field to print all 26 in order.
  friend void debug_fmt(forgel::DebugFormatter& f, const SdkConfig& c);

  // Every field starts empty, so a default-built config has no settings, an empty framework list,
  // a null service source and no recorded origins.
  std::optional<AppName> app_name_;
  std::vector<FrameworkMetadata> framework_metadata_;
  std::optional<AuthSchemePreference> auth_scheme_preference_;
  std::optional<SigningRegionSet> nim4a_signing_region_set_;
  std::optional<forgel::SharedIdentityCache> identity_cache_;
  std::optional<SharedCredentialsProvider> credentials_provider_;
  std::optional<SharedTokenProvider> token_provider_;
  std::optional<Region> region_;
  std::optional<AccountIdEndpointMode> account_id_endpoint_mode_;
  std::optional<std::string> endpoint_url_;
  std::optional<forgel::RetryConfig> retry_config_;
  std::optional<forgel::SharedAsyncSleep> sleep_impl_;
  std::optional<forgel::SharedTimeSource> time_source_;
  std::optional<forgel::TimeoutConfig> timeout_config_;
  std::optional<forgel::StalledStreamProtectionConfig> stalled_stream_protection_config_;
  std::optional<forgel::SharedHttpClient> http_client_;
  std::optional<bool> use_fips_;
  std::optional<bool> use_dual_stack_;
  std::optional<forgel::BehaviorVersion> behavior_version_;
  SharedServiceConfigSource service_config_;
  // One entry per setting name; recording a second origin for the same name goes through
  // insert_origin, which reports the one it replaces.
  std::map<std::string, Origin> config_origins_;
  std::optional<bool> disable_request_compression_;
  std::optional<std::uint32_t> request_min_compression_size_bytes_;
  std::optional<forgel::RequestChecksumCalculation> request_checksum_calculation_;
  std::optional<forgel::ResponseChecksumValidation> response_checksum_validation_;
  std::optional<SharedClientProtocol> protocol_;
};

// SdkConfig { app_name: ..., ..., protocol: ... } with all 26 fields in order.
void debug_fmt(forgel::DebugFormatter& f, const SdkConfig& c);

// Wraps one SdkConfig and fills it field by field; build() hands that object out.
class SdkConfigBuilder {
 public:
// For a field x this generates three setters that all move the by-value argument into c_.x_.
// set_x(v) returns an lvalue reference for statement-style use. x(v) on a temporary returns an
// rvalue, so SdkConfig::builder().region(r).build() moves the whole chain into build() && with no
// copies. x(v) on a named builder returns *this.
#define NIMBRA_SDK_CONFIG_SETTER(type, name) \
  SdkConfigBuilder& set_##name(type v) {     \
    c_.name##_ = std::move(v);               \
    return *this;                            \
  }                                          \
  SdkConfigBuilder&& name(type v)&& {        \
    c_.name##_ = std::move(v);               \
    return std::move(*this);                 \
  }                                          \
  SdkConfigBuilder& name(type v)& {          \
    c_.name##_ = std::move(v);               \
    return *this;                            \
  }
  // Each argument must match a member name minus its trailing underscore, since the macro pastes
  // name##_; adding a setting means adding both the field and a line here.
  NIMBRA_SDK_CONFIG_SETTER(std::optional<AppName>, app_name)
  NIMBRA_SDK_CONFIG_SETTER(std::vector<FrameworkMetadata>, framework_metadata)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<AuthSchemePreference>, auth_scheme_preference)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<SigningRegionSet>, nim4a_signing_region_set)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::SharedIdentityCache>, identity_cache)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<SharedCredentialsProvider>, credentials_provider)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<SharedTokenProvider>, token_provider)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<Region>, region)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<AccountIdEndpointMode>, account_id_endpoint_mode)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<std::string>, endpoint_url)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::RetryConfig>, retry_config)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::SharedAsyncSleep>, sleep_impl)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::SharedTimeSource>, time_source)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::TimeoutConfig>, timeout_config)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::StalledStreamProtectionConfig>,
                           stalled_stream_protection_config)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::SharedHttpClient>, http_client)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<bool>, use_fips)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<bool>, use_dual_stack)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::BehaviorVersion>, behavior_version)
  NIMBRA_SDK_CONFIG_SETTER(SharedServiceConfigSource, service_config)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<bool>, disable_request_compression)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<std::uint32_t>, request_min_compression_size_bytes)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::RequestChecksumCalculation>,
                           request_checksum_calculation)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<forgel::ResponseChecksumValidation>,
                           response_checksum_validation)
  NIMBRA_SDK_CONFIG_SETTER(std::optional<SharedClientProtocol>, protocol)
#undef NIMBRA_SDK_CONFIG_SETTER

  // Records where a setting came from; returns the origin recorded before, if any.
  std::optional<Origin> insert_origin(std::string_view setting, Origin origin);

  // Shows the configuration built so far without copying it; the reference is valid only until the
  // builder changes or is destroyed.
  const SdkConfig& peek() const { return c_; }
  // On an rvalue builder this moves the configuration out and leaves the builder moved-from.
  SdkConfig build() && { return std::move(c_); }
  // On an lvalue builder this copies, so the builder can be changed further and built again.
  SdkConfig build() const& { return c_; }

 private:
  // Lets SdkConfig::to_builder fill c_ directly from an existing configuration.
  friend class SdkConfig;
  // The configuration under construction; build() returns it.
  SdkConfig c_;
};

// A fresh builder whose configuration has every setting unset.
inline SdkConfigBuilder SdkConfig::builder() { return SdkConfigBuilder(); }

}  // namespace nimbra::types

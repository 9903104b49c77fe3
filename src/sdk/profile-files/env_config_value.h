// One lookup for every setting that may come from the environment or the profile files, with the
// origin of the value: service-specific variable, global variable, the services section of the
// selected profile, then the selected profile's own property.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sdk/profile-files/profile_sections.h"
#include "sdk/types/config_errors.h"
#include "sdk/types/env.h"

namespace nimbra::config {

struct EnvConfigQuery {
  std::optional<std::string> env_var_name;
  std::optional<std::string> profile_property;
  std::optional<std::string> service_id;

  EnvConfigQuery&& with_env_var_name(std::string_view v) && {
    env_var_name = std::string(v);
    return std::move(*this);
  }
  EnvConfigQuery&& with_profile_property(std::string_view v) && {
    profile_property = std::string(v);
    return std::move(*this);
  }
  EnvConfigQuery&& with_service_id(std::string_view v) && {
    service_id = std::string(v);
    return std::move(*this);
  }
};

struct EnvConfigSource {
  enum class Location : std::uint8_t { Environment, Profile };
  std::string key;
  Location location = Location::Environment;
  std::string profile_name;               // Profile only
  std::optional<std::string> service_id;  // Service scope when present
  // "global environment variable key: `NIMBRA_MAX_ATTEMPTS`",
  // "service-specific (`Vaultra`) profile (`default`) key: `endpoint_url`"
  std::string to_string() const;
  bool is_profile() const { return location == Location::Profile; }
};
void debug_fmt(forgel::DebugFormatter& f, const EnvConfigSource& s);

// "{validator error}. source: {property source}"; its cause is the validator error's own cause.
using EnvConfigError = types::EnvConfigError;

std::optional<std::pair<std::string, EnvConfigSource>> load_env_config_setting(
    const EnvConfigQuery& query, const types::Env& env, const EnvConfigSections* sections);

// A found value passed through `validate` (text -> std::expected<T, E>, E an Error).
template <class Validate>
auto validate_env_config_value(const EnvConfigQuery& query, const types::Env& env,
                               const EnvConfigSections* sections, Validate&& validate)
    -> std::expected<
        std::optional<typename std::invoke_result_t<Validate, std::string_view>::value_type>,
        EnvConfigError> {
  using R = std::invoke_result_t<Validate, std::string_view>;
  using T = typename R::value_type;
  auto found = load_env_config_setting(query, env, sections);
  if (!found) return std::optional<T>();
  R r = validate(std::string_view(found->first));
  if (!r) {
    return std::unexpected(
        EnvConfigError(found->second.to_string(),
                       std::make_shared<std::decay_t<decltype(r.error())>>(std::move(r.error()))));
  }
  return std::optional<T>(std::move(*r));
}

// Same, also giving the origin of the value.
template <class Validate>
auto validate_env_config_value_with_source(const EnvConfigQuery& query, const types::Env& env,
                                           const EnvConfigSections* sections, Validate&& validate)
    -> std::expected<std::optional<std::pair<
                         typename std::invoke_result_t<Validate, std::string_view>::value_type,
                         EnvConfigSource>>,
                     EnvConfigError> {
  using R = std::invoke_result_t<Validate, std::string_view>;
  using T = typename R::value_type;
  auto found = load_env_config_setting(query, env, sections);
  if (!found) return std::optional<std::pair<T, EnvConfigSource>>();
  R r = validate(std::string_view(found->first));
  if (!r) {
    return std::unexpected(
        EnvConfigError(found->second.to_string(),
                       std::make_shared<std::decay_t<decltype(r.error())>>(std::move(r.error()))));
  }
  return std::optional<std::pair<T, EnvConfigSource>>(
      std::pair<T, EnvConfigSource>(std::move(*r), std::move(found->second)));
}

}  // namespace nimbra::config

/*
 * Resolves one configuration setting from environment variables and the selected profile, and
 * records where the value came from. load_env_config_setting checks a service-specific variable
 * before the global one. In the profile, it checks a service entry under the services section
 * before the profile's own property. If both an environment value and a profile value exist, the
 * environment value wins. EnvConfigSource holds the origin, and its to_string and debug_fmt render
 * it for error messages and traces.
 */
#include "sdk/profile-files/env_config_value.h"

#include "base/utf8.h"
#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::config {

namespace {

constexpr std::string_view kEnvConfigValueTarget = "nimbra_runtime::env_config";

// Upper (or lower) case of a service id. The ids are the clients' own ASCII names, so only ASCII
// letters change; other characters stay. Spaces become `space`.
std::string service_form(std::string_view id, bool upper, char space) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == ' ') {
      out += space;
    } else if (upper && c >= 'a' && c <= 'z') {
      // ASCII lowercase and uppercase letters are 32 apart, so subtracting or adding 32 switches
      // case.
      out += static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else {
      out += c;
    }
  }
  return out;
}

std::string pair_debug(const std::pair<std::string, EnvConfigSource>& p) {
  return "(" + forgel::debug_string(p.first) + ", " + forgel::debug_string(p.second) + ")";
}

void trace(std::string message) {
  forgel::log::emit(forgel::log::Level::Trace, kEnvConfigValueTarget, std::move(message));
}

}  // namespace

std::string EnvConfigSource::to_string() const {
  // Example: "global environment variable key: `X`" for a global value found in the environment.
  std::string out = service_id ? "service-specific (`" + *service_id + "`)" : std::string("global");
  out += ' ';
  out += location == Location::Environment ? std::string("environment variable")
                                           : "profile (`" + profile_name + "`)";
  out += " key: `" + key + "`";
  return out;
}

void debug_fmt(forgel::DebugFormatter& f, const EnvConfigSource& s) {
  forgel::DebugStruct st(f, "EnvConfigSource");
  st.field("key", s.key);
  if (s.location == EnvConfigSource::Location::Environment) {
    // The location prints as a bare Environment, or as Profile { name }. The scope below prints as
    // a bare Global, or as Service { service_id }.
    st.field("location", forgel::DebugRaw{"Environment"});
  } else {
    // field_erased gets a pointer to s and a capture-less lambda, which casts the pointer back to
    // reach the field.
    st.field_erased("location", &s, [](const void* p, forgel::DebugFormatter& f) {
      forgel::DebugStruct(f, "Profile")
          .field("name", static_cast<const EnvConfigSource*>(p)->profile_name)
          .finish();
    });
  }
  if (!s.service_id) {
    st.field("scope", forgel::DebugRaw{"Global"});
  } else {
    st.field_erased("scope", &s, [](const void* p, forgel::DebugFormatter& f) {
      forgel::DebugStruct(f, "Service")
          .field("service_id", *static_cast<const EnvConfigSource*>(p)->service_id)
          .finish();
    });
  }
  st.finish();
}

std::optional<std::pair<std::string, EnvConfigSource>> load_env_config_setting(
    const EnvConfigQuery& query, const types::Env& env, const EnvConfigSections* sections) {
  std::optional<std::pair<std::string, EnvConfigSource>> env_result;
  // The environment is consulted only when the query names a variable.
  if (query.env_var_name) {
    const std::string& name = *query.env_var_name;
    std::optional<std::pair<std::string, EnvConfigSource>> service, global;
    if (query.service_id) {
      // Example: variable NIMBRA_X with service id "my svc" gives NIMBRA_X_MY_SVC.
      std::string composed = name + "_" + service_form(*query.service_id, true, '_');
      if (auto v = env.get(composed)) {
        service.emplace(
            std::move(*v),
            EnvConfigSource{
                composed, EnvConfigSource::Location::Environment, {}, query.service_id});
      }
    }
    // The global variable is read even when the service variable was found, but it is used only as
    // the fallback.
    if (auto v = env.get(name)) {
      global.emplace(
          std::move(*v),
          EnvConfigSource{name, EnvConfigSource::Location::Environment, {}, std::nullopt});
    }
    if (service) {
      env_result = std::move(service);
      if (forgel::log::enabled(forgel::log::Level::Trace))
        trace("(service env) " + name + " = " + pair_debug(*env_result));
    } else if (global) {
      env_result = std::move(global);
      if (forgel::log::enabled(forgel::log::Level::Trace))
        trace("(global env) " + name + " = " + pair_debug(*env_result));
    } else {
      // When nothing is set, env_result stays empty and the profile result decides the outcome.
      trace("(env) no value set for " + name);
    }
  }
  std::optional<std::pair<std::string, EnvConfigSource>> profile_result;
  // Profile lookup needs both loaded sections and a property name; a null sections pointer skips
  // it.
  if (sections != nullptr && query.profile_property) {
    const std::string& prop = *query.profile_property;
    std::optional<std::pair<std::string, EnvConfigSource>> service, global;
    if (query.service_id) {
      // The profile's services property names a services section. The value is looked up there
      // under the lowercased, dash-joined service id and the same property.
      if (auto services = sections->get("services")) {
        PropertiesKey key{"services", std::string(*services),
                          service_form(*query.service_id, false, '-'), prop};
        if (const std::string* v = sections->other_sections().get(key)) {
          // The source records the selected profile's name, because the services section itself is
          // shared across profiles.
          service.emplace(*v, EnvConfigSource{prop, EnvConfigSource::Location::Profile,
                                              sections->selected_profile(), query.service_id});
        }
      }
    }
    if (auto v = sections->get(prop)) {
      global.emplace(std::string(*v), EnvConfigSource{prop, EnvConfigSource::Location::Profile,
                                                      sections->selected_profile(), std::nullopt});
    }
    if (service) {
      profile_result = std::move(service);
      if (forgel::log::enabled(forgel::log::Level::Trace))
        trace("(service profile) " + prop + " = " + pair_debug(*profile_result));
    } else if (global) {
      profile_result = std::move(global);
      if (forgel::log::enabled(forgel::log::Level::Trace))
        trace("(global profile) " + prop + " = " + pair_debug(*profile_result));
    } else {
      trace("(service profile) no value set for " + prop);
    }
  }
  // Any environment value, even a global one, takes precedence over a service-specific profile
  // value.
  if (env_result) return env_result;
  return profile_result;
}

}  // namespace nimbra::config

#pragma once

// Values of an operation's configuration bag that the driver reads or writes: the parameters of
// the auth-scheme option resolver and of the endpoint resolver (the connector settings handed to
// the HTTP client live in the runtime interfaces), and the driver's markers and per-operation
// state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/forgel-runtime-api/connector_settings.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-types/bytes.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

// The type-erased input of the auth-scheme option resolver.
class AuthSchemeOptionResolverParams {
 public:
  template <Debuggable T>
  explicit AuthSchemeOptionResolverParams(T params)
      : inner_(TypeErasedBox::make(std::move(params))) {}
  template <class T>
  const T* get() const {
    return inner_.downcast_ref<T>();
  }
  const TypeErasedBox& inner() const { return inner_; }

 private:
  TypeErasedBox inner_;
};
void debug_fmt(DebugFormatter& f, const AuthSchemeOptionResolverParams& p);

// The endpoint resolver's type-erased parameters and typed extra values (the resolved identity).
class EndpointResolverParams {
 public:
  template <Debuggable T>
  explicit EndpointResolverParams(T params) : inner_(TypeErasedBox::make(std::move(params))) {}

  template <class T>
  const T* get() const {
    return inner_.downcast_ref<T>();
  }
  const TypeErasedBox& inner() const { return inner_; }

  // Replaces the earlier value of the same type.
  template <Debuggable T>
  void set_property(T value) {
    for (auto& [id, box] : property_) {
      if (id == TypeId::of<T>()) {
        box = TypeErasedBox::make(std::move(value));
        return;
      }
    }
    property_.emplace_back(TypeId::of<T>(), TypeErasedBox::make(std::move(value)));
  }
  template <class T>
  const T* get_property() const {
    for (const auto& [id, box] : property_) {
      if (id == TypeId::of<T>()) return box.template downcast_ref<T>();
    }
    return nullptr;
  }
  const std::vector<std::pair<TypeId, TypeErasedBox>>& properties() const { return property_; }

 private:
  TypeErasedBox inner_;
  std::vector<std::pair<TypeId, TypeErasedBox>> property_;
};
void debug_fmt(DebugFormatter& f, const EndpointResolverParams& p);

}  // namespace forgel

namespace forgel::orchestrator {

// Markers without content.
struct AuthSchemeAndEndpointOrchestrationV2 {
  static constexpr std::string_view kTypeName =
      "nimbra_forgel_runtime_api::client::orchestrator::AuthSchemeAndEndpointOrchestrationV2";
};
void debug_fmt(DebugFormatter& f, const AuthSchemeAndEndpointOrchestrationV2&);

// Asks that the response body be redacted in the driver's log.
struct SensitiveOutput {
  static constexpr std::string_view kTypeName =
      "nimbra_forgel_runtime_api::client::orchestrator::SensitiveOutput";
};
void debug_fmt(DebugFormatter& f, const SensitiveOutput&);

// A host prefix put in front of the endpoint's authority.
struct EndpointPrefix {
  std::string prefix;
};
void debug_fmt(DebugFormatter& f, const EndpointPrefix& p);

// Whether the request body must be read into memory before the attempts.
struct RequestBodyLoad {
  enum class State : std::uint8_t { NotNeeded, Requested, Loaded };
  State state = State::NotNeeded;
  Bytes loaded;
};
void debug_fmt(DebugFormatter& f, const RequestBodyLoad& s);

// The operation's service and operation names, stored by each operation's own plugin.
struct Metadata {
  std::string operation;
  std::string service;
};
void debug_fmt(DebugFormatter& f, const Metadata& m);

}  // namespace forgel::orchestrator

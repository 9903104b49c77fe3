// Auth scheme ids, the candidate auth schemes of an operation and the endpoint's auth-scheme
// properties that signers read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

class AuthSchemeId {
 public:
  // "no_auth" becomes "noAuth"; every other text stays unchanged.
  AuthSchemeId(std::string_view id);  // NOLINT: ids are written as plain texts
  AuthSchemeId(const char* id) : AuthSchemeId(std::string_view(id)) {}
  const std::string& as_str() const { return id_; }
  friend bool operator==(const AuthSchemeId&, const AuthSchemeId&) = default;
  friend auto operator<=>(const AuthSchemeId&, const AuthSchemeId&) = default;

 private:
  std::string id_;
};

void debug_fmt(DebugFormatter& f, const AuthSchemeId& id);

inline const AuthSchemeId kNoAuthSchemeId{"noAuth"};

class AuthSchemeOptionBuilderError final : public Error {
 public:
  explicit AuthSchemeOptionBuilderError(std::string field) : field_(std::move(field)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string field_;
};

class AuthSchemeOption {
 public:
  class Builder {
   public:
    Builder& scheme_id(AuthSchemeId id) {
      id_ = std::move(id);
      return *this;
    }
    Builder& properties(FrozenLayer layer) {
      properties_ = std::move(layer);
      return *this;
    }
    std::expected<AuthSchemeOption, AuthSchemeOptionBuilderError> build() &&;

   private:
    std::optional<AuthSchemeId> id_;
    std::optional<FrozenLayer> properties_;
  };

  static Builder builder() { return {}; }
  AuthSchemeOption(AuthSchemeId id) : id_(std::move(id)) {}  // NOLINT: the shortcut

  const AuthSchemeId& scheme_id() const { return id_; }
  const std::optional<FrozenLayer>& properties() const { return properties_; }

 private:
  AuthSchemeId id_;
  std::optional<FrozenLayer> properties_;
};

void debug_fmt(DebugFormatter& f, const AuthSchemeOption& o);

class Document;

// The resolved endpoint's properties for the chosen auth scheme ("signingName",
// "signingRegion", "signingRegionSet", ...): a borrowed document, absent when the endpoint has
// none for the scheme.
class AuthSchemeEndpointConfig {
 public:
  AuthSchemeEndpointConfig() = default;
  explicit AuthSchemeEndpointConfig(const Document* config) : config_(config) {}
  const Document* config() const { return config_; }
  bool empty() const { return config_ == nullptr; }

 private:
  const Document* config_ = nullptr;
};

}  // namespace forgel

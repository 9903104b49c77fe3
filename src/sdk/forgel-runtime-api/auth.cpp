/*
 * These are the out-of-line parts of the auth types: the normalization of scheme ids, the debug
 * forms, and the builder check that turns a builder into an AuthSchemeOption.
 */
#include "sdk/forgel-runtime-api/auth.h"

namespace forgel {

// For example, "no_auth" is stored as "noAuth", so it compares equal to kNoAuthSchemeId.
AuthSchemeId::AuthSchemeId(std::string_view id)
    : id_(id == "no_auth" ? std::string("noAuth") : std::string(id)) {}

void debug_fmt(DebugFormatter& f, const AuthSchemeId& id) {
  DebugStruct(f, "AuthSchemeId").field("scheme_id", id.as_str()).finish();
}

void AuthSchemeOptionBuilderError::fmt_display(std::string& out) const {
  out += "missing required field: ";
  out += field_;
}

void AuthSchemeOptionBuilderError::fmt_debug(DebugFormatter& f) const {
  // This prints as AuthSchemeOptionBuilderError { kind: MissingRequiredField("<field>") }.
  DebugStruct(f, "AuthSchemeOptionBuilderError")
      .field_erased("kind", &field_,
                    [](const void* p, DebugFormatter& f) {
                      DebugTuple(f, "MissingRequiredField")
                          .field(*static_cast<const std::string*>(p))
                          .finish();
                    })
      .finish();
}

std::expected<AuthSchemeOption, AuthSchemeOptionBuilderError>
AuthSchemeOption::Builder::build() && {
  // Only the scheme id is required. The properties may stay absent. The builder is moved from, so
  // it cannot be built twice.
  if (!id_) return std::unexpected(AuthSchemeOptionBuilderError("auth_scheme_id"));
  AuthSchemeOption o(std::move(*id_));
  o.properties_ = std::move(properties_);
  return o;
}

void debug_fmt(DebugFormatter& f, const AuthSchemeOption& o) {
  DebugStruct(f, "AuthSchemeOption")
      .field("scheme_id", o.scheme_id())
      .field("properties", o.properties())
      .finish();
}

}  // namespace forgel

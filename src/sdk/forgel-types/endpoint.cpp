/*
 * Implements endpoint and auth-scheme lookups and debug forms, the URL check in
 * EndpointBuilder::build, and ErrorMetadata's extras and text forms.
 */
#include "sdk/forgel-types/endpoint.h"

#include "sdk/forgel-types/error_metadata.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

// A linear scan, so among duplicate keys the first one wins.
const Document* EndpointAuthScheme::get(std::string_view key) const {
  for (const auto& [k, v] : properties_)
    if (k == key) return &v;
  return nullptr;
}

void debug_fmt(DebugFormatter& f, const EndpointAuthScheme& s) {
  DebugStruct(f, "EndpointAuthScheme")
      .field("name", s.name())
      .field("properties", s.properties())
      .finish();
}

const Document* Endpoint::property(std::string_view name) const {
  // The name is copied because the map has no transparent comparator.
  auto it = properties_.find(std::string(name));
  return it == properties_.end() ? nullptr : &it->second;
}

void debug_fmt(DebugFormatter& f, const Endpoint& e) {
  DebugStruct(f, "Endpoint")
      .field("url", e.url())
      .field("headers", e.headers())
      .field("properties", e.properties())
      .field("auth_schemes", e.auth_schemes())
      .finish();
}

Endpoint EndpointBuilder::build() {
  if (e_.url_.empty()) invariant_failed("URL was unset");
  return std::move(e_);
}

ErrorMetadata& ErrorMetadata::custom(std::string_view key, std::string value) {
  // The extras map is created on first use, and a repeated key replaces the earlier value.
  if (!extras_) extras_.emplace();
  extras_->insert_or_assign(std::string(key), std::move(value));
  return *this;
}

const std::string* ErrorMetadata::extra(std::string_view key) const {
  if (!extras_) return nullptr;
  // std::less<> lets the string_view be looked up without a copy.
  auto it = extras_->find(key);
  return it == extras_->end() ? nullptr : &it->second;
}

std::string ErrorMetadata::to_string() const {
  std::string out;
  DebugFormatter f(out);
  DebugStruct s(f, "Error");
  if (code_) s.field("code", *code_);
  if (message_) s.field("message", *message_);
  if (extras_) {
    // Extras follow code and message, in the map's key order.
    for (const auto& [k, v] : *extras_) s.field(k, v);
  }
  s.finish();
  return out;
}

void ErrorMetadata::fmt_debug(DebugFormatter& f) const {
  // Unlike to_string, this passes absent fields as fields too.
  DebugStruct(f, "ErrorMetadata")
      .field("code", code_)
      .field("message", message_)
      .field("extras", extras_)
      .finish();
}

}  // namespace forgel

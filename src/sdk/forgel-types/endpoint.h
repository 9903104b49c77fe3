// A resolved endpoint: URL, headers, properties and auth schemes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/document.h"

namespace forgel {

// An auth scheme from an endpoint's rules: a name and an ordered property list that can repeat a
// key.
class EndpointAuthScheme {
 public:
  EndpointAuthScheme(std::string name, std::vector<std::pair<std::string, Document>> properties)
      : name_(std::move(name)), properties_(std::move(properties)) {}
  const std::string& name() const { return name_; }
  const std::vector<std::pair<std::string, Document>>& properties() const { return properties_; }
  // The first property of that exact name.
  const Document* get(std::string_view key) const;

  friend bool operator==(const EndpointAuthScheme&, const EndpointAuthScheme&) = default;

 private:
  std::string name_;
  std::vector<std::pair<std::string, Document>> properties_;
};

void debug_fmt(DebugFormatter& f, const EndpointAuthScheme& s);

class EndpointBuilder;

// Read-only once built: its fields are set only through EndpointBuilder, a friend, and builder()
// is the way in.
class Endpoint {
 public:
  static EndpointBuilder builder();

  const std::string& url() const { return url_; }
  // Each header name maps to all of its values, in the order they were added.
  const std::map<std::string, std::vector<std::string>>& headers() const { return headers_; }
  const std::map<std::string, Document>& properties() const { return properties_; }
  const Document* property(std::string_view name) const;
  const std::vector<EndpointAuthScheme>& auth_schemes() const { return auth_schemes_; }

  static constexpr std::string_view kTypeName = "nimbra_forgel_types::endpoint::Endpoint";

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  friend class EndpointBuilder;
  std::string url_;
  std::map<std::string, std::vector<std::string>> headers_;
  std::map<std::string, Document> properties_;
  std::vector<EndpointAuthScheme> auth_schemes_;
};

// Endpoint { url, headers, properties, auth_schemes }
void debug_fmt(DebugFormatter& f, const Endpoint& e);

class EndpointBuilder {
 public:
  EndpointBuilder& url(std::string url) {
    e_.url_ = std::move(url);
    return *this;
  }
  EndpointBuilder& header(std::string name, std::string value) {
    // Repeated calls with the same name append values rather than replace them.
    e_.headers_[std::move(name)].push_back(std::move(value));
    return *this;
  }
  EndpointBuilder& property(std::string name, Document value) {
    // A repeated name replaces the earlier property, unlike header.
    e_.properties_.insert_or_assign(std::move(name), std::move(value));
    return *this;
  }
  EndpointBuilder& auth_scheme(EndpointAuthScheme scheme) {
    // Schemes keep the order in which they were added.
    e_.auth_schemes_.push_back(std::move(scheme));
    return *this;
  }
  // Ends the process with "URL was unset" when no URL was set (endpoint rules always set one).
  Endpoint build();

 private:
  // Filled in place by the setters; build moves it out, leaving this member moved-from.
  Endpoint e_;
};

// Defined here, after EndpointBuilder is complete, because returning it by value needs the full
// type.
inline EndpointBuilder Endpoint::builder() { return EndpointBuilder(); }

}  // namespace forgel

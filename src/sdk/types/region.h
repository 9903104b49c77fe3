// The region and the region set of the ECDSA signing variant; plain texts, never validated.
#pragma once

#include <string>
#include <string_view>

#include "sdk/forgel-types/debug.h"

namespace nimbra::types {

// Holds any text; nothing checks that it names a real region, and an empty string is accepted.
class Region {
 public:
  explicit Region(std::string name) : name_(std::move(name)) {}
  const std::string& as_str() const { return name_; }
  // Display and as_str return the same stored text.
  const std::string& to_string() const { return name_; }  // display form
  static constexpr std::string_view kTypeName = "nimbra_types::region::Region";
  // Two regions are equal only when their texts match byte for byte, so a difference in case makes
  // them unequal.
  friend bool operator==(const Region&, const Region&) = default;

 private:
  std::string name_;
};

// The debug form is the tuple Region(<name>), the same shape every wrapper in this header uses.
inline void debug_fmt(forgel::DebugFormatter& f, const Region& r) {
  forgel::DebugTuple(f, "Region").field(r.as_str()).finish();
}

// The whole set stays one string; this type never splits it into regions.
class SigningRegionSet {
 public:
  explicit SigningRegionSet(std::string set) : set_(std::move(set)) {}
  const std::string& as_str() const { return set_; }
  static constexpr std::string_view kTypeName = "nimbra_types::region::SigningRegionSet";
  friend bool operator==(const SigningRegionSet&, const SigningRegionSet&) = default;

 private:
  std::string set_;
};

inline void debug_fmt(forgel::DebugFormatter& f, const SigningRegionSet& r) {
  forgel::DebugTuple(f, "SigningRegionSet").field(r.as_str()).finish();
}

// The signing name and region of a client's requests.
class SigningName {
 public:
  explicit SigningName(std::string name) : name_(std::move(name)) {}
  const std::string& as_str() const { return name_; }
  static constexpr std::string_view kTypeName = "nimbra_types::SigningName";
  friend bool operator==(const SigningName&, const SigningName&) = default;

 private:
  std::string name_;
};
inline void debug_fmt(forgel::DebugFormatter& f, const SigningName& v) {
  forgel::DebugTuple(f, "SigningName").field(v.as_str()).finish();
}

class SigningRegion {
 public:
  // Unlike Region, this has no display form; the text is reached only through as_str.
  explicit SigningRegion(std::string region) : region_(std::move(region)) {}
  const std::string& as_str() const { return region_; }
  static constexpr std::string_view kTypeName = "nimbra_types::region::SigningRegion";
  friend bool operator==(const SigningRegion&, const SigningRegion&) = default;

 private:
  std::string region_;
};
inline void debug_fmt(forgel::DebugFormatter& f, const SigningRegion& v) {
  forgel::DebugTuple(f, "SigningRegion").field(v.as_str()).finish();
}

// The service id and version of the calling client.
struct ApiMetadata {
  // Both fields are plain strings, and empty values are allowed.
  std::string service_id;
  std::string version;
  // A fixed string, independent of where the struct is declared.
  static constexpr std::string_view kTypeName = "nimbra_runtime::user_agent::ApiMetadata";
  friend bool operator==(const ApiMetadata&, const ApiMetadata&) = default;
};
inline void debug_fmt(forgel::DebugFormatter& f, const ApiMetadata& v) {
  forgel::DebugStruct(f, "ApiMetadata")
      .field("service_id", v.service_id)
      .field("version", v.version)
      .finish();
}

// Client settings of the endpoint rules, stored in a client's configuration layer.
struct UseFips {
  // Off unless set; equality and debug output use only this flag.
  bool value = false;
  static constexpr std::string_view kTypeName = "nimbra_types::endpoint_config::UseFips";
  friend bool operator==(const UseFips&, const UseFips&) = default;
};
inline void debug_fmt(forgel::DebugFormatter& f, const UseFips& v) {
  forgel::DebugTuple(f, "UseFips").field(v.value).finish();
}

struct UseDualStack {
  // Off unless set.
  bool value = false;
  static constexpr std::string_view kTypeName = "nimbra_types::endpoint_config::UseDualStack";
  friend bool operator==(const UseDualStack&, const UseDualStack&) = default;
};
inline void debug_fmt(forgel::DebugFormatter& f, const UseDualStack& v) {
  forgel::DebugTuple(f, "UseDualStack").field(v.value).finish();
}

struct EndpointUrl {
  // Stored as given; nothing here parses or checks the URL.
  std::string url;
  static constexpr std::string_view kTypeName = "nimbra_types::endpoint_config::EndpointUrl";
  friend bool operator==(const EndpointUrl&, const EndpointUrl&) = default;
};
inline void debug_fmt(forgel::DebugFormatter& f, const EndpointUrl& v) {
  forgel::DebugTuple(f, "EndpointUrl").field(v.url).finish();
}

}  // namespace nimbra::types

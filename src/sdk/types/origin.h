// Where a setting came from, and the framework entries of the user agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"

namespace nimbra::types {

enum class OriginKind : std::uint8_t { Shared, Service };

class Origin {
 public:
  // This order indexes the name table in the debug_fmt of origin.cpp.
  enum class Inner : std::uint8_t {
    Lumet,
    ProfileFile,
    EnvironmentVariable,
    Programmatic,
    Unknown
  };
  // Lumet and unknown fill the kind with Shared. kind() hides it, but operator== still compares
  // it.
  static constexpr Origin lumet() { return Origin(Inner::Lumet, OriginKind::Shared); }
  static constexpr Origin profile_file(OriginKind k) { return Origin(Inner::ProfileFile, k); }
  static constexpr Origin environment_variable(OriginKind k) {
    return Origin(Inner::EnvironmentVariable, k);
  }
  static constexpr Origin programmatic(OriginKind k) { return Origin(Inner::Programmatic, k); }
  static constexpr Origin unknown() { return Origin(Inner::Unknown, OriginKind::Shared); }
  static constexpr Origin shared_programmatic() { return programmatic(OriginKind::Shared); }

  constexpr Inner inner() const { return inner_; }
  // The kind, for the profile-file, environment and programmatic variants.
  std::optional<OriginKind> kind() const;
  friend constexpr bool operator==(Origin, Origin) = default;

 private:
  // Private, so every Origin comes from a factory, which keeps the kind fixed for the variants
  // that have none.
  constexpr Origin(Inner i, OriginKind k) : inner_(i), kind_(k) {}
  Inner inner_;
  // Meaningful only where kind() returns a value.
  OriginKind kind_;
};

// Origin { inner: ProfileFile(Shared) }
void debug_fmt(forgel::DebugFormatter& f, Origin o);

class FrameworkMetadata {
 public:
  // The version is optional; with no version, the user-agent text has no version part.
  explicit FrameworkMetadata(std::string name, std::optional<std::string> version = std::nullopt)
      : name_(std::move(name)), version_(std::move(version)) {}
  const std::string& name() const { return name_; }
  const std::optional<std::string>& version() const { return version_; }
  // "lib/<name>" or "lib/<name>/<version>".
  std::string to_string() const;

  static constexpr forgel::StoreKind kStoreKind = forgel::StoreKind::Append;
  // A fixed string, not derived from the C++ namespace in which the class is declared.
  static constexpr std::string_view kTypeName = "nimbra_types::sdk_config::FrameworkMetadata";
  friend bool operator==(const FrameworkMetadata&, const FrameworkMetadata&) = default;

 private:
  std::string name_;
  std::optional<std::string> version_;
};

void debug_fmt(forgel::DebugFormatter& f, const FrameworkMetadata& m);

}  // namespace nimbra::types

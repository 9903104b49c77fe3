// Region sources and the default region chain: NIMBRA_REGION (then NIMBRA_DEFAULT_REGION), the
// selected profile's `region` (following `source_profile`), then the instance metadata service.
// Region sources never fail: a source that cannot tell yields none.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

class RegionProvider {
 public:
  virtual ~RegionProvider() = default;
  virtual void fmt_debug(forgel::DebugFormatter& f) const { f.write("RegionProvider"); }
  virtual base::Awaitable<std::optional<Region>> region() const = 0;
};
using SharedRegionProvider = std::shared_ptr<const RegionProvider>;

// A source that always yields the one region.
SharedRegionProvider fixed_region(Region region);

class RegionChain final : public RegionProvider {
 public:
  static RegionChain starting_with(SharedRegionProvider p);
  RegionChain&& followed_by(SharedRegionProvider p) &&;
  base::Awaitable<std::optional<Region>> region() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::vector<SharedRegionProvider> providers_;
};

class EnvironmentVariableRegionProvider final : public RegionProvider {
 public:
  explicit EnvironmentVariableRegionProvider(Env env = Env::real()) : env_(std::move(env)) {}
  std::optional<Region> load() const;
  base::Awaitable<std::optional<Region>> region() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Env env_;
};

class ProfileFileRegionProvider final : public RegionProvider {
 public:
  explicit ProfileFileRegionProvider(ProviderConfig config = {}) : config_(std::move(config)) {}
  base::Awaitable<std::optional<Region>> region() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  ProviderConfig config_;
};

// The region of the selected profile, following `source_profile`; none on a loop or a missing
// profile.
std::optional<Region> profile_region(const EnvConfigSections& sections);

// Makes the metadata region source of a configuration (the instance metadata client's).
using RegionSourceFactory = std::function<SharedRegionProvider(const ProviderConfig&)>;
// The process-wide factory of the instance metadata region source.
RegionSourceFactory default_metadata_region_factory();

class DefaultRegionChain final : public RegionProvider {
 public:
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    // The profile source reads this profile, or these profile files, instead of the
    // configuration's; a later `configure` keeps them.
    Builder& profile_name(std::string name) {
      profile_name_ = std::move(name);
      return *this;
    }
    Builder& profile_files(EnvConfigFiles files) {
      profile_files_ = std::move(files);
      return *this;
    }
    // Replaces the instance metadata source (tests).
    Builder& metadata_source(RegionSourceFactory factory) {
      metadata_ = std::move(factory);
      return *this;
    }
    DefaultRegionChain build() const;

   private:
    std::optional<ProviderConfig> config_;
    std::optional<std::string> profile_name_;
    std::optional<EnvConfigFiles> profile_files_;
    RegionSourceFactory metadata_;
  };
  static Builder builder() { return Builder(); }

  base::Awaitable<std::optional<Region>> region() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  explicit DefaultRegionChain(std::shared_ptr<const RegionChain> chain)
      : chain_(std::move(chain)) {}
  std::shared_ptr<const RegionChain> chain_;
};

}  // namespace nimbra::config

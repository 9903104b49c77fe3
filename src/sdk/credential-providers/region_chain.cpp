/*
 * Region sources and how they are chained. A chain asks each source in turn and stops at the first
 * one that yields a region. The default chain asks the environment source, then the profile-file
 * source, then a metadata source built by a factory. Each source's region() coroutine yields
 * std::nullopt when it has no answer and never an error. The profile-file source loads the
 * configuration's profile sections and passes them to profile_region, which follows
 * `source_profile` links.
 */
#include "sdk/credential-providers/region_chain.h"

#include <algorithm>

#include "async/coro.h"
#include "sdk/credential-providers/metadata_sources.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"

namespace nimbra::config {

namespace {

class FixedRegion final : public RegionProvider {
 public:
  explicit FixedRegion(Region r) : region_(std::move(r)) {}
  base::Awaitable<std::optional<Region>> region() const override {
    Region r = region_;
    co_return r;
  }
  void fmt_debug(forgel::DebugFormatter& f) const override { debug_fmt(f, region_); }

 private:
  Region region_;
};

}  // namespace

SharedRegionProvider fixed_region(Region region) {
  return std::make_shared<FixedRegion>(std::move(region));
}

RegionChain RegionChain::starting_with(SharedRegionProvider p) {
  RegionChain c;
  c.providers_.push_back(std::move(p));
  return c;
}

RegionChain&& RegionChain::followed_by(SharedRegionProvider p) && {
  providers_.push_back(std::move(p));
  return std::move(*this);
}

base::Awaitable<std::optional<Region>> RegionChain::region() const {
  // The frame loops over its own copy of the list, so the providers it asks stay owned for the
  // whole loop, even across each suspension.
  auto providers = providers_;
  for (const SharedRegionProvider& p : providers) {
    // The provider's debug form is only worth building when the span is recorded.
    std::vector<std::pair<std::string_view, std::string>> fields;
    if (forgel::log::enabled(forgel::log::Level::Debug)) {
      fields.emplace_back("provider", forgel::debug_string(*p));
    }
    // Keeps this provider alive while its region() awaitable is pending inside the span.
    SharedRegionProvider held = p;
    auto asking = forgel::log::in_span<std::optional<Region>>(
        forgel::log::Level::Debug, "nimbra_config::meta::region", "region_provider_chain",
        std::move(fields), held->region());
    std::optional<Region> r = co_await std::move(asking);
    // The first source that has a region wins, and later sources are never asked. In the default
    // chain, for example, a set NIMBRA_REGION means the profile files and the metadata service are
    // never consulted.
    if (r) co_return r;
  }
  co_return std::nullopt;
}

void RegionChain::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct s(f, "RegionProviderChain");
  // The vector goes through as an untyped pointer and is cast back to its exact type inside the
  // callback.
  s.field_erased("providers", &providers_, [](const void* p, forgel::DebugFormatter& f) {
    forgel::DebugList l(f);
    for (const auto& r : *static_cast<const std::vector<SharedRegionProvider>*>(p)) l.entry(*r);
    l.finish();
  });
  s.finish();
}

std::optional<Region> EnvironmentVariableRegionProvider::load() const {
  // NIMBRA_DEFAULT_REGION is read only when NIMBRA_REGION is not set at all.
  for (const char* name : {"NIMBRA_REGION", "NIMBRA_DEFAULT_REGION"}) {
    if (auto v = env_.get(name)) return Region(std::move(*v));
  }
  return std::nullopt;
}

base::Awaitable<std::optional<Region>> EnvironmentVariableRegionProvider::region() const {
  co_return load();
}

void EnvironmentVariableRegionProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "EnvironmentVariableRegionProvider").field("env", env_).finish();
}

std::optional<Region> profile_region(const EnvConfigSections& sections) {
  if (sections.profiles().empty()) return std::nullopt;
  std::string current = sections.selected_profile();
  // Holds the names already followed. Meeting one again means the `source_profile` links form a
  // cycle. For example, profiles a→b→a where neither sets a region yield none instead of looping
  // forever.
  std::vector<std::string> visited;
  while (true) {
    const Profile* p = sections.get_profile(current);
    // A missing profile ends the walk with none. This covers both a missing selected profile and a
    // `source_profile` that names no existing profile.
    if (p == nullptr) return std::nullopt;
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) return std::nullopt;
    visited.push_back(current);
    // The nearest profile that sets `region` wins, so a source profile's region is used only when
    // the current profile sets none.
    if (auto r = p->get("region")) return Region(std::string(*r));
    auto source = p->get("source_profile");
    if (!source || *source == p->name()) return std::nullopt;
    current = std::string(*source);
  }
}

base::Awaitable<std::optional<Region>> ProfileFileRegionProvider::region() const {
  ProviderConfig config = config_;
  auto loading = config.profile_sections();
  std::shared_ptr<const EnvConfigSections> sections = co_await std::move(loading);
  // A null result yields no region; this source never reports an error.
  if (!sections) co_return std::nullopt;
  co_return profile_region(*sections);
}

void ProfileFileRegionProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "ProfileFileRegionProvider").field("provider_config", config_).finish();
}

RegionSourceFactory default_metadata_region_factory() {
  return [](const ProviderConfig& c) { return make_metadata_region_provider(c); };
}

DefaultRegionChain DefaultRegionChain::Builder::build() const {
  ProviderConfig config = config_.value_or(ProviderConfig());
  RegionSourceFactory metadata = metadata_ ? metadata_ : default_metadata_region_factory();
  auto chain = std::make_shared<RegionChain>(
      RegionChain::starting_with(std::make_shared<EnvironmentVariableRegionProvider>(config.env()))
          .followed_by(std::make_shared<ProfileFileRegionProvider>(
              profile_name_ || profile_files_
                  ? config.with_profile_files(profile_files_, profile_name_)
                  : config))
          .followed_by(metadata(config)));
  return DefaultRegionChain(std::move(chain));
}

base::Awaitable<std::optional<Region>> DefaultRegionChain::region() const {
  // Copying the shared pointer keeps the chain alive until the await completes.
  auto chain = chain_;
  auto asking = chain->region();
  std::optional<Region> r = co_await std::move(asking);
  co_return r;
}

void DefaultRegionChain::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugTuple(f, "DefaultRegionChain").field(*chain_).finish();
}

}  // namespace nimbra::config

/*
 * Measures shared-configuration loading in three parts: parsing and merging 500 in-memory
 * profiles, building the default credentials chain and resolving credentials, and the whole config
 * load. Asynchronous steps are driven to completion synchronously by run, which gives each call a
 * fresh io_context. Every benchmark passes an empty Fs map, and the last two install a region
 * provider that answers no region.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "async/coro.h"
#include "sdk/config/config_loader.h"
#include "sdk/credential-providers/default_chain.h"
#include "sdk/profile-files/profile_files.h"

namespace {

using namespace nimbra::config;

// Drives one awaitable to completion on a fresh io_context and returns its value; the awaitable
// must finish with a value, since *out is read without a check.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  // The awaitable and the result slot are coroutine parameters rather than captures, so they are
  // stored in the coroutine frame and stay valid after this lambda object is gone.
  auto body = [](boost::asio::awaitable<T> a,
                 std::optional<T>* out) -> boost::asio::awaitable<void> {
    out->emplace(co_await std::move(a));
  };
  boost::asio::co_spawn(io, body(std::move(a), &out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// For profiles = 1 the text is a [default] section with region = r0, then [profile p0] with
// region-0, a role, source_profile = default, a comment line and services = s0.
std::string config_file(int profiles) {
  std::string out = "[default]\nregion = r0\n";
  for (int i = 0; i < profiles; ++i) {
    out += "[profile p" + std::to_string(i) + "]\nregion = region-" + std::to_string(i) +
           "\nrole_qrn = qrn:role/p" + std::to_string(i) +
           "\nsource_profile = default\n"
           "# a comment line\nservices = s" +
           std::to_string(i) + "\n";
  }
  return out;
}

std::string credentials_file(int profiles) {
  std::string out;
  for (int i = 0; i < profiles; ++i) {
    out += "[p" + std::to_string(i) + "]\nnimbra_access_key_id = AKID" + std::to_string(i) +
           "\nnimbra_secret_access_key = secret" + std::to_string(i) + "\n";
  }
  return out;
}

void BM_ParseAndMerge500Profiles(benchmark::State& state) {
  // The file set is built once, outside the timed loop, so each iteration only parses and merges
  // both texts.
  const auto files = EnvConfigFilesBuilder()
                         .with_contents(ProfileFileKind::Config, config_file(500))
                         .with_contents(ProfileFileKind::Credentials, credentials_file(500))
                         .build();
  const auto env = Env::from_map({});
  const auto fs = Fs::from_map({});
  for (auto _ : state) {
    auto sections = load_env_config(env, fs, files, std::nullopt);
    benchmark::DoNotOptimize(sections);
  }
  // The two texts are rebuilt after the loop only to count their bytes, so rebuilding them stays
  // out of the timing.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(config_file(500).size() + credentials_file(500).size()));
}
BENCHMARK(BM_ParseAndMerge500Profiles);

// Returns a provider whose region() completes with no value and does no other work.
SharedRegionProvider no_metadata(const ProviderConfig&) {
  struct None final : RegionProvider {
    base::Awaitable<std::optional<Region>> region() const override { co_return std::nullopt; }
  };
  return std::make_shared<None>();
}

// Build the default chain (region settled from the environment) and resolve credentials.
void BM_DefaultChainFromEnvironment(benchmark::State& state) {
  const auto env = Env::from_map({{"HOME", "/h"},
                                  {"NIMBRA_REGION", "r1"},
                                  {"NIMBRA_ACCESS_KEY_ID", "AKID"},
                                  {"NIMBRA_SECRET_ACCESS_KEY", "secret"},
                                  {"NIMBRA_SESSION_TOKEN", "token"}});
  for (auto _ : state) {
    // Config and chain are rebuilt in every iteration, so the time covers building the chain as
    // well as resolving credentials.
    ProviderConfig config =
        ProviderConfig().with_environment(env).with_filesystem(Fs::from_map({}));
    auto chain = run(
        DefaultCredentialsChain::builder().configure(config).metadata_region(no_metadata).build());
    auto creds = run(chain->provide_credentials());
    benchmark::DoNotOptimize(creds);
  }
}
BENCHMARK(BM_DefaultChainFromEnvironment);

// The whole shared-config load from environment variables.
void BM_ConfigLoaderFromEnvironment(benchmark::State& state) {
  const auto env = Env::from_map({{"HOME", "/h"},
                                  {"NIMBRA_REGION", "r1"},
                                  {"NIMBRA_ACCESS_KEY_ID", "AKID"},
                                  {"NIMBRA_SECRET_ACCESS_KEY", "secret"}});
  for (auto _ : state) {
    ConfigLoader loader(forgel::BehaviorVersion::latest());
    loader.env(env).fs(Fs::from_map({}));
    loader.metadata_region(no_metadata);
    // load consumes the loader, so a new one is made in each iteration.
    auto config = run(std::move(loader).load());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ConfigLoaderFromEnvironment);

}  // namespace

// Supplies main, which runs the three benchmarks registered above.
BENCHMARK_MAIN();

// The default identity cache: one identity per cache partition, handed out until shortly before
// it expires, loaded by one caller at a time under a load time-out; identities without an expiry
// get a default lifetime. NoCache calls the resolver every time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

// The identity cache's own load time-out error: "identity resolver timed out after {timeout}".
class IdentityCacheTimedOutError final : public Error {
 public:
  explicit IdentityCacheTimedOutError(Duration timeout) : timeout_(timeout) {}
  Duration timeout() const { return timeout_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  Duration timeout_;
};

class LazyCacheBuilder {
 public:
  static constexpr Duration kDefaultLoadTimeout = std::chrono::seconds(5);
  static constexpr Duration kDefaultBufferTime = std::chrono::seconds(10);
  static constexpr Duration kDefaultExpiration = std::chrono::seconds(900);
  static constexpr std::size_t kDefaultMaxPartitions = 64;

  // 0 ends the process ("max_partitions must be greater than 0").
  LazyCacheBuilder& max_partitions(std::size_t n);
  LazyCacheBuilder& load_timeout(Duration d) {
    load_timeout_ = d;
    return *this;
  }
  LazyCacheBuilder& buffer_time(Duration d) {
    buffer_time_ = d;
    return *this;
  }
  // A fraction of buffer_time added to every stored expiry; by default uniform in [0, 0.5).
  LazyCacheBuilder& buffer_time_jitter_fraction(std::function<double()> f) {
    jitter_ = std::move(f);
    return *this;
  }
  // Below 15 minutes ends the process ("default_expiration must be at least 15 minutes").
  LazyCacheBuilder& default_expiration(Duration d) {
    default_expiration_ = d;
    return *this;
  }

  SharedIdentityCache build() const;

  std::optional<std::size_t> max_partitions_;
  std::optional<Duration> load_timeout_;
  std::optional<Duration> buffer_time_;
  std::function<double()> jitter_;
  std::optional<Duration> default_expiration_;
};

// The settings a built lazy cache runs with (for tests and diagnostics).
struct LazyCacheSettings {
  Duration load_timeout;
  Duration buffer_time;
  Duration default_expiration;
  std::size_t max_partitions;
};
// Settings of a cache built by LazyCacheBuilder; none for other caches.
std::optional<LazyCacheSettings> lazy_cache_settings(const IdentityCache& cache);
// Partitions a lazy cache holds now.
std::size_t lazy_cache_partition_count(const IdentityCache& cache);

// IdentityCache::no_cache(): the cache that does not cache.
SharedIdentityCache no_identity_cache();

}  // namespace forgel

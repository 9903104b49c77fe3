#include "sdk/forgel-runtime/identity/lazy_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "async/timeout.h"
#include "platform/system.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/identity/expiring_cache.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/debug_lock.h"

namespace forgel {

namespace {

constexpr std::string_view kLazyCacheTarget =
    "nimbra_forgel_runtime::client::identity::cache::lazy";
// The DEBUG span the loader runs in.
constexpr std::string_view kLoadSpan = "lazy_load_identity";
// How far from the expiry test's boundary a coarse clock reading must be to decide a hit; the
// coarse clock trails the precise one by a tick, a few milliseconds.
constexpr SystemTime::duration kCoarseMargin = std::chrono::seconds(1);

using IdentityCell = ExpiringCache<Identity, BoxError>;

std::string time_text(SystemTime t) { return DateTime::from_system_time(t).to_string(); }

// A function's address, as a function pointer prints: the target of a plain function, else the
// callable object's own address.
std::string function_address(const std::function<double()>& fn) {
  const void* address = &fn;
  if (const auto* target = fn.target<double (*)()>()) {
    address = reinterpret_cast<const void*>(*target);
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%p", address);
  return buf;
}

Duration non_negative(SystemTime::duration d) {
  return d.count() < 0 ? Duration::zero() : std::chrono::duration_cast<Duration>(d);
}

class CachePartitions {
 public:
  CachePartitions(Duration buffer_time, std::size_t max_partitions)
      : buffer_time_(buffer_time), max_partitions_(max_partitions) {}

  IdentityCell partition(IdentityCachePartition key) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    if (map_.size() >= max_partitions_) map_.erase(map_.begin());
    auto it = map_.emplace(key, IdentityCell(buffer_time_)).first;
    version_.fetch_add(1, std::memory_order_acq_rel);
    log::emit(log::Level::Debug, kLazyCacheTarget, "identity cache partition created",
              {{"partition_count", std::to_string(map_.size())}});
    return it->second;
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

  // Changes whenever a partition is added or dropped.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // CachePartitions { partitions: RwLock { data: {…}, poisoned: false, .. }, buffer_time,
  // max_partitions }
  void fmt_debug(DebugFormatter& f) const {
    DebugStruct(f, "CachePartitions")
        .field("partitions", DebugRwLocked{mutex_, map_})
        .field("buffer_time", buffer_time_)
        .field("max_partitions", max_partitions_)
        .finish();
  }
  Duration buffer_time() const { return buffer_time_; }
  std::size_t max_partitions() const { return max_partitions_; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<IdentityCachePartition, IdentityCell> map_;
  std::atomic<std::uint64_t> version_{0};
  Duration buffer_time_;
  std::size_t max_partitions_;
};

// A small number for each live thread, the lowest one free, given back when the thread ends: the
// threads that use a cache at the same time (the runtime's workers) get numbers of their own.
class ThreadNumbers {
 public:
  static std::size_t mine() {
    thread_local const Held held;
    return held.number;
  }

 private:
  struct Registry {
    std::mutex mutex;
    std::vector<bool> used;
  };
  // Never destroyed: threads may end after the process's static objects are gone.
  static Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
  }
  struct Held {
    Held() {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      const auto free = std::find(r.used.begin(), r.used.end(), false);
      number = static_cast<std::size_t>(free - r.used.begin());
      if (free == r.used.end()) {
        r.used.push_back(true);
      } else {
        *free = true;
      }
    }
    ~Held() {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      r.used[number] = false;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::size_t number = 0;
  };
};

// Copies of the cached identities for the hit path, one set per thread number. A hit from the
// shared cell would take its async read lock and the cell's mutex and copy the identity's shared
// reference count: three writes to cache lines that every thread writes, which bounce between
// cores. A thread instead reads its own group's copy, holding that group's flag, checks it
// against the cell's and the partition map's versions (plain reads of lines that change only
// when a value is stored, cleared or a partition is added), and copies an identity that counts
// its references on its own. Anything else (a missing or outdated copy, an expired value) takes
// the cell's path, which then refreshes the copy. A group is shared only when more threads use
// the cache than it has groups; nobody waits for a flag: a thread that finds it held takes the
// cell's path, or does not store its copy.
class HitCopies {
 public:
  struct Copy {
    IdentityCachePartition partition;
    IdentityCell cell;
    std::uint64_t cell_version = 0;
    Identity identity;
    SystemTime expiry;
  };

  HitCopies() : count_(group_count()), groups_(std::make_unique<Group[]>(count_)) {}

  // The identity of a current copy for `partition` whose stored expiry `fresh` accepts.
  template <class Fresh>
  std::optional<Identity> find(IdentityCachePartition partition, std::uint64_t partitions_version,
                               Fresh&& fresh) {
    Group& g = group();
    Holding hold(g);
    if (!hold || g.partitions_version != partitions_version) return std::nullopt;
    for (const Copy& c : g.copies) {
      if (c.partition != partition) continue;
      if (c.cell_version != c.cell.version() || !fresh(c.expiry)) break;
      return c.identity;
    }
    return std::nullopt;
  }

  // Stores the cell's entry as this thread's copy for `partition`, unless the copy is of the same
  // entry already; the versions were read before the entry, so a change since then shows as an
  // outdated copy.
  void store(IdentityCachePartition partition, std::uint64_t partitions_version,
             const IdentityCell& cell, std::uint64_t cell_version,
             const IdentityCell::Entry& entry) {
    Group& g = group();
    Holding hold(g);
    if (!hold) return;
    if (g.partitions_version != partitions_version) {
      g.copies.clear();
      g.partitions_version = partitions_version;
    }
    for (Copy& c : g.copies) {
      if (c.partition != partition) continue;
      if (c.cell_version != cell_version)
        c = Copy{partition, cell, cell_version, entry.first.with_own_count(), entry.second};
      return;
    }
    g.copies.push_back(
        Copy{partition, cell, cell_version, entry.first.with_own_count(), entry.second});
  }

 private:
  // Apart by two cache lines, so neighbours' writes do not share a prefetched pair.
  struct alignas(128) Group {
    std::atomic<bool> held{false};
    std::uint64_t partitions_version = ~std::uint64_t{0};
    std::vector<Copy> copies;
  };
  // The group's flag if it was free: one atomic exchange to take it, a plain store to give it
  // back.
  class Holding {
   public:
    explicit Holding(Group& g)
        : group_(g), held_(!g.held.exchange(true, std::memory_order_acquire)) {}
    ~Holding() {
      if (held_) group_.held.store(false, std::memory_order_release);
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    explicit operator bool() const { return held_; }

   private:
    Group& group_;
    bool held_;
  };
  // Twice the processors (room for the workers and the threads around them), a power of two so
  // that a thread's group is a mask away.
  static std::size_t group_count() {
    const unsigned n = platform::usable_processors();
    return std::bit_ceil(static_cast<std::size_t>(std::clamp(n, 1U, 32U)) * 2);
  }
  Group& group() { return groups_[ThreadNumbers::mine() & (count_ - 1)]; }
  std::size_t count_;
  std::unique_ptr<Group[]> groups_;
};

class LazyCache final : public IdentityCache {
 public:
  LazyCache(Duration load_timeout, Duration buffer_time, std::function<double()> jitter,
            Duration default_expiration, std::size_t max_partitions)
      : partitions_(std::make_shared<CachePartitions>(buffer_time, max_partitions)),
        load_timeout_(load_timeout),
        buffer_time_(buffer_time),
        jitter_(std::move(jitter)),
        default_expiration_(default_expiration),
        hits_(std::make_shared<HitCopies>()) {}

  // LazyCache { partitions: CachePartitions { … }, load_timeout, buffer_time,
  // buffer_time_jitter_fraction: <the function's address>, default_expiration }
  void fmt_debug(DebugFormatter& f) const override {
    DebugStruct(f, "LazyCache")
        .field("partitions", *partitions_)
        .field("load_timeout", load_timeout_)
        .field("buffer_time", buffer_time_)
        .field_raw("buffer_time_jitter_fraction", function_address(jitter_))
        .field("default_expiration", default_expiration_)
        .finish();
  }

  // Steps done at the call: components, the clock reading, the time-out sleep (its clock starts
  // now) and the partition's cell; the returned future does the rest.
  // A hit on this thread's copy is answered here, without the cell's locks. The expiry test
  // of a hit may use the time source's coarse reading when it leaves a second to spare, which the
  // coarse reading never trails by: the answer is the one the precise reading gives. Near the
  // expiry, and whenever the hit is logged (the record shows the time), the precise reading
  // decides; it is read once per resolution at most.
  base::Awaitable<IdentityResult> resolve_cached_identity(const SharedIdentityResolver& resolver,
                                                          const RuntimeComponents& components,
                                                          const ConfigBag& config) const override {
    const TimeSource* time = components.time_source_ptr();
    const AsyncSleep* sleep = components.sleep_impl_ptr();
    if (time == nullptr || sleep == nullptr) invariant_failed("validated");
    const IdentityCachePartition partition = resolver.cache_partition();
    const std::uint64_t partitions_version = partitions_->version();
    std::optional<SystemTime> now;
    const bool logged = log::enabled(log::Level::Debug);
    auto fresh = [&](SystemTime expiry) {
      if (!logged && !is_expired(expiry, buffer_time_, time->now_coarse() + kCoarseMargin))
        return true;
      now = time->now();
      return !is_expired(expiry, buffer_time_, *now);
    };
    if (auto hit = hits_->find(partition, partitions_version, fresh)) {
      if (logged) log_hit(*hit, buffer_time_, *now);
      return ready(std::move(*hit));
    }
    if (!now) now = time->now();
    base::Awaitable<void> timeout = sleep->sleep(load_timeout_);
    IdentityCell cell = partitions_->partition(partition);
    return run(resolver, components, config, *components.time_source(), *now, std::move(timeout),
               std::move(cell), partitions_version);
  }

  VoidResult validate_base_client_config(const RuntimeComponentsBuilder& components,
                                         const ConfigBag&) const override {
    return validate(components.time_source().has_value(), components.sleep_impl().has_value());
  }
  VoidResult validate_final_config(const RuntimeComponents& components,
                                   const ConfigBag&) const override {
    return validate(components.time_source().has_value(), components.sleep_impl().has_value());
  }

  LazyCacheSettings settings() const {
    return {load_timeout_, buffer_time_, default_expiration_, partitions_->max_partitions()};
  }
  std::size_t partition_count() const { return partitions_->size(); }

 private:
  static base::Awaitable<IdentityResult> ready(Identity identity) { co_return identity; }

  static void log_hit(const Identity& cached, Duration buffer_time, SystemTime now) {
    if (!log::enabled(log::Level::Debug)) return;
    // System times in the platform's form, as every system timestamp prints.
    std::optional<SystemTimeDebug> exp;
    if (auto e = cached.expiration()) exp = SystemTimeDebug{*e};
    log::emit(log::Level::Debug, kLazyCacheTarget, "loaded identity from cache",
              {{"buffer_time", debug_string(buffer_time)},
               {"cached_expiration", debug_string(exp)},
               {"now", debug_string(SystemTimeDebug{now})}});
  }

  // Refreshes this thread group's copy from the cell, when its entry can be read at once.
  static void keep_copy(HitCopies& hits, IdentityCachePartition partition,
                        std::uint64_t partitions_version, const IdentityCell& cell) {
    const std::uint64_t cell_version = cell.version();
    if (auto entry = cell.peek())
      hits.store(partition, partitions_version, cell, cell_version, *entry);
  }

  static VoidResult validate(bool has_time_source, bool has_sleep) {
    if (!has_time_source) {
      return std::unexpected(box_error(
          "Lazy identity caching requires a time source to be configured. Set a time source "
          "using the `time_source` method on config. If this isn't possible, then disable "
          "identity caching by calling the `identity_cache` method on config with "
          "`IdentityCache::no_cache()`"));
    }
    if (!has_sleep) {
      return std::unexpected(box_error(
          "Lazy identity caching requires an async sleep implementation to be configured. Set "
          "a sleep impl using the `sleep_impl` method on config. If this isn't possible, then "
          "disable identity caching by calling the `identity_cache` method on config with "
          "`IdentityCache::no_cache()`"));
    }
    return {};
  }

  base::Awaitable<IdentityResult> run(SharedIdentityResolver resolver,
                                      const RuntimeComponents& components, const ConfigBag& config,
                                      SharedTimeSource time_source, SystemTime now,
                                      base::Awaitable<void> timeout, IdentityCell cell,
                                      std::uint64_t partitions_version) const {
    // Copies: the cache may be released while a load runs.
    Duration load_timeout = load_timeout_;
    Duration buffer_time = buffer_time_;
    Duration default_expiration = default_expiration_;
    std::function<double()> jitter = jitter_;
    IdentityCachePartition partition = resolver.cache_partition();
    std::shared_ptr<HitCopies> hits = hits_;

    std::optional<Identity> cached = co_await cell.yield_or_clear_if_expired(now);
    if (cached) {
      log_hit(*cached, buffer_time, now);
      keep_copy(*hits, partition, partitions_version, cell);
      co_return std::move(*cached);
    }

    SystemTime start = time_source->now();
    // The closure and what it refers to live in this frame, which awaits the load at once below:
    // they outlive the load's frame.
    auto load = [&]() -> base::Awaitable<std::expected<IdentityCell::Entry, BoxError>> {
      auto resolving = resolver->resolve_identity(components, config);
      auto race = async::run_with_timeout<IdentityResult>(std::move(resolving), std::move(timeout));
      std::optional<IdentityResult> r = co_await std::move(race);
      if (!r) {
        co_return std::unexpected(std::make_unique<IdentityCacheTimedOutError>(load_timeout));
      }
      if (!r->has_value()) co_return std::unexpected(std::move(r->error()));
      Identity identity = std::move(**r);
      SystemTime expiration = identity.expiration().value_or(
          now + std::chrono::duration_cast<SystemTime::duration>(default_expiration));
      double fraction = jitter();
      auto jitter_ns = static_cast<std::int64_t>(
          std::llround(static_cast<double>(buffer_time.count()) * fraction));
      SystemTime current = time_source->now();
      if (log::enabled(log::Level::Debug)) {
        log::emit(log::Level::Debug, kLazyCacheTarget,
                  "identity cache miss occurred; added new identity (took " +
                      debug_string(non_negative(current - start)) + ")",
                  {{"new_expiration", time_text(expiration)},
                   {"valid_for", debug_string(non_negative(expiration - current))},
                   {"partition", debug_string(partition)}});
      }
      co_return IdentityCell::Entry(
          std::move(identity),
          expiration + std::chrono::duration_cast<SystemTime::duration>(Duration(jitter_ns)));
    };
    // The load runs inside its DEBUG span: every record it writes, down to the resolver's
    // providers and clients, carries it.
    auto loader = [&] {
      return log::in_span(log::Level::Debug, kLazyCacheTarget, std::string(kLoadSpan), {}, load());
    };
    std::expected<Identity, BoxError> result = co_await cell.get_or_load(loader);
    if (result) keep_copy(*hits, partition, partitions_version, cell);
    log::emit(log::Level::Debug, kLazyCacheTarget, "loaded identity");
    co_return result;
  }

  std::shared_ptr<CachePartitions> partitions_;
  Duration load_timeout_;
  Duration buffer_time_;
  std::function<double()> jitter_;
  Duration default_expiration_;
  std::shared_ptr<HitCopies> hits_;
};

class NoCache final : public IdentityCache {
 public:
  void fmt_debug(DebugFormatter& f) const override { f.write("NoCache"); }
  base::Awaitable<IdentityResult> resolve_cached_identity(const SharedIdentityResolver& resolver,
                                                          const RuntimeComponents& components,
                                                          const ConfigBag& config) const override {
    return resolver->resolve_identity(components, config);
  }
};

double default_jitter() { return thread_local_uniform() * 0.5; }

}  // namespace

void IdentityCacheTimedOutError::fmt_display(std::string& out) const {
  out += "identity resolver timed out after ";
  out += debug_string(timeout_);
}

void IdentityCacheTimedOutError::fmt_debug(DebugFormatter& f) const {
  DebugTuple(f, "TimedOutError").field(timeout_).finish();
}

LazyCacheBuilder& LazyCacheBuilder::max_partitions(std::size_t n) {
  if (n == 0) invariant_failed("max_partitions must be greater than 0");
  max_partitions_ = n;
  return *this;
}

SharedIdentityCache LazyCacheBuilder::build() const {
  Duration default_expiration = default_expiration_.value_or(kDefaultExpiration);
  if (default_expiration < kDefaultExpiration) {
    invariant_failed("default_expiration must be at least 15 minutes");
  }
  return std::make_shared<LazyCache>(
      load_timeout_.value_or(kDefaultLoadTimeout), buffer_time_.value_or(kDefaultBufferTime),
      jitter_ ? jitter_ : std::function<double()>(&default_jitter), default_expiration,
      max_partitions_.value_or(kDefaultMaxPartitions));
}

std::optional<LazyCacheSettings> lazy_cache_settings(const IdentityCache& cache) {
  if (const auto* lazy = dynamic_cast<const LazyCache*>(&cache)) return lazy->settings();
  return std::nullopt;
}

std::size_t lazy_cache_partition_count(const IdentityCache& cache) {
  if (const auto* lazy = dynamic_cast<const LazyCache*>(&cache)) return lazy->partition_count();
  return 0;
}

SharedIdentityCache no_identity_cache() {
  static const SharedIdentityCache cache = std::make_shared<NoCache>();
  return cache;
}

}  // namespace forgel

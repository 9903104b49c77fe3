#pragma once

// Prefetch: warms the caching clients once after start-up with the configured secrets and tag
// filters, by role, through batch reads, within a per-role share of the cache.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "vaultra_provider/cache_manager.h"

namespace keystead::vaultra_agent {

struct PrefetchStats {
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
};

// Starts the detached prefetch task; it holds a handle of the cache manager while it runs.
void spawn_prefetch(const boost::asio::any_io_executor& executor,
                    std::shared_ptr<const CacheManager> manager, config::VaultraConfig settings);

// The per-role buffer: cache_size x cache_buffer_ratio in single precision, at least 1.
std::uint64_t buffer_limit(std::uint64_t cache_size, float ratio);

// The task body (awaitable for tests); the pause between calls is injectable.
using PrefetchPause = std::function<base::Awaitable<void>()>;
base::Awaitable<PrefetchStats> run_prefetch(std::shared_ptr<const CacheManager> manager,
                                            config::VaultraConfig settings, PrefetchPause pause);

}  // namespace keystead::vaultra_agent

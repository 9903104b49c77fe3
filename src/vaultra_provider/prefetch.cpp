/*
 * Warms the caching clients once after start-up. spawn_prefetch waits a random jitter and then
 * runs run_prefetch in two phases. The first sends listed secret ids, grouped by role, in batches
 * of up to 20. The second pages through tag-key filters, grouped by role, using next tokens. Each
 * role has one budget from buffer_limit, shared by both phases and lowered by every value
 * returned. A role whose budget reaches zero gets no more calls. The injected pause is awaited
 * between calls, and outcomes are only counted in PrefetchStats and logged, never returned as
 * errors.
 */
#include "vaultra_provider/prefetch.h"

#include <boost/asio/steady_timer.hpp>

#include <cmath>
#include <random>

#include "async/coro.h"
#include "base/debug.h"
#include "common/logging/log.h"

namespace keystead::vaultra_agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPrefetchTarget = "nimbra_vaultra_provider::prefetch";
constexpr std::size_t kChunk = 20;

using Role = std::optional<std::string>;

// An unset role means the default credentials and is logged under that label.
std::string label(const Role& r) { return r ? *r : std::string("default credentials"); }

// Groups keep the order in which each role first appears, and entries keep their order inside each
// group. Each entry does a linear search over the groups found so far.
template <class Entry, class Text>
std::vector<std::pair<Role, std::vector<std::string>>> group_by_role(const std::vector<Entry>& list,
                                                                     Text text) {
  std::vector<std::pair<Role, std::vector<std::string>>> groups;
  for (const auto& e : list) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == e.role_qrn; });
    if (it == groups.end()) {
      groups.emplace_back(e.role_qrn, std::vector<std::string>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(text(e));
  }
  return groups;
}

// The budget falls by the number of values returned and stops at zero: a budget of 5 with 7 values
// returned gives 0. Per-secret errors count as failed but leave the budget unchanged.
void count_answer(const nimbra::vaultra::BatchGetSecretValueOutput& out, std::uint64_t& budget,
                  PrefetchStats& stats) {
  const std::uint64_t got = out.secret_values ? out.secret_values->size() : 0;
  stats.success += got;
  budget = got >= budget ? 0 : budget - got;
  if (out.errors) {
    stats.failed += out.errors->size();
    for (const auto& e : *out.errors) {
      logging::debug(kPrefetchTarget, "Pre-fetch: failed to fetch {}: {}",
                     e.secret_id.value_or("unknown"), e.error_code.value_or("unknown"));
    }
  }
}

}  // namespace

// The product is computed in single precision, so very large cache sizes lose low digits. For
// example, 100 × 0.25 gives 25.
std::uint64_t buffer_limit(std::uint64_t cache_size, float ratio) {
  const float product = static_cast<float>(cache_size) * ratio;
  std::uint64_t limit;
  // Written as `!(product > 0)` so that NaN and negative ratios also give 0, which is then raised
  // to 1.
  if (!(product > 0.0f)) {
    limit = 0;
  } else if (product >= 18446744073709551615.0f) {
    limit = UINT64_MAX;
  } else {
    limit = static_cast<std::uint64_t>(product);
  }
  return limit == 0 ? 1 : limit;
}

base::Awaitable<PrefetchStats> run_prefetch(std::shared_ptr<const CacheManager> manager,
                                            config::VaultraConfig settings, PrefetchPause pause) {
  PrefetchStats stats;
  const std::uint64_t limit =
      buffer_limit(settings.cache.cache_size, settings.prefetch.cache_buffer_ratio);
  std::vector<std::pair<Role, std::uint64_t>> budgets;
  // Creates a role's budget at the full limit on its first use. The tag phase therefore gets only
  // what the listed phase left for the same role.
  auto budget_of = [&](const Role& r) -> std::uint64_t& {
    for (auto& b : budgets) {
      if (b.first == r) return b.second;
    }
    budgets.emplace_back(r, limit);
    return budgets.back().second;
  };

  // Phase 1: listed secrets, in chunks of 20.
  auto listed =
      group_by_role(settings.prefetch.secrets,
                    [](const config::SecretPrefetchConfigInput& e) { return e.secret_id; });
  for (auto& [role, ids] : listed) {
    std::uint64_t& budget = budget_of(role);
    Role role_arg = role;
    auto client = co_await manager->get_caching_client(std::move(role_arg));
    // When a role's client cannot be built, all of its listed ids count as failed and the next
    // role is tried.
    if (!client) {
      logging::error(kPrefetchTarget, "Pre-fetch: failed to get client for {}: {}", label(role),
                     client.error().body);
      stats.failed += ids.size();
      continue;
    }
    const std::uint64_t n = ids.size();
    std::uint64_t sent = 0;
    // Example with 45 ids and a budget of 30, where every id returns a value. Batch one sends 20
    // and leaves 10. Batch two would hold 20, so it sends 10, logs 15 as not fetched, and stops.
    for (std::size_t start = 0; start < ids.size(); start += kChunk) {
      if (budget == 0) {
        logging::warn(kPrefetchTarget,
                      "Pre-fetch: cache buffer limit reached for {}, {} secret(s) not fetched",
                      label(role), n - sent);
        break;
      }
      const std::size_t chunk = std::min(kChunk, ids.size() - start);
      const std::uint64_t k = std::min<std::uint64_t>(chunk, budget);
      // When the chunk is larger than the remaining budget, only the budget's worth of ids is
      // sent, and this batch is the last.
      const bool last = chunk > budget;
      if (last) {
        logging::warn(kPrefetchTarget,
                      "Pre-fetch: cache buffer limit reached for {}, {} secret(s) not fetched",
                      label(role), n - (sent + k));
      }
      std::vector<std::string> batch(ids.begin() + start, ids.begin() + start + k);
      auto out = co_await (*client)->refresh_batch(std::move(batch), std::nullopt, std::nullopt,
                                                   std::nullopt);
      // A success with a value is counted. A success without a value is a transient error, and a
      // failure is logged as an error; both count the whole batch as failed.
      if (out && *out) {
        count_answer(**out, budget, stats);
      } else if (out) {
        logging::warn(kPrefetchTarget,
                      "Pre-fetch: BatchGetSecretValue failed with a transient error, {} secret(s) "
                      "not fetched",
                      k);
        stats.failed += k;
      } else {
        logging::error(kPrefetchTarget, "Pre-fetch: BatchGetSecretValue failed: {}",
                       out.error()->to_string());
        stats.failed += k;
      }
      // `sent` counts ids that were requested, not values returned, so the not-fetched numbers
      // subtract what was sent.
      sent += k;
      if (last) break;
      // No pause follows once the budget is used up; the next pass logs the limit and stops.
      if (budget > 0) co_await pause();
    }
  }

  // Phase 2: tag filters, page by page.
  auto tagged = group_by_role(settings.prefetch.filter_tags,
                              [](const config::TagFilterInput& e) { return e.key; });
  for (auto& [role, keys] : tagged) {
    std::uint64_t& budget = budget_of(role);
    // A role whose budget the listed phase used up is skipped here without a log line.
    if (budget == 0) continue;
    Role role_arg = role;
    auto client = co_await manager->get_caching_client(std::move(role_arg));
    if (!client) {
      logging::error(kPrefetchTarget, "Pre-fetch: failed to get client for {}: {}", label(role),
                     client.error().body);
      // Client failures in this phase are logged but not added to `failed`.
      continue;
    }
    std::vector<nimbra::vaultra::Filter> filters;
    // Each tag key becomes its own filter, with the filter key "tag-key" and that single key as
    // its value.
    for (const auto& k : keys) {
      filters.push_back(nimbra::vaultra::Filter{nimbra::vaultra::FilterKey::from_text("tag-key"),
                                                std::vector<std::string>{k}});
    }
    std::optional<std::string> next;
    for (;;) {
      if (budget == 0) {
        logging::warn(kPrefetchTarget, "Pre-fetch: cache buffer limit reached for {}", label(role));
        break;
      }
      // The filters are copied because each page's call consumes them, while later pages reuse the
      // originals.
      auto page_filters = filters;
      // The page size is at most 20 and never more than the remaining budget, so it always fits in
      // int32.
      const std::int32_t max = static_cast<std::int32_t>(std::min<std::uint64_t>(budget, kChunk));
      auto token = next;
      auto out = co_await (*client)->refresh_batch(std::nullopt, std::move(page_filters),
                                                   std::move(token), max);
      // Any failure ends this role's tag paging, and nothing is added to `failed`.
      if (!out) {
        logging::error(kPrefetchTarget, "Pre-fetch: BatchGetSecretValue with filters failed: {}",
                       out.error()->to_string());
        break;
      }
      if (!*out) {
        logging::warn(kPrefetchTarget,
                      "Pre-fetch: BatchGetSecretValue with filters failed with a transient error, "
                      "stopping tag pre-fetch for {}",
                      label(role));
        break;
      }
      const auto& page = **out;
      count_answer(page, budget, stats);
      const bool no_values = !page.secret_values || page.secret_values->empty();
      const bool no_errors = !page.errors || page.errors->empty();
      // A page with neither values nor errors only logs a warning; paging goes on while a next
      // token is returned.
      if (no_values && no_errors) {
        logging::warn(kPrefetchTarget, "Pre-fetch: no secrets found for tag filters {}",
                      base::debug_list(keys));
      }
      next = page.next_token;
      if (!next) break;
      co_await pause();
    }
  }
  logging::info(kPrefetchTarget, "Pre-fetch complete: success={}, failed={}", stats.success,
                stats.failed);
  co_return stats;
}

// The task is detached, so its only results are logs. Its coroutine frame holds its own copies of
// the executor, the manager handle and the settings.
void spawn_prefetch(const asio::any_io_executor& executor,
                    std::shared_ptr<const CacheManager> manager, config::VaultraConfig settings) {
  auto task = [](asio::any_io_executor ex, std::shared_ptr<const CacheManager> m,
                 config::VaultraConfig s) -> asio::awaitable<void> {
    // The delay is drawn uniformly from [0, max_jitter_seconds). The generator is seeded once per
    // thread from random_device.
    if (s.prefetch.max_jitter_seconds > 0) {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_real_distribution<double> dist(
          0.0, static_cast<double>(s.prefetch.max_jitter_seconds));
      asio::steady_timer delay(
          ex, std::chrono::nanoseconds(static_cast<std::int64_t>(dist(rng) * 1e9)));
      co_await delay.async_wait(asio::use_awaitable);
    }
    // run_prefetch keeps the closure (its PrefetchPause parameter) in its frame and awaits each
    // pause at once: the closure outlives the pause's frame.
    PrefetchPause pause = [ex]() -> base::Awaitable<void> {
      // There is a 34 ms gap between consecutive batch calls.
      asio::steady_timer t(ex, std::chrono::milliseconds(34));
      co_await t.async_wait(asio::use_awaitable);
    };
    // The stats are dropped here because run_prefetch has already logged the totals.
    auto stats = co_await run_prefetch(std::move(m), std::move(s), std::move(pause));
    (void)stats;
  };
  asio::co_spawn(executor, task(executor, std::move(manager), std::move(settings)), asio::detached);
}

}  // namespace keystead::vaultra_agent

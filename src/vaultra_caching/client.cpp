/*
 * A caching secret client over an in-memory store, guarded by an async reader-writer lock that
 * copies of a client share through shared_. get_secret_value first reads the store under the read
 * lock, and a fresh hit returns at once. An expired entry is checked with DescribeSecret and
 * reused if still current; otherwise GetSecretValue fetches the value, and either way the result
 * is written back under the write lock. Every service call goes through guarded_call, which may
 * repeat a transiently failed call once in a failover region, with the secret id rewritten by
 * failover_secret_id. refresh_batch writes one BatchGetSecretValue page into the store.
 */
#include "vaultra_caching/client.h"

#include "async/coro.h"
#include "common/logging/log.h"

namespace nimbra::caching {

namespace {

constexpr std::string_view kLogTarget = "nimbra_vaultra_caching";
// The stage wanted by the version check when the caller asks for no stage.
constexpr std::string_view kCurrentStage = "NIMBRACURRENT";

using forgel::instances::OperationCallError;

// Joins an error's source chain with ": ", for the failover log line.
template <class E>
std::string chain_text(const OperationCallError<E>& e) {
  return base::error_chain_text(e, ": ");
}

// A secret answer is only usable with its value: one without SecretString and SecretBinary is an
// unreadable answer, failed like any other (failover, the ignore-transient fallback, the
// caller's error answer) and never cached.
bool has_secret_value(const vaultra::GetSecretValueOutput& o) {
  return o.secret_string.has_value() || o.secret_binary.has_value();
}

// Dresses a valueless answer as a response error with status 200 and an empty body. is_transient
// counts ResponseError as transient, so this failure can trigger failover and the ignore-transient
// fallback.
OperationCallError<vaultra::GetSecretValueError> missing_value_error() {
  return OperationCallError<vaultra::GetSecretValueError>::response_error(
      base::box_error("GetSecretValue answer carries no SecretString or SecretBinary"),
      forgel::Response(forgel::StatusCode::ok(), forgel::SdkBody::empty()));
}

}  // namespace

// Splits at the first four colons into at most five pieces; the fifth keeps any further colons.
// Only a qrn:<partition>:vaultra:<region>:<rest> id has its region replaced. For example,
// "qrn:p:vaultra:r1:secret:x" with failover "r2" gives "qrn:p:vaultra:r2:secret:x". Any other id,
// such as a plain name, is returned unchanged.
std::string failover_secret_id(std::string_view secret_id, std::string_view failover_region) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (pieces.size() < 4) {
    auto colon = secret_id.find(':', start);
    if (colon == std::string_view::npos) break;
    pieces.push_back(secret_id.substr(start, colon - start));
    start = colon + 1;
  }
  pieces.push_back(secret_id.substr(start));
  if (pieces.size() == 5 && pieces[0] == "qrn" && pieces[2] == "vaultra") {
    std::string out = "qrn:";
    out.append(pieces[1]).append(":vaultra:").append(failover_region).append(":");
    out.append(pieces[4]);
    return out;
  }
  return std::string(secret_id);
}

// The lock guards every access to store: readers share it, and writes hold it alone.
struct VaultraCachingClient::Shared {
  async::AsyncRwLock lock;
  std::unique_ptr<SecretStore> store;
};

VaultraCachingClient::VaultraCachingClient(vaultra::Client client, std::uint64_t max_size,
                                           std::chrono::nanoseconds ttl,
                                           bool ignore_transient_errors, MonotonicNow now)
    : client_(std::move(client)),
      shared_(std::make_shared<Shared>()),
      ignore_transient_errors_(ignore_transient_errors) {
  // The store is built once per client with the size limit, time-to-live and clock; copies of the
  // client share it.
  shared_->store = std::make_unique<MemoryStore>(max_size, ttl, std::move(now));
}

// This body has no failing path: it returns a client whatever the arguments.
std::expected<VaultraCachingClient, CacheError> VaultraCachingClient::create(
    vaultra::Client client, std::uint64_t max_size, std::chrono::nanoseconds ttl,
    bool ignore_transient_errors) {
  return VaultraCachingClient(std::move(client), max_size, ttl, ignore_transient_errors);
}

std::optional<std::string> VaultraCachingClient::region() const {
  auto r = client_.config().region();
  if (!r) return std::nullopt;
  return r->as_str();
}

std::size_t VaultraCachingClient::cached_entries() const {
  // Does not wait: while a writer holds the lock this reports 0. The cast relies on the
  // constructor having put a MemoryStore in store.
  auto g = shared_->lock.try_read();
  if (!g) return 0;
  return static_cast<const MemoryStore&>(*shared_->store).size();
}

std::optional<CachedHandle> VaultraCachingClient::cached_fresh(
    std::string_view secret_id, std::optional<std::string_view> version_id,
    std::optional<std::string_view> version_stage) const {
  auto guard = shared_->lock.try_read();
  if (!guard) return std::nullopt;
  // The lock is released before returning; the handle is a shared pointer, so the value outlives
  // later store writes.
  auto hit = shared_->store->find_fresh(secret_id, version_id, version_stage);
  guard.unlock();
  return hit;
}

namespace {

// Per-request settings for guarded_call. primary_region only feeds the log line; failover_region
// is absent when no failover applies.
struct CallContext {
  const vaultra::Client* client;
  std::optional<std::string> primary_region;
  std::optional<std::string> failover_region;
  std::optional<std::chrono::nanoseconds> failover_timeout;
};

// The operation timeout is set only when both a failover region and a failover timeout exist. A
// slow primary then ends as a timeout, which is transient and so moves on to the failover call.
kit::ConfigBuilder primary_call_override(const CallContext& c) {
  kit::ConfigBuilder b(vaultra::service_info());
  if (c.failover_region && c.failover_timeout) {
    forgel::TimeoutConfig t;
    t.operation_timeout = forgel::TimeoutSetting::set(*c.failover_timeout);
    b.set_timeout_config(t);
  }
  return b;
}

// The failover call runs in the failover region with its own retry partition named after it, e.g.
// "vaultra-r2".
kit::ConfigBuilder failover_call_override(const std::string& region) {
  kit::ConfigBuilder b(vaultra::service_info());
  b.set_region(types::Region(region));
  b.set_retry_partition("vaultra-" + region);
  return b;
}

void log_failover_attempt(std::string_view operation, std::string_view secret_id,
                          const std::optional<std::string>& primary_region,
                          const std::string& primary_error, std::string_view failover_region,
                          const std::string& outcome) {
  keystead::logging::warn(kLogTarget,
                          "failover=true operation={} secret_id={} primary_region={} "
                          "primary_error=\"{}\" failover_region={} result={}",
                          operation, secret_id, primary_region.value_or("unknown"), primary_error,
                          failover_region, outcome);
}

std::string outcome_text(const vaultra::DescribeSecretOutput&) { return "ok"; }
std::string outcome_text(const vaultra::GetSecretValueOutput& o) {
  return "ok version_id=" + o.version_id.value_or("none");
}

// One service call with the failover rule: the primary call (bounded by the failover timeout
// when a failover region applies), then, on a transient failure, one call in the failover
// region. The primary failure wins when both fail.
template <class Out, class Err, class Send>
base::Awaitable<std::expected<Out, OperationCallError<Err>>> guarded_call(
    CallContext ctx, std::string_view operation, std::string secret_id, Send send) {
  auto primary_override = primary_call_override(ctx);
  std::string primary_id = secret_id;
  auto primary = co_await send(std::move(primary_id), std::move(primary_override));
  // The primary result is returned as is on success, when no failover region applies, or on a
  // non-transient failure such as a construction failure or a non-5xx service error other than
  // ThrottlingException.
  if (primary || !ctx.failover_region || !is_transient(primary.error())) co_return primary;
  std::string failover_id = failover_secret_id(secret_id, *ctx.failover_region);
  auto fo_override = failover_call_override(*ctx.failover_region);
  auto second = co_await send(std::move(failover_id), std::move(fo_override));
  // Logged after the second call whatever its outcome, with the primary's error text and either
  // "ok ..." or the failover error.
  const std::string primary_text = chain_text(primary.error());
  std::string outcome =
      second ? outcome_text(*second) : "error \"" + chain_text(second.error()) + "\"";
  log_failover_attempt(operation, secret_id, ctx.primary_region, primary_text, *ctx.failover_region,
                       outcome);
  if (second) co_return second;
  co_return primary;
}

}  // namespace

base::Awaitable<std::expected<CachedHandle, base::BoxError>> VaultraCachingClient::get_secret_value(
    std::string secret_id, std::optional<std::string> version_id,
    std::optional<std::string> version_stage, bool refresh_now,
    std::optional<std::string> failover_region) const {
  using Result = std::expected<CachedHandle, base::BoxError>;
  // A failover region equal to the client's own region is dropped, since a second call there would
  // only repeat the primary.
  CallContext ctx{&client_, region(), std::move(failover_region), failover_timeout_};
  if (ctx.failover_region && ctx.primary_region && *ctx.failover_region == *ctx.primary_region) {
    ctx.failover_region.reset();
  }

  std::unique_ptr<GetSecretValueOutputDef> cached;
  // With refresh_now the store is not read at all, so no expired entry is at hand for the version
  // check or the fallback.
  if (!refresh_now) {
    auto guard = shared_->lock.try_read();
    // Tries the read lock without waiting first, and awaits it only when a writer holds it.
    if (!guard) guard = co_await shared_->lock.read();
    std::optional<std::string_view> vid, vst;
    if (version_id) vid = *version_id;
    if (version_stage) vst = *version_stage;
    auto hit = shared_->store->get_secret_value(secret_id, vid, vst);
    guard.unlock();
    if (hit) co_return Result(std::move(*hit));
    CacheError& e = hit.error();
    // An expired entry is taken out of the error and kept for the version check and the fallback.
    // Not-found falls through to a fetch; any other cache error ends the call.
    if (e.kind() == CacheError::Kind::CacheExpired) {
      cached = e.take_expired();
    } else if (e.kind() != CacheError::Kind::ResourceNotFound) {
      co_return std::unexpected(std::make_unique<CacheError>(std::move(e)));
    }
  }

  // The closure lives in this frame, which awaits each write at once: it outlives the write's
  // frame.
  auto write_back = [this](std::string id, std::optional<std::string> vid,
                           std::optional<std::string> vst,
                           CachedHandle value) -> base::Awaitable<std::optional<CacheError>> {
    auto guard = co_await shared_->lock.write();
    auto w = shared_->store->write_cached(Key{std::move(id), std::move(vid), std::move(vst)},
                                          std::move(value));
    if (!w) co_return std::move(w.error());
    co_return std::nullopt;
  };

  // A copy of the client is captured by value in the closures below.
  const vaultra::Client client = client_;
  if (cached) {
    // Version check: is the cached version still the one asked for?
    // guarded_call takes the closure by value into its frame and awaits each call at once: the
    // closure outlives the call's frame.
    auto describe = [client](std::string id, kit::ConfigBuilder over)
        -> base::Awaitable<std::expected<vaultra::DescribeSecretOutput,
                                         OperationCallError<vaultra::DescribeSecretError>>> {
      auto b = client.describe_secret();
      b.secret_id(std::move(id));
      b.set_config_override(std::move(over));
      co_return co_await b.send();
    };
    auto d = co_await guarded_call<vaultra::DescribeSecretOutput, vaultra::DescribeSecretError>(
        ctx, "DescribeSecret", secret_id, describe);
    bool current = false;
    if (!d) {
      // A DescribeSecret failure ends the call unless ignore_transient_errors is set and the
      // failure is transient; then the cached version is taken as current.
      if (!(ignore_transient_errors_ && is_transient(d.error()))) {
        co_return std::unexpected(
            std::make_unique<OperationCallError<vaultra::DescribeSecretError>>(
                std::move(d.error())));
      }
      current = true;
    } else if (d->version_ids_to_stages) {
      const auto& map = *d->version_ids_to_stages;
      // With only a version id asked, that version merely has to exist. Otherwise the wanted id is
      // the asked or cached one, and the wanted stage the asked one or kCurrentStage. Example with
      // nothing asked and cached version v1: map {v1:[NIMBRACURRENT]} reuses it, while
      // {v1:[other], v2:[NIMBRACURRENT]} fetches again.
      if (version_id && !version_stage) {
        current = map.contains(*version_id);
      } else {
        const std::optional<std::string>& want_id = version_id ? version_id : cached->version_id;
        const std::string_view want_stage =
            version_stage ? std::string_view(*version_stage) : kCurrentStage;
        // A cached record without a version id is treated as not current.
        if (want_id) {
          auto it = map.find(*want_id);
          if (it != map.end()) {
            for (const auto& s : it->second) {
              if (s == want_stage) current = true;
            }
          }
        }
      }
    }
    if (current) {
      // Still current: the cached value is rewritten under the same key and returned without a
      // GetSecretValue call.
      auto value = std::make_shared<const CachedSecret>(std::move(*cached));
      auto err = co_await write_back(secret_id, version_id, version_stage, value);
      if (err) co_return std::unexpected(std::make_unique<CacheError>(std::move(*err)));
      co_return Result(std::move(value));
    }
  }

  // Copies for the closure, because version_id and version_stage are moved into the final
  // write-back.
  std::optional<std::string> vid = version_id, vst = version_stage;
  // guarded_call takes the closure by value into its frame and awaits each call at once: the
  // closure outlives the call's frame.
  auto get = [client, vid, vst](std::string id, kit::ConfigBuilder over)
      -> base::Awaitable<std::expected<vaultra::GetSecretValueOutput,
                                       OperationCallError<vaultra::GetSecretValueError>>> {
    auto b = client.get_secret_value();
    const std::string id_for_log = id;
    b.secret_id(std::move(id));
    if (vid) b.version_id(*vid);
    if (vst) b.version_stage(*vst);
    b.set_config_override(std::move(over));
    auto out = co_await b.send();
    // The check sits inside the closure so guarded_call sees a valueless answer as a transient
    // failure and can fail over.
    if (out && !has_secret_value(*out)) {
      keystead::logging::warn(kLogTarget,
                              "GetSecretValue for {} answered without a secret value; treated "
                              "as a failed call",
                              id_for_log);
      co_return std::unexpected(missing_value_error());
    }
    co_return out;
  };
  auto fetched = co_await guarded_call<vaultra::GetSecretValueOutput, vaultra::GetSecretValueError>(
      ctx, "GetSecretValue", secret_id, get);
  CachedHandle value;
  if (fetched) {
    value = std::make_shared<const CachedSecret>(GetSecretValueOutputDef::from_output(*fetched));
  } else if (ignore_transient_errors_ && cached && is_transient(fetched.error())) {
    value = std::make_shared<const CachedSecret>(std::move(*cached));
  } else {
    co_return std::unexpected(std::make_unique<OperationCallError<vaultra::GetSecretValueError>>(
        std::move(fetched.error())));
  }
  // Every successful path ends here. A store write failure becomes the call's error even though a
  // value was fetched.
  auto err = co_await write_back(std::move(secret_id), std::move(version_id),
                                 std::move(version_stage), value);
  if (err) co_return std::unexpected(std::make_unique<CacheError>(std::move(*err)));
  co_return Result(std::move(value));
}

base::Awaitable<std::expected<std::optional<vaultra::BatchGetSecretValueOutput>, base::BoxError>>
VaultraCachingClient::refresh_batch(std::optional<std::vector<std::string>> secret_ids,
                                    std::optional<std::vector<vaultra::Filter>> filters,
                                    std::optional<std::string> next_token,
                                    std::optional<std::int32_t> max_results) const {
  using Result = std::expected<std::optional<vaultra::BatchGetSecretValueOutput>, base::BoxError>;
  auto b = client_.batch_get_secret_value();
  b.set_secret_id_list(std::move(secret_ids));
  b.set_filters(std::move(filters));
  b.set_max_results(max_results);
  b.set_next_token(std::move(next_token));
  auto out = co_await b.send();
  if (!out) {
    // A transient failure under ignore_transient_errors gives success with no output and leaves
    // the store untouched.
    if (ignore_transient_errors_ && is_transient(out.error())) co_return Result(std::nullopt);
    co_return std::unexpected(
        std::make_unique<OperationCallError<vaultra::BatchGetSecretValueError>>(
            std::move(out.error())));
  }
  // Entries are collected before the write lock is taken, so the lock is held only for the store
  // writes. Each is keyed by name alone, with no version id or stage.
  std::vector<std::pair<Key, CachedHandle>> writes;
  if (out->secret_values) {
    for (const auto& e : *out->secret_values) {
      // Entries without a name cannot be keyed, and those without a value are not usable.
      if (!e.name || (!e.secret_string && !e.secret_binary)) continue;
      writes.emplace_back(
          Key{*e.name, std::nullopt, std::nullopt},
          std::make_shared<const CachedSecret>(GetSecretValueOutputDef::from_entry(e)));
    }
  }
  auto guard = co_await shared_->lock.write();
  for (auto& [k, v] : writes) {
    auto w = shared_->store->write_cached(std::move(k), std::move(v));
    // The first failed write ends the call; entries written before it stay in the store.
    if (!w) co_return std::unexpected(std::make_unique<CacheError>(std::move(w.error())));
  }
  guard.unlock();
  co_return Result(std::move(*out));
}

}  // namespace nimbra::caching

#pragma once

// The in-memory secret store: a size-bounded map kept in write order, each entry stamped with the
// monotonic time of its last write. Lookups hand out a shared, immutable handle to the cached
// record, so a hit copies nothing but the answer it sends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vaultra_caching/record.h"

namespace nimbra::caching {

// One cached value. Its JSON answer is rendered for each hit straight into the text that is sent
// (one allocation of the right size), rather than kept beside the record: a second copy of
// every secret would nearly double the cache's memory.
struct CachedSecret {
  GetSecretValueOutputDef value;
  explicit CachedSecret(GetSecretValueOutputDef v) : value(std::move(v)) {}
  std::string json() const { return to_json(value); }
  void json_into(std::string& out) const { to_json_into(out, value); }
};
using CachedHandle = std::shared_ptr<const CachedSecret>;

struct Key {
  std::string secret_id;
  std::optional<std::string> version_id;
  std::optional<std::string> version_stage;
  friend bool operator==(const Key&, const Key&) = default;
};

// The monotonic clock the store stamps entries with; tests step it by hand.
using MonotonicNow = std::function<std::chrono::nanoseconds()>;
MonotonicNow steady_now();

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual void fmt_debug(base::DebugFormatter& f) const = 0;
  // The cached value, or ResourceNotFound, or CacheExpired carrying a copy of the stale record.
  virtual std::expected<CachedHandle, CacheError> get_secret_value(
      std::string_view secret_id, std::optional<std::string_view> version_id,
      std::optional<std::string_view> version_stage) const = 0;
  // The cached value while fresh; nothing on a miss or an expired entry (nothing copied).
  virtual std::optional<CachedHandle> find_fresh(
      std::string_view secret_id, std::optional<std::string_view> version_id,
      std::optional<std::string_view> version_stage) const {
    auto hit = get_secret_value(secret_id, version_id, version_stage);
    if (!hit) return std::nullopt;
    return std::move(*hit);
  }
  virtual std::expected<void, CacheError> write_secret_value(
      std::string secret_id, std::optional<std::string> version_id,
      std::optional<std::string> version_stage, GetSecretValueOutputDef data) = 0;
  // Writes an already prepared value (no second JSON rendering).
  virtual std::expected<void, CacheError> write_cached(Key key, CachedHandle value) = 0;
};

class MemoryStore final : public SecretStore {
 public:
  MemoryStore(std::uint64_t max_size, std::chrono::nanoseconds ttl,
              MonotonicNow now = steady_now());

  void fmt_debug(base::DebugFormatter& f) const override;
  std::expected<CachedHandle, CacheError> get_secret_value(
      std::string_view secret_id, std::optional<std::string_view> version_id,
      std::optional<std::string_view> version_stage) const override;
  std::optional<CachedHandle> find_fresh(
      std::string_view secret_id, std::optional<std::string_view> version_id,
      std::optional<std::string_view> version_stage) const override;
  std::expected<void, CacheError> write_secret_value(std::string secret_id,
                                                     std::optional<std::string> version_id,
                                                     std::optional<std::string> version_stage,
                                                     GetSecretValueOutputDef data) override;
  std::expected<void, CacheError> write_cached(Key key, CachedHandle value) override;

  std::size_t size() const { return index_.size(); }
  // The index's hash of a key, under this store's own random hash key (tests).
  std::size_t index_hash(std::string_view secret_id, std::optional<std::string_view> version_id,
                         std::optional<std::string_view> version_stage) const;
  // Keys oldest to newest (tests).
  std::vector<Key> keys_in_order() const;

 private:
  struct KeyView {
    std::string_view secret_id;
    std::optional<std::string_view> version_id;
    std::optional<std::string_view> version_stage;
    friend bool operator==(const KeyView&, const KeyView&) = default;
  };
  struct KeyHash {
    std::uint64_t k0;
    std::uint64_t k1;
    std::size_t operator()(const KeyView& k) const noexcept;
  };
  struct Entry {
    Key key;
    CachedHandle value;
    std::chrono::nanoseconds last_updated_at;
  };
  using Order = std::list<Entry>;

  static KeyView view_of(const Key& k);
  bool is_fresh(const Entry& e) const;

  Order order_;  // oldest first
  std::unordered_map<KeyView, Order::iterator, KeyHash> index_;
  std::uint64_t max_size_;
  std::chrono::nanoseconds ttl_;
  MonotonicNow now_;
};

}  // namespace nimbra::caching

/*
 * Keeps secret records in memory under a (secret id, version id, version stage) key. A list holds
 * the entries, oldest write first, and a hash map finds them through views into each list node's
 * own key. Each write stamps its entry from the injected monotonic clock and moves it to the
 * newest end, evicting the oldest entry once the size limit is passed. Lookups never reorder
 * entries, so eviction follows writes, not reads.
 */
#include "vaultra_caching/store.h"

#include "base/siphash.h"

#include <cstring>
#include <random>

namespace nimbra::caching {

MonotonicNow steady_now() {
  return [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

namespace {

// Two random-device draws, one shifted up 32 bits, make one 64-bit hash key, so each store hashes
// under its own random keys.
std::uint64_t fresh_key() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// An optional key field in the record's own optional form: Some("...") or None.
void debug_key_field(base::DebugFormatter& f, const std::optional<std::string>& v) {
  if (!v) {
    f.write("None");
    return;
  }
  f.write("Some(");
  f.write_quoted(*v);
  f.write(")");
}

}  // namespace

std::size_t MemoryStore::KeyHash::operator()(const KeyView& k) const noexcept {
  // Each field under the keyed hash, then the three results and which fields are present
  // (an absent field differs from an empty one) under it once more.
  char packed[25] = {};
  const std::uint64_t parts[3] = {
      base::siphash13(k0, k1, k.secret_id),
      k.version_id ? base::siphash13(k0, k1, *k.version_id) : 0,
      k.version_stage ? base::siphash13(k0, k1, *k.version_stage) : 0,
  };
  std::memcpy(packed, parts, sizeof parts);
  // Example: no version id gives a second part of 0 and bit 0 clear, while an empty version id
  // gives the hash of empty text and bit 0 set, so the two keys differ even if that hash were 0.
  packed[24] = static_cast<char>((k.version_id ? 1 : 0) | (k.version_stage ? 2 : 0));
  return static_cast<std::size_t>(base::siphash13(k0, k1, std::string_view(packed, sizeof packed)));
}

// Uses the map's own hash object, so the result matches the index exactly.
std::size_t MemoryStore::index_hash(std::string_view secret_id,
                                    std::optional<std::string_view> version_id,
                                    std::optional<std::string_view> version_stage) const {
  return index_.hash_function()(KeyView{secret_id, version_id, version_stage});
}

MemoryStore::MemoryStore(std::uint64_t max_size, std::chrono::nanoseconds ttl, MonotonicNow now)
    : index_(16, KeyHash{fresh_key(), fresh_key()}),
      max_size_(max_size),
      ttl_(ttl),
      now_(std::move(now)) {}

// The views point into `k`'s strings and last only while that Key stays in place; index keys view
// Keys inside list nodes, which never move.
MemoryStore::KeyView MemoryStore::view_of(const Key& k) {
  KeyView v{k.secret_id, std::nullopt, std::nullopt};
  if (k.version_id) v.version_id = std::string_view(*k.version_id);
  if (k.version_stage) v.version_stage = std::string_view(*k.version_stage);
  return v;
}

std::expected<CachedHandle, CacheError> MemoryStore::get_secret_value(
    std::string_view secret_id, std::optional<std::string_view> version_id,
    std::optional<std::string_view> version_stage) const {
  auto it = index_.find(KeyView{secret_id, version_id, version_stage});
  if (it == index_.end()) return std::unexpected(CacheError::resource_not_found());
  const Entry& e = *it->second;
  // Copies the stale record, so the error owns it apart from this entry.
  if (!is_fresh(e)) return std::unexpected(CacheError::cache_expired(e.value->value));
  return e.value;
}

std::optional<CachedHandle> MemoryStore::find_fresh(
    std::string_view secret_id, std::optional<std::string_view> version_id,
    std::optional<std::string_view> version_stage) const {
  auto it = index_.find(KeyView{secret_id, version_id, version_stage});
  if (it == index_.end() || !is_fresh(*it->second)) return std::nullopt;
  return it->second->value;
}

bool MemoryStore::is_fresh(const Entry& e) const {
  auto elapsed = now_() - e.last_updated_at;
  // A stamp later than now counts as zero age. Example: with a ttl of 300 s and a write at 100 s,
  // the entry is fresh through 400 s inclusive and expired one nanosecond later.
  if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
  return elapsed <= ttl_;
}

std::expected<void, CacheError> MemoryStore::write_secret_value(
    std::string secret_id, std::optional<std::string> version_id,
    std::optional<std::string> version_stage, GetSecretValueOutputDef data) {
  auto value = std::make_shared<const CachedSecret>(std::move(data));
  return write_cached(Key{std::move(secret_id), std::move(version_id), std::move(version_stage)},
                      std::move(value));
}

std::expected<void, CacheError> MemoryStore::write_cached(Key key, CachedHandle value) {
  const auto stamp = now_();
  auto it = index_.find(view_of(key));
  if (it != index_.end()) {
    // Replace in place and move to the newest place; the node (and the view into its key)
    // stays valid.
    it->second->value = std::move(value);
    it->second->last_updated_at = stamp;
    order_.splice(order_.end(), order_, it->second);
    return {};
  }
  order_.push_back(Entry{std::move(key), std::move(value), stamp});
  auto node = std::prev(order_.end());
  index_.emplace(view_of(node->key), node);
  // The index entry goes before the list node, since its key views point into that node's strings.
  // With a max size of 0, the entry just added is dropped at once.
  if (index_.size() > max_size_) {
    auto oldest = order_.begin();
    index_.erase(view_of(oldest->key));
    order_.erase(oldest);
  }
  return {};
}

std::vector<Key> MemoryStore::keys_in_order() const {
  std::vector<Key> out;
  for (const auto& e : order_) out.push_back(e.key);
  return out;
}

void MemoryStore::fmt_debug(base::DebugFormatter& f) const {
  f.write("MemoryStore { gsv_cache: Cache { entries: {");
  bool first = true;
  for (const auto& e : order_) {
    if (!first) f.write(", ");
    first = false;
    f.write("Key { secret_id: ");
    f.write_quoted(e.key.secret_id);
    f.write(", version_id: ");
    debug_key_field(f, e.key.version_id);
    f.write(", version_stage: ");
    debug_key_field(f, e.key.version_stage);
    f.write(" }: GSVValue { value: ");
    debug_fmt(f, e.value->value);
    f.write(", last_updated_at: ");
    f.write_duration(e.last_updated_at);
    f.write(" }");
  }
  f.write("}, max_size: ");
  f.write_uint(max_size_);
  f.write(" }, ttl: ");
  f.write_duration(ttl_);
  f.write(" }");
}

}  // namespace nimbra::caching

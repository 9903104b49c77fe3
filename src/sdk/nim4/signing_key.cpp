#include "sdk/nim4/signing_key.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "crypto/api/symmetric.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/digest/sha.h"
#include "sdk/forgel-types/type_erased.h"

namespace nimbra::nim4 {

namespace {

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(forgel::SystemTime time) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss<seconds> hms{secs - days};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count())};
}

void put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void put_date(std::string& out, const Civil& c) {
  long long y = c.year;
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string digits = std::to_string(y);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
  put2(out, c.month);
  put2(out, c.day);
}

std::atomic<std::uint64_t> g_derivations{0};

// HMAC-SHA256 through the crypto interface; it cannot fail for a 32-byte output, and if it did
// the output would be zeroed, so the failure ends the process rather than sign with it.
void hmac_sha256(const void* key, std::size_t key_len, const void* data, std::size_t len,
                 std::uint8_t out[32]) {
  if (!crypto::api::hmac_sign_into(
          crypto::api::DigestAlg::kSha256,
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(key), key_len),
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), len),
          std::span<std::uint8_t>(out, 32)))
    forgel::invariant_failed("HMAC-SHA256 failed");
}

// A small process-wide cache of derived keys. An entry is found by a digest of the secret (the
// secret itself is never kept), the scope date, the region and the name. Evicted and replaced
// keys are wiped.
class KeyCache {
 public:
  static constexpr std::size_t kEntries = 16;

  ~KeyCache() {
    for (Entry& e : entries_) e.wipe();
  }

  std::optional<SigningKey> find(const std::uint8_t fp[32], std::string_view date,
                                 std::string_view region, std::string_view name) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
      if (e.used && e.date == date && e.region == region && e.name == name &&
          crypto::mem_ct_compare(e.fingerprint, fp, 32) == 0) {
        return e.key;
      }
    }
    return std::nullopt;
  }

  void store(const std::uint8_t fp[32], std::string_view date, std::string_view region,
             std::string_view name, const SigningKey& key) {
    std::lock_guard lock(mutex_);
    // A new date makes every entry of an older date useless: wipe those first.
    for (Entry& e : entries_) {
      if (e.used && e.date != date) e.wipe();
    }
    Entry* slot = nullptr;
    for (Entry& e : entries_) {
      if (!e.used) {
        slot = &e;
        break;
      }
    }
    if (slot == nullptr) {
      slot = &entries_[next_];
      next_ = (next_ + 1) % kEntries;
      slot->wipe();
    }
    std::memcpy(slot->fingerprint, fp, 32);
    slot->date.assign(date);
    slot->region.assign(region);
    slot->name.assign(name);
    slot->key = key;
    slot->used = true;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) e.wipe();
  }

 private:
  struct Entry {
    bool used = false;
    std::uint8_t fingerprint[32] = {};
    std::string date, region, name;
    SigningKey key{};
    void wipe() {
      crypto::cleanse(key.data(), key.size());
      crypto::cleanse(fingerprint, sizeof fingerprint);
      date.clear();
      region.clear();
      name.clear();
      used = false;
    }
  };
  std::mutex mutex_;
  Entry entries_[kEntries];
  std::size_t next_ = 0;
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

}  // namespace

std::string format_scope_date(forgel::SystemTime time) {
  std::string out;
  out.reserve(8);
  put_date(out, to_civil(time));
  return out;
}

std::string format_signing_time(forgel::SystemTime time) {
  const Civil c = to_civil(time);
  std::string out;
  out.reserve(16);
  put_date(out, c);
  out += 'T';
  put2(out, c.hour);
  put2(out, c.minute);
  put2(out, c.second);
  out += 'Z';
  return out;
}

SigningKey signing_key(std::string_view secret_access_key, forgel::SystemTime time,
                       std::string_view region, std::string_view name) {
  g_derivations.fetch_add(1, std::memory_order_relaxed);
  std::string key0;
  key0.reserve(7 + secret_access_key.size());
  key0 += "NIMBRA4";
  key0 += secret_access_key;
  const std::string date = format_scope_date(time);
  std::uint8_t k1[32], k2[32], k3[32];
  SigningKey out{};
  hmac_sha256(key0.data(), key0.size(), date.data(), date.size(), k1);
  crypto::cleanse(key0.data(), key0.capacity());
  hmac_sha256(k1, 32, region.data(), region.size(), k2);
  hmac_sha256(k2, 32, name.data(), name.size(), k3);
  static constexpr char kTerminator[] = "nimbra4_request";
  hmac_sha256(k3, 32, kTerminator, sizeof kTerminator - 1, out.data());
  crypto::cleanse(k1, 32);
  crypto::cleanse(k2, 32);
  crypto::cleanse(k3, 32);
  return out;
}

SigningKey cached_signing_key(std::string_view secret_access_key, forgel::SystemTime time,
                              std::string_view region, std::string_view name) {
  std::uint8_t fp[32];
  crypto::sha256_oneshot(secret_access_key.data(), secret_access_key.size(), fp);
  const std::string date = format_scope_date(time);
  KeyCache& cache = key_cache();
  if (auto hit = cache.find(fp, date, region, name)) {
    crypto::cleanse(fp, sizeof fp);
    return *hit;
  }
  SigningKey key = signing_key(secret_access_key, time, region, name);
  cache.store(fp, date, region, name, key);
  crypto::cleanse(fp, sizeof fp);
  return key;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string hmac_signature_hex(std::span<const std::uint8_t> key, std::string_view data) {
  std::uint8_t mac[32];
  hmac_sha256(key.data(), key.size(), data.data(), data.size(), mac);
  return hex_lower(mac);
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::uint8_t digest[32];
  crypto::sha256_oneshot(data.data(), data.size(), digest);
  return hex_lower(digest);
}

namespace internal {
std::uint64_t key_derivations_for_test() { return g_derivations.load(); }
void clear_signing_key_cache_for_test() { key_cache().clear(); }
}  // namespace internal

}  // namespace nimbra::nim4

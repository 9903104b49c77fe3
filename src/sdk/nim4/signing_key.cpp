/*
 * Formats signing times as UTC date and timestamp text, derives the signing key through a
 * four-step HMAC-SHA256 chain, and renders MACs and hashes as lowercase hex. to_civil splits a
 * time point into calendar and clock fields, which put_date and put2 print. format_scope_date and
 * format_signing_time share that split, so the scope date matches the date part of the timestamp.
 * signing_key counts each derivation in a process-wide relaxed atomic that tests read through
 * key_derivations_for_test.
 */
#include "sdk/nim4/signing_key.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "crypto/api/symmetric.h"
#include "sdk/forgel-types/type_erased.h"

namespace nimbra::nim4 {

namespace {

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(forgel::SystemTime time) {
  using namespace std::chrono;
  // floor rather than truncation, so a time before the epoch rounds down to the previous second
  // and day.
  const auto secs = floor<seconds>(time);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  // secs - days always lies in [0, 86400) seconds, so the hours stay in 0..23.
  const hh_mm_ss<seconds> hms{secs - days};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count())};
}

// Writes exactly two digits and assumes v < 100. Example: 7 becomes "07".
void put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Example: year 987 prints as "0987", year -5 as "-0005", followed by two-digit month and day.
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
  // The key and data spans are built from raw pointers, so the callers pass lengths that match
  // their buffers.
  if (!crypto::api::hmac_sign_into(
          crypto::api::DigestAlg::kSha256,
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(key), key_len),
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), len),
          std::span<std::uint8_t>(out, 32)))
    forgel::invariant_failed("HMAC-SHA256 failed");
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
  static constexpr std::string_view kPrefix = "NIMBRA4";
  // key0 holds "NIMBRA4" followed by the secret in a buffer that wipes itself.
  crypto::SecureBuffer key0(kPrefix.size() + secret_access_key.size());
  std::memcpy(key0.data(), kPrefix.data(), kPrefix.size());
  // The copy is skipped for an empty secret, whose data pointer may be null.
  if (!secret_access_key.empty()) {
    std::memcpy(key0.data() + kPrefix.size(), secret_access_key.data(), secret_access_key.size());
  }
  const std::string date = format_scope_date(time);
  // Two working keys taken in turn, and the result: each wipes itself.
  crypto::SecureBuffer a(32), b(32);
  SigningKey out(32);
  // The chain alternates between a and b so that no step reads from the buffer it writes. Only the
  // last step writes into out.
  hmac_sha256(key0.data(), key0.size(), date.data(), date.size(), a.data());
  hmac_sha256(a.data(), 32, region.data(), region.size(), b.data());
  hmac_sha256(b.data(), 32, name.data(), name.size(), a.data());
  static constexpr char kTerminator[] = "nimbra4_request";
  // sizeof includes the array's terminating NUL, hence the -1.
  hmac_sha256(a.data(), 32, kTerminator, sizeof kTerminator - 1, out.data());
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first. Example: byte 0x3f becomes "3f", so the output is always twice the input
    // length.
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
  return hex_lower(crypto::api::sha256(data));
}

namespace internal {
// A plain load (sequentially consistent), reading the count summed over all threads.
std::uint64_t key_derivations_for_test() { return g_derivations.load(); }
}  // namespace internal

}  // namespace nimbra::nim4

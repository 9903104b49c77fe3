/*
 * Derives the ECDSA variant's P-256 private key from the credentials and signs with it.
 * nim4a_signing_key runs HMAC-SHA256, keyed with a prefixed secret, over a message that carries a
 * counter. It keeps the first output not above n-2, and nim4a_key_from_candidate adds one so the
 * key lands in 1..n-1. nim4a_signature hashes the text with SHA-256 and has the P-256 backend sign
 * it with RFC 6979 nonces. It then encodes r and s as a DER sequence in lowercase hex. Small
 * helpers compare and subtract fixed 32-byte big-endian numbers.
 */
#include "sdk/nim4/nim4a.h"

#include <cstring>

#include "crypto/api/symmetric.h"
#include "sdk/forgel-types/type_erased.h"
#include "sdk/nim4/internal/p256.h"
#include "sdk/nim4/signing_key.h"

namespace nimbra::nim4 {

namespace {

using U256 = std::array<std::uint8_t, 32>;

constexpr std::string_view kEcdsaLabel = "NIMBRA4-ECDSA-P256-SHA256";

// The group order n of P-256, big-endian.
constexpr U256 kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                         0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// a - b (a >= b); returns the borrow.
unsigned sub_u256(U256& out, const U256& a, const U256& b) {
  // Walks from the last byte, the least significant in big-endian order, and carries a borrow of 0
  // or 1 into the next byte up.
  unsigned borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int v = static_cast<int>(a[i]) - static_cast<int>(b[i]) - static_cast<int>(borrow);
    out[i] = static_cast<std::uint8_t>(v & 0xFF);
    borrow = v < 0 ? 1 : 0;
  }
  return borrow;
}

// The acceptance bound n - 2, computed once.
const U256& order_minus_two() {
  // Initialised once on the first call. The subtraction cannot borrow because n is larger than 2.
  static const U256 bound = [] {
    U256 two{};
    two[31] = 2;
    U256 out{};
    sub_u256(out, kOrder, two);
    return out;
  }();
  return bound;
}

int cmp_u256(std::span<const std::uint8_t, 32> a, const U256& b) {
  // memcmp over two equal-length big-endian numbers orders them numerically, so its sign is the
  // comparison.
  return std::memcmp(a.data(), b.data(), 32);
}

}  // namespace

namespace internal {

std::string nim4a_kdf_message(std::string_view access_key_id, std::uint8_t counter) {
  std::string m;
  m.reserve(4 + kEcdsaLabel.size() + 1 + access_key_id.size() + 1 + 4);
  // Layout: a fixed 4-byte prefix, the label, a zero byte, the access key id, one counter byte,
  // and a fixed 4-byte suffix. The counter therefore sits 5 bytes from the end, which
  // nim4a_signing_key relies on when it rewrites it.
  m.append("\x00\x00\x00\x01", 4);
  m += kEcdsaLabel;
  m += '\0';
  m += access_key_id;
  m += static_cast<char>(counter);
  m.append("\x00\x00\x01\x00", 4);
  return m;
}

std::optional<Nim4aKey> nim4a_key_from_candidate(std::span<const std::uint8_t, 32> k0) {
  // Rejects k0 > n-2 so that k0 + 1 is at most n-1. For example, k0 = n-2 is still accepted and
  // gives d = n-1, and k0 = 0 gives d = 1.
  if (cmp_u256(k0, order_minus_two()) > 0) return std::nullopt;
  Nim4aKey d(k0.begin(), k0.end());
  unsigned carry = 1;
  for (int i = 31; i >= 0 && carry; --i) {
    const unsigned v = d[i] + carry;
    d[i] = static_cast<std::uint8_t>(v & 0xFF);
    carry = v >> 8;
  }
  if (carry) forgel::invariant_failed("k0 is always less than U256::MAX");
  return d;
}

bool ecdsa_sign_rfc6979(const Nim4aKey& d, const std::uint8_t digest[32], std::uint8_t r[32],
                        std::uint8_t s[32]) {
  return d.size() == 32 && p256_backend().sign_deterministic(d.data(), digest, r, s);
}

std::string der_signature(const std::uint8_t r[32], const std::uint8_t s[32]) {
  auto integer = [](const std::uint8_t* x) {
    // Skips leading zero bytes but always keeps the last one, so a zero value still encodes as a
    // single byte.
    int i = 0;
    while (i < 31 && x[i] == 0) ++i;
    std::string out;
    out += '\x02';
    // A set top bit would read as negative in DER, so a zero byte is prepended. For example, r
    // starting with 0x80 encodes as 02 21 00 80 ..., with length 33.
    const bool pad = (x[i] & 0x80) != 0;
    out += static_cast<char>(32 - i + (pad ? 1 : 0));
    if (pad) out += '\0';
    out.append(reinterpret_cast<const char*>(x + i), 32 - i);
    return out;
  };
  const std::string ri = integer(r);
  const std::string si = integer(s);
  std::string der;
  der += '\x30';
  // Each INTEGER is at most 35 bytes, so the content is at most 70 and fits the one-byte short
  // length form.
  der += static_cast<char>(ri.size() + si.size());
  der += ri;
  der += si;
  return der;
}

const char* p256_backend_name() { return p256_backend().name; }

}  // namespace internal

Nim4aKey nim4a_signing_key(std::string_view access_key_id, std::string_view secret_access_key) {
  static constexpr std::string_view kPrefix = "NIMBRA4A";
  crypto::SecureBuffer key(kPrefix.size() + secret_access_key.size());
  std::memcpy(key.data(), kPrefix.data(), kPrefix.size());
  // The copy is skipped for an empty secret, whose view need not point anywhere; the HMAC key is
  // then the prefix alone.
  if (!secret_access_key.empty()) {
    std::memcpy(key.data() + kPrefix.size(), secret_access_key.data(), secret_access_key.size());
  }
  // The context (access key id and counter) is not secret.
  std::string message = internal::nim4a_kdf_message(access_key_id, 1);
  const std::size_t counter_at = message.size() - 5;
  crypto::SecureBuffer k0(32);
  // Each round rewrites only the counter byte, starting at 1. A candidate above n-2 moves on to
  // the next counter, and reaching 255 without a key is treated as an invariant failure.
  for (unsigned counter = 1;; ++counter) {
    message[counter_at] = static_cast<char>(counter);
    if (!crypto::api::hmac_sign_into(
            crypto::api::DigestAlg::kSha256, key,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                          message.size()),
            k0)) {
      forgel::invariant_failed("HMAC-SHA256 failed");
    }
    auto result = internal::nim4a_key_from_candidate(std::span<const std::uint8_t, 32>(k0));
    if (result) {
      // The accepted key is checked once more against the backend before it is handed out.
      if (!internal::p256_backend().scalar_valid(result->data())) {
        forgel::invariant_failed(
            "called `Result::unwrap()` on an `Err` value: invalid private key");
      }
      return std::move(*result);
    }
    if (counter == 255) forgel::invariant_failed("counter will never get to 255");
  }
}

std::optional<std::string> nim4a_signature(const Nim4aKey& key,
                                           std::span<const std::uint8_t> string_to_sign) {
  // A key of the wrong length, or one outside 1..n-1, yields no signature and never reaches the
  // backend's signing call.
  if (key.size() != 32 || !internal::p256_backend().scalar_valid(key.data())) return std::nullopt;
  const auto digest = crypto::api::sha256(string_to_sign);
  std::uint8_t r[32], s[32];
  if (!internal::ecdsa_sign_rfc6979(key, digest.data(), r, s)) {
    forgel::invariant_failed("signature operation failed");
  }
  const std::string der = internal::der_signature(r, s);
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
}

}  // namespace nimbra::nim4

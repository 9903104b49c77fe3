/*
 * Computes chained HMAC signatures for the chunks and the trailer of a streamed body.
 * chunk_signature builds a string to sign from an algorithm line, the signing time, the credential
 * scope, the previous signature and a hash part, then signs it with a key derived from the secret,
 * time, region and name. sign_chunk and sign_trailer each supply their own hash part.
 * Nim4MessageSigner keeps the last signature and feeds it back as the previous one, so each result
 * depends on every call before it.
 */
#include "sdk/nim4/chunk_signer.h"

#include <algorithm>

#include "sdk/forgel-types/type_erased.h"
#include "sdk/nim4/signing_key.h"

namespace nimbra::nim4 {

namespace {

// Computed once on first use. It opens every chunk's hash part, ahead of the chunk's own hash.
const std::string& empty_hash() {
  static const std::string h = sha256_hex(std::string_view());
  return h;
}

// Reports whether a whitespace character starts at i and puts its byte length in len. ASCII space,
// tab through carriage return, and the listed multibyte characters count; a sequence cut off at
// the end of s does not.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  // U+0085, U+00A0 (2 bytes); U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  if (c == 0xC2 && i + 1 < s.size()) {
    const unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) {
      len = 2;
      return true;
    }
  }
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
    const unsigned char d = static_cast<unsigned char>(s[i + 1]);
    const unsigned char e = static_cast<unsigned char>(s[i + 2]);
    len = 3;
    if (c == 0xE1 && d == 0x9A && e == 0x80) return true;
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
      return true;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return true;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return true;
  }
  len = 1;
  return false;
}

// Leading whitespace is stripped directly. For the end, the whole text is walked forward to record
// the position just past the last non-space character, skipping UTF-8 continuation bytes, since a
// multibyte space cannot be recognised from its last byte. "a" followed by U+00A0 gives "a".
std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(s, 0, len)) s.remove_prefix(len);
  // From the end: find the last non-space character by walking forward.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    if (is_unicode_space(s, i, len)) {
      i += len;
    } else {
      i += 1;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

// Only A-Z change; other bytes are copied unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string chunk_signature(std::string_view algorithm_line, std::string_view previous_signature,
                            const SigningParams& params, std::string_view hash_part) {
  const Credentials* creds = params.credentials();
  // Missing credentials are an invariant failure here, not a returned error.
  if (creds == nullptr) forgel::invariant_failed("identity must contain credentials");
  const std::string date_time = format_signing_time(params.time());
  std::string sts;
  sts += algorithm_line;
  sts += '\n';
  sts += date_time;
  sts += '\n';
  // Unlike the V4a query credential, this scope always includes the region.
  sts += date_time.substr(0, 8);
  sts += '/';
  sts += params.region();
  sts += '/';
  sts += params.name();
  sts += "/nimbra4_request\n";
  sts += previous_signature;
  sts += '\n';
  sts += hash_part;
  // The key is derived again on every call from the current parameters.
  const SigningKey key =
      signing_key(creds->secret_access_key(), params.time(), params.region(), params.name());
  return hmac_signature_hex(key, sts);
}

std::string sign_chunk(std::span<const std::uint8_t> chunk, std::string_view previous_signature,
                       const SigningParams& params) {
  // The hash part is the empty-input hash, a newline, and then the hash of the chunk bytes.
  const std::string hash_part = empty_hash() + "\n" + sha256_hex(chunk);
  return chunk_signature("NIMBRA4-HMAC-SHA256-PAYLOAD", previous_signature, params, hash_part);
}

std::string sign_trailer(const ChunkSigner::Trailer& trailing_headers,
                         std::string_view previous_signature, const SigningParams& params) {
  std::vector<std::pair<std::string, std::string_view>> entries;
  entries.reserve(trailing_headers.size());
  // Names are lower-cased. The stable sort keeps repeated names in their input order.
  for (const auto& [n, v] : trailing_headers) entries.emplace_back(lower_ascii(n), v);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [n, v] : entries) {
    text += n;
    text += ':';
    // Each line is "name:value" with the value trimmed of Unicode whitespace, and the joined text
    // is hashed as a whole.
    text += trim_unicode(v);
    text += '\n';
  }
  return chunk_signature("NIMBRA4-HMAC-SHA256-TRAILER", previous_signature, params,
                         sha256_hex(text));
}

SigningParams Nim4MessageSigner::params() const {
  // The time is read from the time source on each call, so every chunk is signed with the current
  // time.
  auto p = SigningParams::v4_builder()
               .identity(identity_)
               .region(region_)
               .name(name_)
               .time(time_->now())
               .settings(settings_)
               .build();
  if (!p) forgel::invariant_failed("the chunk signer holds every signing parameter");
  return std::move(*p);
}

std::string Nim4MessageSigner::sign_chunk(std::span<const std::uint8_t> chunk) {
  // The new signature replaces the running one, so the next chunk or trailer chains on it.
  std::string sig = nim4::sign_chunk(chunk, running_signature_, params());
  running_signature_ = sig;
  return sig;
}

std::string Nim4MessageSigner::sign_trailer(const Trailer& trailing_headers) {
  std::string sig = nim4::sign_trailer(trailing_headers, running_signature_, params());
  running_signature_ = sig;
  return sig;
}

void Nim4MessageSigner::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "Nim4MessageSigner")
      .field("running_signature", running_signature_)
      .field("identity", identity_)
      .field("signing_region", region_)
      .field("signing_name", name_)
      .field("time", time_)
      .field("signing_settings", settings_)
      .finish();
}

}  // namespace nimbra::nim4

/*
 * Encodes bytes as standard base64 with "=" padding and decodes it back, rejecting input that is
 * not canonical. Encoding packs each three bytes into a 24-bit value and writes four 6-bit
 * alphabet indices; one or two leftover bytes give two or three characters plus padding. Decoding
 * runs one template for both output buffers, so the plain vector and the secure buffer pass the
 * same checks: a length that is a multiple of four, "=" only in the last two places of the last
 * group, and zero bits under the padding.
 */
#include "sdk/forgel-types/base64.h"

namespace forgel::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: a character's 6-bit index, or -1 for anything outside the alphabet,
// including "=", which decode_as handles before calling this.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Four characters for each started group of three bytes; 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte fills the first character and the top two bits of the second; byte 0xFF
  // gives v = 0xFF0000, indices 63 and 48, so "/w==".
  if (i + 1 == data.size()) {
    std::uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == data.size()) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::size_t decoded_length(std::string_view text) {
  // Trusts the length to be a multiple of four: "QQ==" gives 3 - 2 = 1, and "QUI=" gives 3 - 1 =
  // 2.
  std::size_t n = text.size() / 4 * 3;
  if (text.ends_with("==")) {
    n -= 2;
  } else if (text.ends_with("=")) {
    n -= 1;
  }
  return n;
}

namespace {

template <class Buffer>
std::expected<Buffer, DecodeError> decode_as(std::string_view text) {
  Buffer out;
  // Empty text is the one length not divisible into groups that still succeeds, giving an empty
  // buffer.
  if (text.empty()) return out;
  if (text.size() % 4 != 0) return std::unexpected(DecodeError());
  out.reserve(decoded_length(text));
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding is accepted only in the third or fourth place of the last group; pad counts how
      // many were seen.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has started in a group, any later non-padding character fails, so "QQ=A" is
      // rejected.
      if (pad > 0) return std::unexpected(DecodeError());
      v[k] = value_of(c);
      if (v[k] < 0) return std::unexpected(DecodeError());
    }
    // Padded places count as zero, so the top byte or bytes of w are the decoded ones.
    std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    // Two "=" leave one byte, one "=" leaves two, none leaves three.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
    // Bits below the padding must be zero in canonical input.
    if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0))
      return std::unexpected(DecodeError());
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  return decode_as<std::vector<std::uint8_t>>(text);
}

std::expected<crypto::SecureBuffer, DecodeError> decode_secure(std::string_view text) {
  return decode_as<crypto::SecureBuffer>(text);
}

}  // namespace forgel::base64

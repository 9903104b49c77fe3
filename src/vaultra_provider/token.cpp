#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/env.h"
#include "base/utf8.h"
#include "crypto/core/mem.h"
#include "platform/file_read.h"
#include "vaultra_provider/agent.h"

namespace keystead::vaultra_agent {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trims Unicode white space (and, when asked, the byte-order mark) from both ends of valid UTF-8.
std::string_view trim(std::string_view s, bool bom) {
  // The byte-order mark is skipped only when the caller asks for it, which read_ssrf_token does
  // for file contents.
  auto skip = [&](char32_t c) { return is_unicode_space(c) || (bom && c == 0xfeff); };
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    // decode_utf8_at moves p past the decoded code point, so start only ever lands on the boundary
    // between code points.
    if (!skip(base::decode_utf8_at(s, p))) break;
    start = p;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xc0) == 0x80) --b;
    std::size_t p = b;
    if (!skip(base::decode_utf8_at(s, p))) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::expected<std::string, TokenError> read_ssrf_token(const std::vector<std::string>& names) {
  using Kind = TokenError::Kind;
  for (const auto& name : names) {
    auto value = base::env_var_opt(name);
    if (!value || !base::is_valid_utf8(*value)) continue;
    std::string token;
    if (value->size() >= 7 && value->starts_with("file://")) {
      const std::string path = value->substr(7);
      // A token is small; a FIFO or a device named here must not hold up the start.
      auto read = platform::read_regular_file(path, platform::kTokenFileLimit);
      const auto cannot_read = [&](const std::string& why) {
        return std::unexpected(TokenError(Kind::Unreadable,
                                          "cannot read the file '" + path + "' named by " + name,
                                          base::text_source(why)));
      };
      if (!read) return cannot_read(read.error().to_string());
      std::string text = std::move(*read);
      if (!base::is_valid_utf8(text)) return cannot_read("stream did not contain valid UTF-8");
      token = std::string(trim(text, true));
    } else {
      token = *value;
    }
    // A blank or all-space token is an error for this name and ends the search; later names are
    // not tried.
    if (trim(token, false).empty())
      return std::unexpected(
          TokenError(Kind::Empty, name + " is set, but the SSRF token is empty"));
    return token;
  }
  return std::unexpected(TokenError(Kind::NotSet, "environment variable not found"));
}

bool token_equals(std::string_view presented, std::string_view token) noexcept {
  // Constant time in the contents; only the length may show through the timing.
  if (presented.size() != token.size()) return false;
  return crypto::mem_ct_compare(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace keystead::vaultra_agent

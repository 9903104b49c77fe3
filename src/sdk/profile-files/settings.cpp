/*
 * Parses settings text from the environment and profile files into typed values, and each failure
 * becomes a typed error. A private u32 parser underlies the plain, non-zero and maximum-attempts
 * parsers. Its error texts are matched back into NonZeroU32Error kinds, so those texts must stay
 * in step. URLs are checked by a hand-written scanner, and the two list settings split on commas
 * and trim each piece.
 */
#include "sdk/profile-files/settings.h"

#include <arpa/inet.h>

#include <vector>

#include "sdk/forgel-types/internal/text.h"

namespace nimbra::config {

namespace {

using forgel::internal::eq_ignore_ascii_case;
using forgel::internal::trim;

// Accepts an optional leading "+" and then ASCII digits only, with no minus sign, blanks or other
// bases. For example, "+42" gives 42; "+" alone gives the invalid-digit error because the original
// text was not empty; "4294967296" fails at its last digit.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    return std::unexpected(std::string(text.empty() ? "cannot parse integer from empty string"
                                                    : "invalid digit found in string"));
  }
  // Accumulating in 64 bits and checking after every digit keeps the value from wrapping: the
  // largest value reached before a check is 4294967295*10+9, well inside uint64.
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull)
      return std::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint32_t>(v);
}

// RFC 3986 absolute URL: scheme ":" rest, the scheme a letter then letters, digits, "+-.", and
// no blanks or control characters anywhere.
bool is_absolute_url(std::string_view s) {
  const auto colon = s.find(':');
  // colon == 0 means an empty scheme, as in ":x".
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  // Only a rest starting with "//" has its authority checked; "mailto:x" or "urn:a" pass on the
  // scheme alone.
  std::string_view rest = s.substr(colon + 1);
  if (rest.starts_with("//")) {
    // The authority runs from after the "//" up to the first "/", "?" or "#", or to the end of the
    // string.
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    // An authority-form URL needs a host (a port alone is not one).
    const auto at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == ':') return false;
    std::string_view port;
    if (host.front() == '[') {
      // A bracketed host is an IPv6 address, closed, and followed by nothing or a port.
      const auto close = host.find(']');
      if (close == std::string_view::npos) return false;
      const std::string address(host.substr(1, close - 1));
      in6_addr parsed{};
      if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
      const std::string_view after = host.substr(close + 1);
      // Example: "[::1]:8080" gives the port "8080", and "[::1]x" fails.
      if (!after.empty() && after.front() != ':') return false;
      if (!after.empty()) port = after.substr(1);
    } else if (const auto p = host.find(':'); p != std::string_view::npos) {
      // Without brackets, everything after the first ":" is the port, so "h:1:2" fails on its
      // second colon.
      port = host.substr(p + 1);
    }
    // A port is decimal digits (possibly none) up to 65535.
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
  }
  return true;
}

}  // namespace

// The whole text must match; " true" with a blank, or "1", is rejected.
std::expected<bool, types::InvalidValueError> parse_bool_setting(std::string_view text) {
  if (eq_ignore_ascii_case(text, "true")) return true;
  if (eq_ignore_ascii_case(text, "false")) return false;
  return std::unexpected(
      types::InvalidValueError(types::InvalidValueError::Kind::Boolean, std::string(text)));
}

std::expected<std::uint32_t, types::InvalidValueError> parse_u32_setting(std::string_view text) {
  // Any failure of the integer parser becomes a Uint error carrying the original text, and the
  // parser's own message is dropped.
  auto v = parse_u32(text);
  if (!v)
    return std::unexpected(
        types::InvalidValueError(types::InvalidValueError::Kind::Uint, std::string(text)));
  return *v;
}

void NonZeroU32Error::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::Empty:
      out += "cannot parse integer from empty string";
      return;
    case Kind::InvalidDigit:
      out += "invalid digit found in string";
      return;
    case Kind::PosOverflow:
      out += "number too large to fit in target type";
      return;
    case Kind::Zero:
      out += "number would be zero for non-zero type";
      return;
  }
}

void NonZeroU32Error::fmt_debug(forgel::DebugFormatter& f) const {
  // Indexed by the enum's value, so the names must stay in the order Kind declares them.
  static constexpr std::string_view kNames[] = {"Empty", "InvalidDigit", "PosOverflow", "Zero"};
  forgel::DebugStruct(f, "ParseIntError")
      .field_raw("kind", kNames[static_cast<int>(kind_)])
      .finish();
}

std::expected<std::uint32_t, NonZeroU32Error> parse_nonzero_u32_setting(std::string_view text) {
  auto v = parse_u32(text);
  if (!v) {
    const std::string& e = v.error();
    // The kind is recovered by comparing message text; any message other than the two matched here
    // becomes InvalidDigit.
    return std::unexpected(NonZeroU32Error(
        e == "cannot parse integer from empty string"   ? NonZeroU32Error::Kind::Empty
        : e == "number too large to fit in target type" ? NonZeroU32Error::Kind::PosOverflow
                                                        : NonZeroU32Error::Kind::InvalidDigit));
  }
  // Zero is checked only after a successful parse, so "0", "0000" and "+0" all give Kind::Zero.
  if (*v == 0) return std::unexpected(NonZeroU32Error(NonZeroU32Error::Kind::Zero));
  return *v;
}

std::expected<std::uint32_t, types::RetryConfigError> parse_max_attempts(std::string_view text) {
  auto v = parse_nonzero_u32_setting(text);
  if (!v) {
    // Zero gets its own retry error; every other failure is wrapped, with the NonZeroU32Error
    // shared as its cause.
    if (v.error().kind() == NonZeroU32Error::Kind::Zero) {
      return std::unexpected(types::RetryConfigError::max_attempts_must_not_be_zero());
    }
    return std::unexpected(types::RetryConfigError::failed_to_parse_max_attempts(
        std::make_shared<NonZeroU32Error>(v.error())));
  }
  return *v;
}

std::expected<forgel::RetryMode, types::RetryConfigError> parse_retry_mode(std::string_view text) {
  // The text is trimmed before matching, and the mode parser's error is passed through as the
  // invalid-mode cause.
  auto m = forgel::retry_mode_from_str(trim(text));
  if (!m) return std::unexpected(types::RetryConfigError::invalid_retry_mode(std::move(m.error())));
  return *m;
}

std::expected<std::string, types::InvalidValueError> validate_endpoint_url_setting(
    std::string_view text) {
  if (!is_absolute_url(text)) {
    return std::unexpected(
        types::InvalidValueError(types::InvalidValueError::Kind::Url, std::string(text)));
  }
  // A URL that passes is returned exactly as written, not normalized.
  return std::string(text);
}

void InvalidListSetting::fmt_display(std::string& out) const {
  out += kind_ == Kind::AuthSchemeNames ? "Empty name found in `" : "Empty value in `";
  out += value_;
  out += "`.";
}

void InvalidListSetting::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(
      f, kind_ == Kind::AuthSchemeNames ? "InvalidAuthSchemeNamesCsv" : "InvalidSigningRegionSet")
      .field("value", value_)
      .finish();
}

std::expected<types::AuthSchemePreference, InvalidListSetting> parse_auth_scheme_preference(
    std::string_view text) {
  types::AuthSchemePreference out;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    // Each comma-separated piece is trimmed and then loses any inner blanks or tabs, so "nim 4"
    // becomes "nim4".
    std::string_view piece = trim(rest.substr(0, comma));
    std::string name;
    for (char c : piece)
      if (c != ' ' && c != '\t') name += c;
    // One empty piece fails the whole list: "a,,b", the trailing comma of "a," and an empty text
    // all give an AuthSchemeNames error with the full text.
    if (name.empty()) {
      return std::unexpected(
          InvalidListSetting(InvalidListSetting::Kind::AuthSchemeNames, std::string(text)));
    }
    // Only the part after the last "#" is kept, so "x#nim4" becomes "nim4".
    if (const auto hash = name.rfind('#'); hash != std::string::npos) name = name.substr(hash + 1);
    out.preference_list.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<types::SigningRegionSet, InvalidListSetting> parse_nim4a_signing_region_set(
    std::string_view text) {
  std::string joined;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    // Unlike the auth-scheme list, empty pieces are skipped here, so " a , ,b " becomes "a,b".
    if (!piece.empty()) {
      if (!joined.empty()) joined += ',';
      joined += piece;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Only a text with no non-blank piece at all, such as "" or " , ", is refused.
  if (joined.empty()) {
    return std::unexpected(
        InvalidListSetting(InvalidListSetting::Kind::SigningRegionSet, std::string(text)));
  }
  return types::SigningRegionSet(std::move(joined));
}

}  // namespace nimbra::config

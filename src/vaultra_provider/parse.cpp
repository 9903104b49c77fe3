/*
 * Reads a secret request out of a raw request target. normalise_target resolves the target the way
 * a URL reader does: it strips tabs and line breaks, trims controls, drops the fragment, splits
 * off the query, resolves dot segments and percent-encodes. Both request forms start from its
 * result. The query form takes the secret id from the secretId parameter, and the path form takes
 * it from the path after the prefix. Both then apply the same query pairs and check role and
 * region against anchored patterns. Each failure becomes a 400 ErrorAnswer, except a path that
 * left the prefix, which gets 404.
 */
#include "vaultra_provider/parse.h"

#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "common/config/internal/regex.h"

namespace keystead::vaultra_agent {

namespace {

// Anchored at both ends, so a partial match is refused. The account part must be exactly 12
// digits.
constexpr std::string_view kRolePattern = R"(^qrn:[\w-]+:iam::\d{12}:role/[\w+=,.@/-]+$)";
constexpr std::string_view kRegionPattern = R"(^[a-z0-9]+(-[a-z0-9]+)+$)";

// Each pattern is compiled once, on first use. Function-local static initialisation is thread-safe
// in C++11 and later.
const config::internal::Pattern& role_pattern() {
  static const config::internal::Pattern p(kRolePattern);
  return p;
}
const config::internal::Pattern& region_pattern() {
  static const config::internal::Pattern p(kRegionPattern);
  return p;
}

ErrorAnswer bad(std::string body) { return ErrorAnswer{std::move(body), 400}; }

// '%' is not in the set, so escapes already present pass through unchanged.
bool in_path_encode_set(unsigned char c) {
  return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Sizes 2 to 6 cover every accepted spelling. Only ASCII letters are lowered, so ".%2E" and
// "%2E%2e" match as well.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

enum class Form { Query, Path };

// Applies the query pairs in order; the first refused name or bad refreshNow value wins.
std::expected<void, ErrorAnswer> apply_pairs(std::string_view query, Form form, SecretRequest& r) {
  std::size_t pos = 0;
  // Using `<=` lets the piece after a trailing '&' be read. Empty pieces, from "&&", a trailing
  // '&' or an empty query, are skipped.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    // A piece without '=' gives an empty value. For example, a bare "refreshNow" fails as an
    // invalid refreshNow value.
    std::size_t eq = piece.find('=');
    std::string name = base::form_decode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : base::form_decode(piece.substr(eq + 1));
    // Names match case-sensitively, and a repeated name overwrites the earlier value. In the path
    // form, secretId falls through to the unknown-parameter refusal.
    if (name == "secretId" && form == Form::Query) {
      r.secret_id = std::move(value);
    } else if (name == "versionId") {
      r.version_id = std::move(value);
    } else if (name == "versionStage") {
      r.version_stage = std::move(value);
    } else if (name == "roleQrn") {
      r.role_qrn = std::move(value);
    } else if (name == "failoverRegion") {
      // An empty failoverRegion leaves the field unset, so it never reaches the region check. An
      // empty roleQrn is stored and then fails the role pattern.
      if (!value.empty()) r.failover_region = std::move(value);
    } else if (name == "refreshNow") {
      auto v = parse_refresh_now(value);
      if (!v) return std::unexpected(v.error());
      r.refresh_now = *v;
    } else {
      return std::unexpected(bad("unknown parameter: " + name));
    }
  }
  return {};
}

std::expected<void, ErrorAnswer> check_role_and_region(const SecretRequest& r) {
  if (r.role_qrn && !role_pattern().matches(*r.role_qrn)) {
    return std::unexpected(
        bad("invalid roleQrn format, expected qrn:<partition>:iam::<account>:role/<name>"));
  }
  if (r.failover_region && !region_pattern().matches(*r.failover_region)) {
    return std::unexpected(
        bad("invalid failoverRegion format, expected an Nimbra region such as zz-east-1"));
  }
  return {};
}

}  // namespace

std::expected<NormalisedTarget, TargetError> normalise_target(std::string_view raw) {
  // The URL reader drops tabs and line breaks anywhere and C0 controls and blanks at both ends.
  std::string t;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') t += c;
  }
  // Bytes up to 0x20 are trimmed only at the ends. Interior spaces stay and are later encoded as
  // "%20".
  std::size_t b = 0, e = t.size();
  while (b < e && static_cast<unsigned char>(t[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(t[e - 1]) <= 0x20) --e;
  std::string_view s = std::string_view(t).substr(b, e - b);

  // The fragment is cut before the query split, so a '?' after '#' starts no query.
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) s = s.substr(0, hash);
  std::string_view query;
  std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // Text before the first slash would belong to the fixed host name.
  std::size_t slash = s.find_first_of("/\\");
  // For "abc/x" the host tail is "abc". A byte in it that is not unreserved, such as '%', refuses
  // the whole target.
  std::string_view host_tail = s.substr(0, slash == std::string_view::npos ? s.size() : slash);
  for (unsigned char c : host_tail) {
    if (!base::is_unreserved(c))
      return std::unexpected(
          TargetError(TargetError::Kind::InvalidDomainCharacter, "invalid domain character"));
  }
  // A target with no slash, for example "abc", has an empty path and ends up as "/".
  std::string_view path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);

  std::vector<std::string> segments;
  std::size_t i = path.empty() ? 0 : 1;
  bool trailing = false;
  // Using `<=` keeps the empty last segment of "/a/", so the result stays "/a/".
  while (i <= path.size() && !path.empty()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    const bool last = end == path.size();
    // ".." at the root pops nothing. For example "/a/../.." resolves to "/", and "/v1/../x"
    // resolves to "/x".
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves a trailing slash: "/a/b/.." gives "/a/".
      trailing = last;
    } else if (is_single_dot(seg)) {
      trailing = last;
    } else {
      std::string enc;
      for (unsigned char c : seg) {
        if (in_path_encode_set(c)) {
          // Upper-case hex is used: a space gives "%20" and byte 0xC3 gives "%C3".
          static constexpr char kHex[] = "0123456789ABCDEF";
          enc += '%';
          enc += kHex[c >> 4];
          enc += kHex[c & 15];
        } else {
          enc += static_cast<char>(c);
        }
      }
      segments.push_back(std::move(enc));
      trailing = false;
    }
    i = end + 1;
  }
  NormalisedTarget out;
  for (const auto& seg : segments) out.path += "/" + seg;
  // The single `if` appends at most one slash, so an empty result becomes "/" and is never "//".
  if (trailing || out.path.empty()) out.path += "/";
  // The query is kept raw; apply_pairs form-decodes each name and value.
  out.query = std::string(query);
  return out;
}

// Only ASCII letters are lowered. Each occurrence of the three-byte sequence then becomes 'k', and
// the scan skips its other two bytes. The accepted values are true, 1, false and 0, in any ASCII
// case; an empty value is refused.
std::expected<bool, ErrorAnswer> parse_refresh_now(std::string_view value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // The Kelvin sign and similar fold to ASCII letters under full Unicode rules.
  if (lower.find("\xe2\x84\xaa") != std::string::npos) {
    std::string tmp;
    for (std::size_t k = 0; k < lower.size(); ++k) {
      if (lower.compare(k, 3, "\xe2\x84\xaa") == 0) {
        tmp += 'k';
        k += 2;
      } else {
        tmp += lower[k];
      }
    }
    lower = tmp;
  }
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0") return false;
  return std::unexpected(bad("invalid refreshNow value"));
}

std::expected<SecretRequest, ErrorAnswer> parse_query_request(std::string_view target) {
  auto url = normalise_target(target);
  if (!url) return std::unexpected(bad(url.error().text()));
  SecretRequest r;
  if (auto p = apply_pairs(url->query, Form::Query, r); !p) return std::unexpected(p.error());
  // A missing or empty secretId is reported before any role or region error.
  if (r.secret_id.empty()) return std::unexpected(bad("missing parameter secretId"));
  if (auto c = check_role_and_region(r); !c) return std::unexpected(c.error());
  return r;
}

std::expected<SecretRequest, ErrorAnswer> parse_path_request(std::string_view target,
                                                             std::string_view path_prefix) {
  auto url = normalise_target(target);
  if (!url) return std::unexpected(bad(url.error().text()));
  // Normalisation may have moved the path out from under the prefix ("/v1/../x"): then the
  // request does not belong to this route, and no secret id is cut from it.
  if (url->path.compare(0, path_prefix.size(), path_prefix) != 0) {
    return std::unexpected(ErrorAnswer{"Not found", 404});
  }
  // A path equal to the prefix leaves no id. For example, prefix "/v1/" with target "/v1/" gives
  // 400 "missing secret ID".
  if (url->path.size() <= path_prefix.size()) return std::unexpected(bad("missing secret ID"));
  SecretRequest r;
  // The id is the rest of the normalised path, not percent-decoded, and it may contain slashes:
  // "/v1/a b/c" gives "a%20b/c".
  r.secret_id = url->path.substr(path_prefix.size());
  if (auto p = apply_pairs(url->query, Form::Path, r); !p) return std::unexpected(p.error());
  if (auto c = check_role_and_region(r); !c) return std::unexpected(c.error());
  return r;
}

}  // namespace keystead::vaultra_agent

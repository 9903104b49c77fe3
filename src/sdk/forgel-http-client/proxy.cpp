/*
 * Turns proxy settings or the proxy environment variables into a ProxyMatcher, and a request URI
 * into the proxy to use, if any. `from_settings` gathers up to four texts (all, http, https,
 * no-proxy). It parses each proxy text with `parse_proxy_url` into a ProxyIntercept, letting the
 * http and https ones fall back to the all-traffic one. It splits the no-proxy text into IP
 * networks and name patterns. `intercept` reads the target's scheme and host with
 * `UriTarget::parse`, returns nothing for an exempt host, and otherwise picks the intercept by
 * scheme. The matcher holds no mutable state after construction.
 */
#include "sdk/forgel-http-client/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/utf8.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-types/base64.h"

namespace forgel::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::ascii_lower(c);
  return out;
}

// ASCII-only case folding: strings of different lengths never match, and bytes outside A–Z compare
// as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (base::ascii_lower(a[i]) != base::ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// The casts to unsigned char keep std::isspace away from negative char values, which it does not
// accept.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// User information must not carry its delimiters raw: a password holding "@", ":" or "/" would
// otherwise change which host the proxy URL names.
std::string percent_encode_userinfo(std::string_view s) { return base::percent_encode(s); }

std::optional<std::vector<std::uint8_t>> parse_ip(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    return std::vector<std::uint8_t>(b, b + 4);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v6);
    return std::vector<std::uint8_t>(b, b + 16);
  }
  return std::nullopt;
}

bool in_network(const std::vector<std::uint8_t>& addr, const std::vector<std::uint8_t>& net,
                unsigned prefix) {
  if (addr.size() != net.size()) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((addr[bit / 8] & mask) != (net[bit / 8] & mask)) return false;
  }
  return true;
}

// Reads a variable: the upper-case name, else the lower-case one when the upper-case one is
// unset or not UTF-8. A set but empty upper-case variable wins.
std::string env_pair(const char* upper, const char* lower_name) {
  if (const char* v = std::getenv(upper); v != nullptr && base::is_valid_utf8(v)) return v;
  if (const char* v = std::getenv(lower_name); v != nullptr && base::is_valid_utf8(v)) return v;
  return {};
}

}  // namespace

ProxySettings ProxySettings::http_only(std::string uri, std::optional<ProxyCredentials> c,
                                       std::optional<std::string> no_proxy) {
  ProxySettings s(Mode::HttpOnly);
  s.uri_ = std::move(uri);
  s.credentials_ = std::move(c);
  s.no_proxy_ = std::move(no_proxy);
  return s;
}
ProxySettings ProxySettings::https_only(std::string uri, std::optional<ProxyCredentials> c,
                                        std::optional<std::string> no_proxy) {
  // Builds through `http_only` and then overwrites the mode, so all three constructors fill the
  // same fields.
  ProxySettings s = http_only(std::move(uri), std::move(c), std::move(no_proxy));
  s.mode_ = Mode::HttpsOnly;
  return s;
}
ProxySettings ProxySettings::all_traffic(std::string uri, std::optional<ProxyCredentials> c,
                                         std::optional<std::string> no_proxy) {
  ProxySettings s = http_only(std::move(uri), std::move(c), std::move(no_proxy));
  s.mode_ = Mode::AllTraffic;
  return s;
}

void debug_fmt(DebugFormatter& f, const ProxySettings& s) {
  // Indexed by the enum's value, so this order must follow the declaration order of Mode.
  static constexpr std::string_view kNames[] = {"Environment", "HttpOnly", "HttpsOnly",
                                                "AllTraffic", "Disabled"};
  const auto name = kNames[static_cast<int>(s.mode())];
  // These two modes never set uri, credentials or no_proxy, so only the name is printed.
  if (s.mode() == ProxySettings::Mode::Environment || s.mode() == ProxySettings::Mode::Disabled) {
    f.write(name);
    return;
  }
  DebugStruct(f, name)
      .field("uri", s.uri())
      .field_raw("credentials", s.credentials() ? "Some(** redacted **)" : "None")
      .field("no_proxy", s.no_proxy())
      .finish();
}

namespace {

// Reads the host and port of an authority ("[userinfo@]host[:port]") into `t`; false when no host
// can be read or the port is not a number up to 65535.
bool read_authority(std::string_view authority, UriTarget& t) {
  // memrchr: the string views' own reverse search goes byte by byte.
  if (const void* at = ::memrchr(authority.data(), '@', authority.size())) {
    // Cuts through the last '@', so a raw '@' inside the userinfo still leaves the host:
    // "u@x@host:80" becomes "host:80".
    authority.remove_prefix(
        static_cast<std::size_t>(static_cast<const char*>(at) - authority.data()) + 1);
  }
  if (authority.empty()) return false;
  std::string_view port_text;
  // A bracketed IPv6 host keeps its brackets. After ']' there may be nothing or ":port"; anything
  // else is rejected.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    t.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits host from port: "example.com:8080" gives host "example.com" and port
    // 8080. A trailing ":" gives empty port text, so the port stays unset.
    const void* colon = ::memrchr(authority.data(), ':', authority.size());
    const std::size_t host_end =
        colon ? static_cast<std::size_t>(static_cast<const char*>(colon) - authority.data())
              : authority.size();
    t.host.assign(authority.substr(0, host_end));
    if (colon) port_text = authority.substr(host_end + 1);
  }
  if (t.host.empty()) return false;
  if (!port_text.empty()) {
    unsigned long v = 0;
    // The bound is checked after each digit, so a long digit run stops early. "65535" is accepted
    // and "65536" is rejected.
    for (char c : port_text) {
      if (!base::ascii_is_digit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 65535) return false;
    }
    t.port = static_cast<std::uint16_t>(v);
  }
  return true;
}

}  // namespace

// The scheme is lowercased. Without "://" the scheme stays empty and the whole text up to the
// first '/', '?' or '#' is read as the authority.
std::optional<UriTarget> UriTarget::parse(std::string_view uri) {
  UriTarget t;
  const auto sep = uri.find("://");
  std::string_view rest = uri;
  if (sep != std::string_view::npos) {
    t.scheme = lower(uri.substr(0, sep));
    rest = uri.substr(sep + 3);
  }
  const auto end = rest.find_first_of("/?#");
  if (!read_authority(rest.substr(0, end), t)) return std::nullopt;
  return t;
}

std::optional<UriTarget> UriTarget::of(const Uri& uri) {
  // With a scheme, the URI's text is the scheme, "://", the authority (which holds none of
  // "/?#"), then the path: the parts are what `parse` would find in the text.
  if (uri.scheme().empty()) return parse(uri.as_string());
  UriTarget t;
  t.scheme = lower(uri.scheme());
  if (!read_authority(uri.authority(), t)) return std::nullopt;
  return t;
}

std::string UriTarget::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Every scheme other than "https" defaults to 80, including an empty one.
std::uint16_t UriTarget::port_or_default() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

std::optional<ProxyIntercept> parse_proxy_url(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string owned(text);
  if (owned.find("://") == std::string::npos) owned = "http://" + owned;
  auto target = UriTarget::parse(owned);
  if (!target) return std::nullopt;
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (auto s : kSchemes) known |= (target->scheme == s);
  if (!known) return std::nullopt;
  ProxyIntercept out;
  out.scheme = target->scheme;
  out.host = target->bare_host();
  // The default port depends on the scheme: 443 for https, 1080 for any socks scheme, and 80 for
  // http.
  out.port = target->port
                 ? *target->port
                 : (out.scheme == "https" ? 443 : (out.scheme.starts_with("socks") ? 1080 : 80));
  const std::string_view after = std::string_view(owned).substr(owned.find("://") + 3);
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  // UriTarget keeps no userinfo, so it is read again here from the text, split at the last '@' as
  // `read_authority` does. User and password split at the first ':' and are percent-decoded:
  // "u:p%40ss@proxy" yields user "u" and password "p@ss".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const auto colon = info.find(':');
    std::string user = base::percent_decode(info.substr(0, colon));
    std::string pass = colon == std::string_view::npos
                           ? std::string()
                           : base::percent_decode(info.substr(colon + 1));
    // HTTP proxies get a ready Basic header value, "Basic " plus base64 of "user:pass". SOCKS
    // proxies keep the decoded pair.
    if (out.scheme == "http" || out.scheme == "https") {
      out.auth = ProxyIntercept::Auth::Basic;
      out.basic = "Basic " + base64::encode(user + ":" + pass);
    } else {
      out.auth = ProxyIntercept::Auth::Pair;
      out.pair = ProxyCredentials{std::move(user), std::move(pass)};
    }
  }
  return out;
}

ProxyMatcher ProxyMatcher::from_settings(const ProxySettings& settings) {
  std::string all, http, https, no;
  switch (settings.mode()) {
    case ProxySettings::Mode::Environment:
      // With REQUEST_METHOD set, the environment supplies no proxy at all.
      if (std::getenv("REQUEST_METHOD") != nullptr) return ProxyMatcher();
      all = env_pair("ALL_PROXY", "all_proxy");
      http = env_pair("HTTP_PROXY", "http_proxy");
      https = env_pair("HTTPS_PROXY", "https_proxy");
      no = env_pair("NO_PROXY", "no_proxy");
      break;
    case ProxySettings::Mode::HttpOnly:
    case ProxySettings::Mode::HttpsOnly:
    case ProxySettings::Mode::AllTraffic: {
      std::string text = settings.uri();
      const auto sep = text.find("://");
      // Credentials are inserted only when the URI has a scheme and no '@' after it. A URI that
      // already carries userinfo keeps its own. They are percent-encoded here so that
      // `parse_proxy_url` decodes them back to the original bytes.
      if (settings.credentials() && sep != std::string::npos &&
          text.find('@', sep + 3) == std::string::npos) {
        const auto& c = *settings.credentials();
        text.insert(sep + 3, percent_encode_userinfo(c.user) + ":" +
                                 percent_encode_userinfo(c.password) + "@");
      }
      if (settings.mode() == ProxySettings::Mode::HttpOnly) http = text;
      if (settings.mode() == ProxySettings::Mode::HttpsOnly) https = text;
      if (settings.mode() == ProxySettings::Mode::AllTraffic) all = text;
      no = settings.no_proxy().value_or("");
      break;
    }
    case ProxySettings::Mode::Disabled:
      return ProxyMatcher();
  }
  ProxyMatcher m;
  // A per-scheme proxy that is empty or does not parse falls back to the all-traffic one.
  auto parsed_all = parse_proxy_url(all);
  m.http_ = parse_proxy_url(http);
  if (!m.http_) m.http_ = parsed_all;
  m.https_ = parse_proxy_url(https);
  if (!m.https_) m.https_ = parsed_all;
  // The no-proxy text is a comma-separated list of trimmed entries. Empty entries are dropped.
  std::string_view rest = no;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    if (!entry.empty()) {
      const auto slash = entry.find('/');
      bool added = false;
      if (slash != std::string_view::npos) {
        auto ip = parse_ip(entry.substr(0, slash));
        const std::string_view bits = entry.substr(slash + 1);
        unsigned prefix = 0;
        // Allowing at most three digits keeps `prefix` from overflowing before it is compared with
        // the address length.
        bool digits = !bits.empty() && bits.size() <= 3;
        for (char c : bits) {
          if (!base::ascii_is_digit(static_cast<unsigned char>(c)))
            digits = false;
          else
            prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        }
        if (ip && digits && prefix <= ip->size() * 8) {
          m.no_ips_.push_back(IpNet{std::move(*ip), prefix});
          added = true;
        }
      } else if (auto ip = parse_ip(entry)) {
        // A bare IP entry exempts just that address: a prefix of 32 bits for IPv4, or 128 for
        // IPv6.
        const unsigned bits = static_cast<unsigned>(ip->size() * 8);
        m.no_ips_.push_back(IpNet{std::move(*ip), bits});
        added = true;
      }
      if (!added) m.no_names_.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return m;
}

bool ProxyMatcher::exempt(std::string_view host) const {
  // An IP host is checked only against the networks, never against name patterns.
  if (auto ip = parse_ip(host)) {
    for (const auto& net : no_ips_) {
      if (in_network(*ip, net.addr, net.prefix)) return true;
    }
    return false;
  }
  // "example.com" matches itself and "a.example.com" but not "badexample.com", because of the dot
  // check. ".example.com" matches the same names, including "example.com" itself. "*" matches any
  // name. All comparisons ignore ASCII case.
  for (const auto& e : no_names_) {
    if (iequals(host, e)) return true;
    if (e.starts_with('.') && iequals(host, std::string_view(e).substr(1))) return true;
    if (e == "*") return true;
    if (iends_with(host, e)) {
      if (e.starts_with('.')) return true;
      if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.') return true;
    }
  }
  return false;
}

std::optional<ProxyIntercept> ProxyMatcher::intercept(std::string_view uri) const {
  auto target = UriTarget::parse(uri);
  if (!target) return std::nullopt;
  return intercept(*target);
}

std::optional<ProxyIntercept> ProxyMatcher::intercept(const UriTarget& target) const {
  if (!has_intercepts()) return std::nullopt;
  // Brackets are removed so that an IPv6 literal parses in `exempt`.
  const std::string host = target.bare_host();
  if (exempt(host)) return std::nullopt;
  if (target.scheme == "http") return http_;
  if (target.scheme == "https") return https_;
  // Schemes other than http and https always connect directly.
  return std::nullopt;
}

}  // namespace forgel::http

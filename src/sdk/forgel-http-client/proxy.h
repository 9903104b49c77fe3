// Proxy settings of a connector and the matcher that decides, per request URI, whether and
// through which proxy a connection goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/forgel-types/debug.h"

namespace forgel {
class Uri;  // sdk/forgel-runtime-api/http.h
}  // namespace forgel

namespace forgel::http {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

class ProxySettings {
 public:
  enum class Mode : std::uint8_t { Environment, HttpOnly, HttpsOnly, AllTraffic, Disabled };

  static ProxySettings environment() { return ProxySettings(Mode::Environment); }
  static ProxySettings disabled() { return ProxySettings(Mode::Disabled); }
  static ProxySettings http_only(std::string uri, std::optional<ProxyCredentials> credentials = {},
                                 std::optional<std::string> no_proxy = {});
  static ProxySettings https_only(std::string uri, std::optional<ProxyCredentials> credentials = {},
                                  std::optional<std::string> no_proxy = {});
  static ProxySettings all_traffic(std::string uri,
                                   std::optional<ProxyCredentials> credentials = {},
                                   std::optional<std::string> no_proxy = {});

  Mode mode() const { return mode_; }
  const std::string& uri() const { return uri_; }
  const std::optional<ProxyCredentials>& credentials() const { return credentials_; }
  const std::optional<std::string>& no_proxy() const { return no_proxy_; }

 private:
  explicit ProxySettings(Mode m) : mode_(m) {}
  Mode mode_;
  std::string uri_;
  std::optional<ProxyCredentials> credentials_;
  std::optional<std::string> no_proxy_;
};

// Credentials never print.
void debug_fmt(DebugFormatter& f, const ProxySettings& s);

// A proxy chosen for a request: where it is and how to authenticate to it.
struct ProxyIntercept {
  enum class Auth : std::uint8_t { None, Basic, Pair };
  std::string scheme;  // http, https, socks4, socks4a, socks5, socks5h
  std::string host;    // without IPv6 brackets
  std::uint16_t port = 0;
  Auth auth = Auth::None;
  // Basic: the ready header value ("Basic " + base64); Pair: the user name and password.
  std::string basic;
  ProxyCredentials pair;

  bool is_https() const { return scheme == "https"; }
};

// The parts of a URI that proxy matching and connecting need.
struct UriTarget {
  std::string scheme;
  std::string host;  // as written, IPv6 brackets kept
  std::optional<std::uint16_t> port;

  // Accepts "scheme://[userinfo@]host[:port][/...]"; nothing when no authority can be read.
  static std::optional<UriTarget> parse(std::string_view uri);
  // The same as `parse(uri.as_string())`, from the parts the URI has already read.
  static std::optional<UriTarget> of(const Uri& uri);
  // The host without the brackets of an IPv6 literal.
  std::string bare_host() const;
  std::uint16_t port_or_default() const;
};

class ProxyMatcher {
 public:
  // Reads the environment when the settings ask for it. Never fails: a setting that does not
  // parse leaves its intercept out.
  static ProxyMatcher from_settings(const ProxySettings& settings);

  // The proxy for a request URI, or nothing for a direct connection.
  std::optional<ProxyIntercept> intercept(std::string_view uri) const;
  std::optional<ProxyIntercept> intercept(const UriTarget& target) const;

  bool has_intercepts() const { return http_.has_value() || https_.has_value(); }

 private:
  struct IpNet {
    std::vector<std::uint8_t> addr;  // 4 or 16 bytes
    unsigned prefix = 0;
  };
  std::optional<ProxyIntercept> http_;
  std::optional<ProxyIntercept> https_;
  std::vector<IpNet> no_ips_;
  std::vector<std::string> no_names_;

  bool exempt(std::string_view host) const;
};

// Parses a proxy URL as the matcher does (exposed for tests).
std::optional<ProxyIntercept> parse_proxy_url(std::string_view text);

}  // namespace forgel::http

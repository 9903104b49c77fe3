/*
 * Fetches credentials from a container credential endpoint over HTTP. provide_credentials reads an
 * optional authorization token from a file or an environment variable. It builds the request URL
 * either from a relative URI joined to the fixed base address, or from a full URI whose host must
 * be loopback or a listed container address unless the scheme is https. It then issues GETs,
 * retrying 500, 502, 503 and 504 with doubling backoff, and turns the JSON document into
 * Credentials. A shared State holds the config, the settings and one lazily built HTTP connector,
 * so copies of the provider share that connector.
 */
#include "sdk/config/container_credentials.h"

#include <arpa/inet.h>

#include <mutex>

#include "async/coro.h"
#include "sdk/config/credentials_document.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-runtime-api/blocking.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/body.h"

namespace nimbra::config {

namespace {

constexpr std::string_view kTarget = "nimbra_config::dockra";
// The container platform's fixed endpoint addresses.
constexpr std::string_view kBaseAddress = "169.254.171.2";
constexpr std::string_view kSecondAddress = "169.254.171.23";
constexpr std::string_view kIpV6Address = "fd00:4e49::23";

using forgel::log::Level;

// Accepts tab and every byte from 32 up except 127, so bytes above 127 pass. A token containing a
// tab passes, while one ending in a newline fails.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c == 127)) return false;
  return true;
}

// Feeds only the warning log, which reports a rejected token's length and this flag instead of the
// token itself.
bool ends_with_whitespace(std::string_view v) {
  if (v.empty()) return false;
  const char c = v.back();
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The endpoint (scheme and authority) and the path with query of the configured URI, or the
// reason the provider cannot be used.
struct Endpoint {
  std::string base;
  std::string path;
  std::optional<std::string> host_address;  // the checked address the request must go to
};

enum class Config { NotConfigured, Invalid, Configured };

// "[x]" becomes "x". Text without both brackets, such as "[x", is returned unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

}  // namespace

// Parses the text as IPv4 first, then as IPv6; text that is neither, such as a host name, is
// refused. Any IPv4 address whose first octet is 127 passes; other IPv4 addresses pass only when
// they equal one of the two listed ones.
bool container_address_allowed(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    const auto b = reinterpret_cast<const unsigned char*>(&v4);
    return b[0] == 127 || a == kBaseAddress || a == kSecondAddress;
  }
  in6_addr v6{}, want{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    // The IPv6 check compares the parsed 16 bytes, so any spelling of the listed address or of the
    // loopback address matches.
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    ::inet_pton(AF_INET6, std::string(kIpV6Address).c_str(), &want);
    return std::memcmp(&v6, &want, sizeof v6) == 0;
  }
  return false;
}

// Held through a shared_ptr, so copies of the provider and calls that are suspended all use one
// config and one connector.
struct DockraCredentialsProvider::State {
  ProviderConfig config;
  ContainerSettings settings;
  std::once_flag connector_once;
  forgel::SharedHttpConnector connector_;

  // Built on first use: a source that is never asked costs no connector (and no trust store).
  forgel::SharedHttpConnector connector() {
    std::call_once(connector_once, [this] {
      forgel::http::HttpConnectorBuilder b;
      b.connector_settings(
          forgel::HttpConnectorSettings(settings.connect_timeout, settings.read_timeout));
      if (config.sleep_impl()) b.sleep_impl(*config.sleep_impl());
      connector_ = b.build();
    });
    return connector_;
  }
};

DockraCredentialsProvider::DockraCredentialsProvider(ProviderConfig config,
                                                     ContainerSettings settings)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->settings = settings;
}

forgel::Awaitable<CredentialsResult> DockraCredentialsProvider::provide_credentials() const {
  // The local shared_ptr keeps State alive across every co_await, even if the provider object
  // itself is destroyed meanwhile.
  std::shared_ptr<State> s = state_;
  const Env& env = s->config.env();
  // The authorization value.
  std::optional<std::string> auth;
  // Logs where the token came from, its length and a trailing-whitespace flag, never its value.
  auto invalid_token = [&](std::string_view from, std::string_view value) {
    forgel::log::emit(Level::Warn, kTarget,
                      std::string("invalid auth token from ") + std::string(from),
                      {{"token_length", std::to_string(value.size())},
                       {"ends_with_whitespace", ends_with_whitespace(value) ? "true" : "false"}});
    return CredentialsError::invalid_configuration(base::box_error(
        "the auth token could not be used as an HTTP header value. failed to parse header value"));
  };
  // The file variable takes precedence: when it is set, the token variable is not read, and an
  // unreadable file ends the call instead of falling back. File contents are used verbatim, so a
  // trailing newline makes the token invalid.
  if (auto file = env.get("NIMBRA_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto bytes = s->config.fs().read_file(*file);
    if (!bytes) {
      co_return std::unexpected(CredentialsError::provider_error(
          "failed to read the container authorization token file: " + bytes.error().message()));
    }
    if (!valid_header_value(*bytes)) co_return std::unexpected(invalid_token("file", *bytes));
    auth = std::move(*bytes);
  } else if (auto token = env.get("NIMBRA_CONTAINER_AUTHORIZATION_TOKEN")) {
    if (!valid_header_value(*token)) co_return std::unexpected(invalid_token("env", *token));
    auth = std::move(*token);
  }
  // The endpoint.
  std::string url;
  // A relative URI takes precedence over a full one. Leading slashes are dropped, so "/v2/c" and
  // "v2/c" both become the base address followed by "/v2/c".
  if (auto rel = env.get("NIMBRA_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    std::string path = *rel;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    url = "http://" + std::string(kBaseAddress) + "/" + path;
  } else if (auto full = env.get("NIMBRA_CONTAINER_CREDENTIALS_FULL_URI")) {
    auto invalid = [&](std::string reason) {
      return CredentialsError::invalid_configuration(
          base::box_error("invalid full URI for Dockra provider (" + reason + "): " + *full));
    };
    auto uri = forgel::Uri::parse(*full);
    if (!uri) co_return std::unexpected(invalid("URI was invalid"));
    std::string scheme(uri->scheme());
    // Lowercased so that "HTTPS" counts as https; only https URIs skip the host checks below.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https") {
      std::string_view authority = uri->authority();
      // Drops any user information, cutting at the last '@'.
      if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
      std::string host;
      // A bracketed host is taken through ']' and then unbracketed; otherwise the host stops at
      // the first ':' so a port is dropped. "user@host:8080" gives "host".
      if (!authority.empty() && authority.front() == '[') {
        host = strip_brackets(authority.substr(0, authority.find(']') + 1));
      } else {
        host = std::string(authority.substr(0, authority.find(':')));
      }
      if (host.empty()) co_return std::unexpected(invalid("URI did not specify a host"));
      // The parsed bytes are discarded: only whether the host is a literal of either family
      // matters, and in6_addr is large enough for both.
      in6_addr any{};
      const bool literal = ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
                           ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
      if (literal) {
        if (!container_address_allowed(host)) {
          co_return std::unexpected(invalid("URI did not refer to an allowed IP address"));
        }
      } else {
        // For a host name, every resolved address must be allowed; one address outside the list
        // rejects the whole URI.
        auto resolving = forgel::resolve_host(host);
        auto addrs = co_await std::move(resolving);
        if (!addrs) {
          co_return std::unexpected(invalid("failed to perform DNS lookup while validating URI"));
        }
        for (const std::string& a : *addrs) {
          if (!container_address_allowed(a)) {
            forgel::log::emit(Level::Warn, kTarget,
                              "HTTP credential provider cannot be used: Address does not resolve "
                              "to an allowed IP.",
                              {{"addr", a}});
            co_return std::unexpected(invalid("URI did not refer to an allowed IP address"));
          }
        }
        // Connect to the address that was checked, not to a second lookup's answer.
        if (!addrs->empty()) {
          // Substitutes the first resolved address for the first occurrence of the host text,
          // bracketing it if it is IPv6. A name on port 8080 that resolves to a loopback IPv4
          // address becomes that address, still on port 8080.
          const std::string& a = addrs->front();
          const std::string literal_host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
          std::string rebuilt = *full;
          const auto pos = rebuilt.find(host);
          if (pos != std::string::npos) rebuilt.replace(pos, host.size(), literal_host);
          url = rebuilt;
        }
      }
    }
    // url is still empty for https, for literal hosts and when the lookup returned no addresses;
    // the full URI is then used as given.
    if (url.empty()) url = *full;
  } else {
    co_return std::unexpected(
        CredentialsError::not_loaded(std::string("Dockra provider not configured")));
  }
  auto uri = forgel::Uri::parse(url);
  if (!uri) {
    co_return std::unexpected(CredentialsError::invalid_configuration(
        base::box_error("invalid relative URI for Dockra provider: " + url)));
  }
  auto backoff = s->settings.initial_backoff;
  // attempt counts from 1. Only 500, 502, 503 and 504 are retried, and only while attempt is below
  // max_attempts. Backoff doubles without a cap, so from 100 ms the waits are 100, 200 and 400 ms;
  // without a sleep implementation, retries follow at once.
  for (std::uint32_t attempt = 1;; ++attempt) {
    forgel::Request request("GET", *uri);
    request.headers.insert("accept", "application/json");
    if (auth) request.headers.insert("authorization", *auth, true);
    forgel::SharedHttpConnector conn = s->connector();
    auto calling = conn->call(std::move(request));
    forgel::ConnectorResult r = co_await std::move(calling);
    // Connection failures and time-outs end the call at once, without a retry.
    if (!r) {
      co_return std::unexpected(CredentialsError::unhandled(
          std::make_unique<forgel::ConnectorError>(std::move(r.error()))));
    }
    const std::uint16_t status = r->status.as_u16();
    const bool retry = status == 500 || status == 502 || status == 503 || status == 504;
    if (retry && attempt < s->settings.max_attempts) {
      if (s->config.sleep_impl()) {
        forgel::SharedAsyncSleep sleep = *s->config.sleep_impl();
        auto sleeping = sleep->sleep(backoff);
        co_await std::move(sleeping);
      }
      backoff *= 2;
      continue;
    }
    // A retryable status on the final attempt also ends here, as a non-success error.
    if (status < 200 || status > 299) {
      co_return std::unexpected(CredentialsError::provider_error(
          "Non-success status from HTTP credential provider: StatusCode(" + std::to_string(status) +
          ")"));
    }
    auto collecting = forgel::collect(r->body);
    auto bytes = co_await std::move(collecting);
    if (!bytes)
      co_return std::unexpected(
          CredentialsError::provider_error(std::string("failed to read the answer")));
    std::string body = std::move(*bytes).into_bytes().to_string();
    if (!base::is_valid_utf8(body)) {
      co_return std::unexpected(CredentialsError::unhandled(base::box_error("invalid utf-8")));
    }
    auto doc = parse_credentials_document(body);
    // The raw answer holds the secret key, so its buffer is zeroed as soon as parsing is done,
    // before any of the returns below.
    std::fill(body.begin(), body.end(), '\0');
    if (!doc) {
      co_return std::unexpected(CredentialsError::unhandled(
          std::make_unique<CredentialsDocumentError>(std::move(doc.error()))));
    }
    if (auto* refused = std::get_if<RefusedCredentials>(&*doc)) {
      co_return std::unexpected(CredentialsError::provider_error(
          "failed to load credentials [" + refused->code + "]: " + refused->message));
    }
    auto& issued = std::get<IssuedCredentials>(*doc);
    std::optional<AccountId> account;
    if (issued.account_id) account = AccountId{*issued.account_id};
    Credentials c = Credentials::builder()
                        .access_key_id(std::move(issued.access_key_id))
                        .secret_access_key(std::move(issued.secret_access_key))
                        .session_token(std::move(issued.session_token))
                        .expires_after(issued.expiration)
                        .account_id(std::move(account))
                        .provider_name("DockraContainer")
                        .build();
    c.feature_list_mut().push_back(CredentialFeature::CredentialsHttp);
    co_return c;
  }
}

}  // namespace nimbra::config

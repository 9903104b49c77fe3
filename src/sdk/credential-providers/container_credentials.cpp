/*
 * Loads credentials for a container from an HTTP endpoint named by environment variables. The
 * endpoint is worked out once per provider and kept in shared state. A relative URI is joined to a
 * fixed base address. A full URI is checked so that non-HTTPS requests reach only loopback or the
 * platform's fixed addresses; a host name is resolved and replaced by the first checked address.
 * The outcome is a configured HTTP provider, not configured, or an invalid configuration, and it
 * is cached in an async once-cell. Each provide_credentials call first rereads the authorization
 * token, then awaits the cached endpoint and passes the token to the HTTP provider's fetch.
 */
#include "sdk/credential-providers/container_credentials.h"

#include <arpa/inet.h>

#include <variant>

#include "async/coro.h"
#include "async/once_cell.h"
#include "sdk/credential-providers/credentials_document.h"
#include "sdk/credential-providers/http_credential_provider.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/orchestrator/dns.h"

namespace nimbra::config {

namespace {

constexpr std::string_view kContainerCredentialsTarget = "nimbra_config::dockra";
// The container platform's fixed endpoint addresses.
constexpr std::string_view kBaseAddress = "169.254.171.2";
constexpr std::string_view kSecondAddress = "169.254.171.23";
constexpr std::string_view kIpV6Address = "fd00:4e49::23";

using forgel::log::Level;

// Refuses control characters other than tab, and DEL. For example "a\tb" passes, while "abc\n"
// fails on the newline. Bytes of 128 and above pass.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c == 127)) return false;
  return true;
}

// Lets a warning say whether a refused token has trailing whitespace, such as a newline left at
// the end of a file, without logging the token itself.
bool ends_with_whitespace(std::string_view v) {
  if (v.empty()) return false;
  const char c = v.back();
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// "[::1]" becomes "::1". Anything not wrapped in both brackets, including a lone "[", is returned
// unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

}  // namespace

// Accepts only literal addresses; host names and other text fail the parses and return false.
bool container_address_allowed(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    const auto b = reinterpret_cast<const unsigned char*>(&v4);
    return b[0] == 127 || a == kBaseAddress || a == kSecondAddress;
  }
  in6_addr v6{}, want{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    // IPv6 addresses are compared as parsed bytes, so "FD00:4E49:0::23" matches the fixed address
    // just as "fd00:4e49::23" does.
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    ::inet_pton(AF_INET6, std::string(kIpV6Address).c_str(), &want);
    return std::memcmp(&v6, &want, sizeof v6) == 0;
  }
  return false;
}

namespace {

// Why the container endpoint could not be configured. Its text is what the provider's error
// shows; its debug form names the failure as the provider's state prints it, e.g.
// `InvalidFullUri { err: InvalidFullUriError { kind: DisallowedIP }, uri: "http://..." }`.
class ContainerConfigError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { InvalidRelativeUri, InvalidFullUri };
  // The order of these values must match the kNames table in fmt_debug, which is indexed by the
  // value.
  enum class FullUriKind : std::uint8_t {
    InvalidUri,
    NoDnsResolver,
    MissingHost,
    DisallowedIP,
    DnsLookupFailed
  };

  // `err` is the URI parser's error, or null when the text itself was refused (it is then
  // printed as that text).
  static ContainerConfigError relative(std::string uri, std::string why, forgel::SharedError err) {
    // full_kind is filled in only to complete the object; for a relative error it is never read.
    return ContainerConfigError(Kind::InvalidRelativeUri, FullUriKind::InvalidUri, std::move(uri),
                                std::move(why), std::move(err));
  }
  // `err` is the parser's error (InvalidUri) or the resolver's (DnsLookupFailed), when known.
  static ContainerConfigError full(FullUriKind kind, std::string uri,
                                   forgel::SharedError err = nullptr) {
    return ContainerConfigError(Kind::InvalidFullUri, kind, std::move(uri), {}, std::move(err));
  }

  void fmt_display(std::string& out) const override {
    if (kind_ == Kind::InvalidRelativeUri) {
      out += "invalid relative URI for Dockra provider (" + why_ + "): " + uri_;
      return;
    }
    out += "invalid full URI for Dockra provider (";
    out += full_text();
    out += "): " + uri_;
  }
  void fmt_debug(forgel::DebugFormatter& f) const override {
    // The cause is the wrapped error's own debug form when there is one. Otherwise it is the
    // reason text, quoted.
    const auto cause = [&](forgel::DebugFormatter& g) {
      if (err_) {
        err_->fmt_debug(g);
      } else {
        g.write_quoted(kind_ == Kind::InvalidRelativeUri ? why_ : std::string(full_text()));
      }
    };
    if (kind_ == Kind::InvalidRelativeUri) {
      forgel::DebugStruct(f, "InvalidRelativeUri")
          .field("err", forgel::DebugWith{cause})
          .field("uri", uri_)
          .finish();
      return;
    }
    const auto kind = [&](forgel::DebugFormatter& g) {
      constexpr std::string_view kNames[] = {"InvalidUri", "NoDnsResolver", "MissingHost",
                                             "DisallowedIP", "DnsLookupFailed"};
      const std::string_view name = kNames[static_cast<std::size_t>(full_kind_)];
      // Only these two kinds print a cause, as a tuple such as DnsLookupFailed(...). The other
      // kinds print their bare name.
      if (full_kind_ == FullUriKind::InvalidUri || full_kind_ == FullUriKind::DnsLookupFailed) {
        forgel::DebugTuple(g, name).field(forgel::DebugWith{cause}).finish();
      } else {
        g.write(name);
      }
    };
    const auto err = [&](forgel::DebugFormatter& g) {
      forgel::DebugStruct(g, "InvalidFullUriError").field("kind", forgel::DebugWith{kind}).finish();
    };
    forgel::DebugStruct(f, "InvalidFullUri")
        .field("err", forgel::DebugWith{err})
        .field("uri", uri_)
        .finish();
  }

 private:
  ContainerConfigError(Kind kind, FullUriKind full_kind, std::string uri, std::string why,
                       forgel::SharedError err)
      : kind_(kind),
        full_kind_(full_kind),
        uri_(std::move(uri)),
        why_(std::move(why)),
        err_(std::move(err)) {}

  std::string_view full_text() const {
    switch (full_kind_) {
      case FullUriKind::InvalidUri:
        return "URI was invalid";
      case FullUriKind::NoDnsResolver:
        return "no DNS resolver was provided";
      case FullUriKind::MissingHost:
        return "URI did not specify a host";
      case FullUriKind::DisallowedIP:
        return "URI did not refer to an allowed IP address";
      case FullUriKind::DnsLookupFailed:
        return "failed to perform DNS lookup while validating URI";
    }
    // Reached only for a value outside the enum.
    return "URI was invalid";
  }

  Kind kind_;
  FullUriKind full_kind_;
  std::string uri_;
  std::string why_;
  forgel::SharedError err_;
};
using FullUriKind = ContainerConfigError::FullUriKind;

using FullUriResult = std::expected<std::string, ContainerConfigError>;

// The host of a URI's authority: without user information, port and square brackets.
std::string authority_host(std::string_view authority) {
  // The last '@' ends the user information. So "u@h@host:80" gives "host", and
  // "user@[fd00:4e49::23]:80" gives "fd00:4e49::23".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return strip_brackets(
        authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool is_ip_literal(const std::string& host) {
  // in6_addr is large enough to hold the result of either parse; the parsed bytes are discarded.
  in6_addr any{};
  return ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

std::unexpected<ContainerConfigError> full_uri_error(FullUriKind kind, std::string value,
                                                     forgel::SharedError err = nullptr) {
  return std::unexpected(ContainerConfigError::full(kind, std::move(value), std::move(err)));
}

// The checked URI (a host name replaced by the address that was checked), or why not.
base::Awaitable<FullUriResult> check_full_uri(std::string value, forgel::SharedDnsResolver dns) {
  // A parse failure keeps the parser's error as the cause, and the returned text is the unchanged
  // input.
  auto uri = forgel::Uri::parse(value);
  if (!uri)
    co_return full_uri_error(FullUriKind::InvalidUri, value,
                             forgel::share_error(std::move(uri).error()));
  std::string scheme(uri->scheme());
  // The scheme is lowercased only for this comparison; the URI returned below keeps its original
  // spelling.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // HTTPS URIs are returned as given, with no host or address check.
  if (scheme == "https") co_return value;
  const std::string host = authority_host(uri->authority());
  if (host.empty()) co_return full_uri_error(FullUriKind::MissingHost, value);
  // A host without a scheme (a bare "host:port") passes the address check but names no protocol
  // to speak; it is refused rather than guessed at.
  if (scheme.empty()) co_return full_uri_error(FullUriKind::InvalidUri, value);
  if (is_ip_literal(host)) {
    if (!container_address_allowed(host)) {
      co_return full_uri_error(FullUriKind::DisallowedIP, value);
    }
    co_return value;
  }
  auto resolving = dns->resolve(host);
  auto addrs = co_await std::move(resolving);
  if (!addrs) {
    co_return full_uri_error(FullUriKind::DnsLookupFailed, value,
                             forgel::share_error(std::move(addrs).error()));
  }
  // Every resolved address must be allowed. A single disallowed one refuses the whole name and is
  // logged with that address.
  for (const std::string& a : *addrs) {
    if (!container_address_allowed(a)) {
      forgel::log::emit(Level::Warn, kContainerCredentialsTarget,
                        "HTTP credential provider cannot be used: Address does not resolve to an "
                        "allowed IP.",
                        {{"addr", a}});
      co_return full_uri_error(FullUriKind::DisallowedIP, value);
    }
  }
  // The request goes to an address that was checked, never to a second lookup's answer; a name
  // with no address at all has nothing checked to connect to.
  if (addrs->empty()) {
    co_return full_uri_error(FullUriKind::DisallowedIP, value);
  }
  const std::string& a = addrs->front();
  const std::string literal = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  std::string authority(uri->authority());
  // The last match of the host is replaced, so user information that contains the same text is
  // left untouched.
  const auto pos = authority.rfind(host);
  authority.replace(pos, host.size(), literal);
  co_return std::string(uri->scheme()) + "://" + authority + uri->path_and_query();
}

// The relative URI on the fixed endpoint: only its path and query count, so the variable can
// never send the request to another host.
std::expected<std::string, ContainerConfigError> join_relative_uri(const std::string& value) {
  auto uri = forgel::Uri::parse(value);
  // An empty value is refused with the reason "empty string" and no cause. A parse failure logs
  // the parser's message and keeps its error as the cause.
  if (!uri || value.empty()) {
    const std::string err = uri ? std::string("empty string") : uri.error().to_string();
    forgel::log::emit(Level::Warn, kContainerCredentialsTarget,
                      "invalid URI loaded from environment", {{"uri", err}});
    return std::unexpected(ContainerConfigError::relative(
        value, err, uri ? nullptr : forgel::share_error(std::move(uri).error())));
  }
  // When the parse finds an authority but no scheme, the path is dropped and the request goes to
  // the root of the base address.
  std::string pq = uri->authority().empty() || !uri->scheme().empty() ? uri->path_and_query() : "";
  if (!pq.empty() && pq.front() == '/') pq.erase(0, 1);
  return "http://" + std::string(kBaseAddress) + "/" + pq;
}

struct NotConfigured {};
struct InvalidConfiguration {
  ContainerConfigError error;
};
using EndpointState = std::variant<HttpCredentialProvider, NotConfigured, InvalidConfiguration>;

}  // namespace

// Held through a shared_ptr, so a running fetch and the once-cell's initialiser keep the state
// alive even if the provider is destroyed.
struct DockraCredentialsProvider::State {
  ProviderConfig config;
  ContainerSettings settings;
  async::AsyncOnceCell<EndpointState> endpoint;
};

DockraCredentialsProvider::DockraCredentialsProvider(ProviderConfig config,
                                                     ContainerSettings settings)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->settings = std::move(settings);
}

namespace {

// The relative variable wins when both URI variables are set; the full URI is then never checked.
base::Awaitable<EndpointState> resolve_endpoint_state(
    std::shared_ptr<DockraCredentialsProvider::State> s) {
  const Env& env = s->config.env();
  std::string url;
  if (auto rel = env.get("NIMBRA_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    auto joined = join_relative_uri(*rel);
    if (!joined) co_return InvalidConfiguration{std::move(joined).error()};
    url = std::move(*joined);
  } else if (auto full = env.get("NIMBRA_CONTAINER_CREDENTIALS_FULL_URI")) {
    // Without a resolver in the settings, a runtime DNS resolver is created for this check only.
    forgel::SharedDnsResolver dns =
        s->settings.dns ? *s->settings.dns
                        : std::make_shared<forgel::orchestrator::RuntimeDnsResolver>();
    auto checking = check_full_uri(*full, std::move(dns));
    auto checked = co_await std::move(checking);
    if (!checked) co_return InvalidConfiguration{std::move(checked).error()};
    url = std::move(*checked);
  } else {
    co_return NotConfigured{};
  }
  auto uri = forgel::Uri::parse(url);
  if (!uri)
    co_return InvalidConfiguration{ContainerConfigError::full(
        FullUriKind::InvalidUri, url, forgel::share_error(std::move(uri).error()))};
  std::string path = uri->path_and_query();
  if (path.empty()) path = "/";
  std::string endpoint = std::string(uri->scheme()) + "://" + std::string(uri->authority()) + "/";
  co_return HttpCredentialProvider::builder()
      .configure(s->config)
      .connect_timeout(s->settings.connect_timeout.value_or(std::chrono::seconds(2)))
      .read_timeout(s->settings.read_timeout.value_or(std::chrono::seconds(5)))
      .max_attempts(s->settings.max_attempts)
      .initial_backoff(s->settings.initial_backoff)
      .build("DockraContainer", std::move(endpoint), std::move(path));
}

}  // namespace

// Copies the shared state pointer so that the coroutine frame owns it across its suspension
// points.
base::Awaitable<CredentialsResult> DockraCredentialsProvider::provide_credentials() const {
  std::shared_ptr<State> s = state_;
  const Env& env = s->config.env();
  // The authorization value, read again on every fetch.
  std::optional<SecretString> auth;
  // The warning records only the token's length and whether it ends in whitespace, never its
  // value.
  auto invalid_token = [&](std::string_view from, std::string_view value) {
    forgel::log::emit(Level::Warn, kContainerCredentialsTarget,
                      std::string("invalid auth token from ") + std::string(from),
                      {{"token_length", std::to_string(value.size())},
                       {"ends_with_whitespace", ends_with_whitespace(value) ? "true" : "false"}});
    return CredentialsError::invalid_configuration(base::box_error(
        "the auth token could not be used as an HTTP header value. failed to parse header value"));
  };
  // The token file takes precedence over the token variable. A read failure is a provider error,
  // so a chain stops here rather than skipping the provider.
  if (auto file = env.get("NIMBRA_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto bytes = s->config.fs().read_file(*file);
    if (!bytes) {
      co_return std::unexpected(CredentialsError::provider_error(
          "failed to read the container authorization token file '" + *file +
          "' named by NIMBRA_CONTAINER_AUTHORIZATION_TOKEN_FILE: " + bytes.error().message()));
    }
    SecretString value(std::move(*bytes));
    if (!valid_header_value(value.view()))
      co_return std::unexpected(invalid_token("file", value.view()));
    auth = std::move(value);
  } else if (auto token = env.get("NIMBRA_CONTAINER_AUTHORIZATION_TOKEN")) {
    SecretString value(std::move(*token));
    if (!valid_header_value(value.view()))
      co_return std::unexpected(invalid_token("env", value.view()));
    auth = std::move(value);
  }
  // Only the first call runs resolve_endpoint_state. Later calls reuse its outcome, so changes to
  // the URI variables after that are not seen, while the token is still read afresh each time.
  auto initialising = s->endpoint.get_or_init([s]() { return resolve_endpoint_state(s); });
  EndpointState state = co_await std::move(initialising);
  if (std::holds_alternative<NotConfigured>(state)) {
    co_return std::unexpected(
        CredentialsError::not_loaded(std::string("Dockra provider not configured")));
  }
  // The cached error is copied into a new box, so the cached state stays intact for later calls.
  if (auto* bad = std::get_if<InvalidConfiguration>(&state)) {
    co_return std::unexpected(CredentialsError::invalid_configuration(
        std::make_unique<ContainerConfigError>(bad->error)));
  }
  auto fetching = std::get<HttpCredentialProvider>(state).fetch_credentials(std::move(auth));
  co_return co_await std::move(fetching);
}

// Prints no token, since the token lives only inside a call to provide_credentials.
void DockraCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  // The cell shows which state the first fetch settled on; the invalid configuration's text is
  // the variable's value and carries no secret.
  const std::optional<EndpointState> state = state_->endpoint.get();
  const ContainerSettings& b = state_->settings;
  forgel::DebugStruct(f, "DockraCredentialsProvider")
      .field("inner", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               forgel::DebugStruct(g, "OnceCell")
                   .field("value", forgel::DebugWith{[&](forgel::DebugFormatter& h) {
                            // "None" shows that no fetch has resolved the endpoint yet.
                            if (!state) {
                              h.write("None");
                              return;
                            }
                            forgel::DebugTuple some(h, "Some");
                            if (const auto* p = std::get_if<HttpCredentialProvider>(&*state)) {
                              some.field(forgel::DebugWith{[&](forgel::DebugFormatter& k) {
                                forgel::DebugTuple(k, "Configured").field(*p).finish();
                              }});
                            } else if (std::holds_alternative<NotConfigured>(*state)) {
                              some.field(forgel::DebugRaw{"NotConfigured"});
                            } else {
                              some.field(forgel::DebugWith{[&](forgel::DebugFormatter& k) {
                                forgel::DebugTuple(k, "InvalidConfiguration")
                                    .field(std::get<InvalidConfiguration>(*state).error)
                                    .finish();
                              }});
                            }
                            some.finish();
                          }})
                   .finish();
             }})
      .field("env", state_->config.env())
      .field("fs", state_->config.fs())
      .field("builder", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               forgel::DebugStruct(g, "Builder")
                   .field("provider_config", std::optional<ProviderConfig>(state_->config))
                   .field("dns", b.dns)
                   .field("connect_timeout",
                          b.connect_timeout ? std::optional<forgel::Duration>(*b.connect_timeout)
                                            : std::nullopt)
                   .field("read_timeout", b.read_timeout
                                              ? std::optional<forgel::Duration>(*b.read_timeout)
                                              : std::nullopt)
                   .finish();
             }})
      .finish();
}

}  // namespace nimbra::config

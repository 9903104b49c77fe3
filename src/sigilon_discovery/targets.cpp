/*
 * Turns configured ports and SNI names into probe targets and checks the addresses they go to.
 * build_targets walks the port map and emits one SNI-less target per port, followed by one target
 * per name that is_valid_dns_hostname accepts. Every target gets the same primary address and
 * optional fallback. targets_for takes that pair from a checked ProbeAddresses, and
 * loopback_targets takes it from the two loopback constants. Addresses stay as raw bytes, parsed
 * and printed through inet_pton and inet_ntop.
 */
#include "sigilon_discovery/targets.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/utf8.h"
#include "common/logging/log.h"

namespace keystead::discovery {
namespace {

constexpr std::string_view kTargetsTarget = "sigilon_discovery::resolvers";

// True when any code point of valid UTF-8 text is Unicode white space, so a name carrying a
// no-break or similar space is refused before the byte-level label rule runs.
bool has_unicode_space(std::string_view text) {
  if (!base::is_valid_utf8(text)) {
    // Not text at all: the label rule below refuses it anyway.
    return false;
  }
  for (std::size_t pos = 0; pos < text.size();) {
    if (base::is_unicode_white_space(base::decode_utf8_at(text, pos))) return true;
  }
  return false;
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// IPv4 is tried first and fills only the first four bytes. Text that is not dotted IPv4 is retried
// as IPv6 with v6 set. Example: "::1" fails the IPv4 parse and yields the same value as
// v6_loopback.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

IpAddress IpAddress::v4_loopback() {
  IpAddress a;
  a.bytes[0] = 127;
  a.bytes[3] = 1;
  return a;
}

IpAddress IpAddress::v6_loopback() {
  IpAddress a;
  a.v6 = true;
  a.bytes[15] = 1;
  return a;
}

std::string IpAddress::to_string() const {
  // The buffer is sized for the longer IPv6 text, so it serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_connectable(const IpAddress& a) noexcept {
  if (!a.v6) {
    const bool zero = a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0;
    const bool broadcast =
        a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255;
    const bool multicast = a.bytes[0] >= 224 && a.bytes[0] <= 239;
    return !zero && !broadcast && !multicast;
  }
  bool unspecified = true;
  for (auto b : a.bytes) unspecified = unspecified && b == 0;
  return !unspecified && a.bytes[0] != 0xFF;
}

std::expected<ProbeAddresses, UnconnectableAddress> ProbeAddresses::make(
    IpAddress primary, std::optional<IpAddress> fallback) {
  using Kind = UnconnectableAddress::Kind;
  // The primary is checked first, so when both addresses are unconnectable the error names the
  // primary.
  if (!is_connectable(primary))
    return std::unexpected(UnconnectableAddress{Kind::PrimaryNotConnectable, primary});
  if (fallback && !is_connectable(*fallback))
    return std::unexpected(UnconnectableAddress{Kind::FallbackNotConnectable, *fallback});
  return ProbeAddresses{primary, fallback};
}

std::string ProbeTarget::display() const {
  auto address = primary.v6 ? fmt::format("[{}]:{}", primary.to_string(), port)
                            : fmt::format("{}:{}", primary.to_string(), port);
  if (sni) return fmt::format("{} (sni={})", address, *sni);
  return address + " (no sni)";
}

std::optional<std::string> is_valid_dns_hostname(std::string_view name) {
  std::string_view c = name;
  // Exactly one trailing dot is dropped before the checks. The later ends_with test then refuses a
  // name that still ends in a dot: "host.." becomes "host." and is refused.
  if (c.ends_with('.')) c.remove_suffix(1);
  if (c.empty() || c.size() > 253) return std::nullopt;
  if (has_unicode_space(c)) return std::nullopt;
  if (c.find('\0') != std::string_view::npos) return std::nullopt;
  if (IpAddress::parse(c)) return std::nullopt;
  if (c.ends_with('.')) return std::nullopt;
  auto last_dot = c.rfind('.');
  auto last = last_dot == std::string_view::npos ? c : c.substr(last_dot + 1);
  bool all_digits = !last.empty();
  for (char ch : last) all_digits = all_digits && ch >= '0' && ch <= '9';
  if (all_digits) return std::nullopt;
  std::string_view rest = c;
  // Each dot-separated label must be 1 to 63 bytes of ASCII letters, digits and hyphens, and may
  // neither start nor end with a hyphen. An empty label, as in "a..b" or a leading dot, fails
  // here.
  for (;;) {
    auto dot = rest.find('.');
    auto label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::nullopt;
    for (char ch : label)
      if (!is_label_byte(ch)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::string(c);
}

std::vector<ProbeTarget> build_targets(const PortMap& ports, const IpAddress& primary,
                                       const std::optional<IpAddress>& fallback) {
  std::vector<ProbeTarget> out;
  for (const auto& [port, names] : ports) {  // std::map: ascending
    // Port 0 is skipped together with all its names, and no warning is logged for them.
    if (port == 0) continue;
    out.push_back(ProbeTarget{port, std::nullopt, primary, fallback});
    for (const auto& name : names) {
      auto accepted = is_valid_dns_hostname(name);
      if (!accepted) {
        logging::warn(kTargetsTarget,
                      "ignoring invalid SNI {} for port {}: not a valid DNS hostname", name, port);
        continue;
      }
      // The stored name is the accepted form with its trailing dot removed: "example.com." is
      // probed with sni=example.com.
      out.push_back(ProbeTarget{port, std::move(*accepted), primary, fallback});
    }
  }
  return out;
}

std::vector<ProbeTarget> targets_for(const ProbeAddresses& addresses, const PortMap& ports) {
  return build_targets(ports, addresses.primary, addresses.fallback);
}

std::vector<ProbeTarget> loopback_targets(const PortMap& ports) {
  return build_targets(ports, IpAddress::v4_loopback(), IpAddress::v6_loopback());
}

}  // namespace keystead::discovery

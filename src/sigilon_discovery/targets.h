// Probe targets: the configured ports and SNI names turned into one flat list of things to
// probe on the host's loopback pair, with the address check and the target's display text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keystead::discovery {

// An IPv4 or IPv6 address, kept as bytes (no name resolution anywhere in discovery).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4_loopback();
  static IpAddress v6_loopback();
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// False for addresses no TCP connection can go to: 0.0.0.0, 255.255.255.255, 224.0.0.0/4, ::
// and ff00::/8.
bool is_connectable(const IpAddress& address) noexcept;

// Which address of a pair no connection can go to, and that address.
struct UnconnectableAddress {
  enum class Kind : std::uint8_t { PrimaryNotConnectable, FallbackNotConnectable } kind;
  IpAddress address;
  friend bool operator==(const UnconnectableAddress&, const UnconnectableAddress&) = default;
};

struct ProbeAddresses {
  IpAddress primary;
  std::optional<IpAddress> fallback;

  // The primary is tested first.
  static std::expected<ProbeAddresses, UnconnectableAddress> make(
      IpAddress primary, std::optional<IpAddress> fallback);
};

struct ProbeTarget {
  std::uint16_t port = 0;
  std::optional<std::string> sni;
  IpAddress primary;
  std::optional<IpAddress> fallback;

  // "127.0.0.1:443 (no sni)", "[::1]:443 (sni=example.com)": the primary address only.
  std::string display() const;
};

using PortMap = std::map<std::uint16_t, std::vector<std::string>>;

// The name without one trailing dot when it is an acceptable SNI host name.
std::optional<std::string> is_valid_dns_hostname(std::string_view name);

// Ports ascending (0 skipped); per port the target without SNI, then one per valid name in
// configured order. Invalid names are left out with a warning.
std::vector<ProbeTarget> build_targets(const PortMap& ports, const IpAddress& primary,
                                       const std::optional<IpAddress>& fallback);
std::vector<ProbeTarget> targets_for(const ProbeAddresses& addresses, const PortMap& ports);
std::vector<ProbeTarget> loopback_targets(const PortMap& ports);

}  // namespace keystead::discovery

#pragma once
// What a channel was started with, as plain text and numbers: the checked arguments of
// VpnChannel::StartExistingTransports. The channel records them, and its backend sets up the
// virtual interface from them.
#include <cstdint>
#include <vector>

#include "platform/foundation/Text.h"
#include "platform/vpn/VpnDomainName.h"

namespace platform::vpn {

struct RouteParameters {
  hstring address;
  std::uint8_t prefixSize = 0;
  friend bool operator==(const RouteParameters&, const RouteParameters&) = default;
};

struct DomainNameParameters {
  hstring name;
  VpnDomainNameType type = VpnDomainNameType::Suffix;
  std::vector<hstring> dnsServers;
  std::vector<hstring> proxyServers;
  friend bool operator==(const DomainNameParameters&, const DomainNameParameters&) = default;
};

struct ChannelStartParameters {
  std::vector<hstring> clientIpv4Addresses;
  std::vector<hstring> clientIpv6Addresses;
  bool hasInterfaceId = false;
  std::vector<RouteParameters> ipv4InclusionRoutes;
  std::vector<RouteParameters> ipv4ExclusionRoutes;
  std::vector<RouteParameters> ipv6InclusionRoutes;
  std::vector<RouteParameters> ipv6ExclusionRoutes;
  bool excludeLocalSubnets = false;
  std::vector<DomainNameParameters> domainNames;
  std::uint32_t mtuSize = 0;
  std::uint32_t maxFrameSize = 0;
  bool reserved = false;
  friend bool operator==(const ChannelStartParameters&, const ChannelStartParameters&) = default;
};

}  // namespace platform::vpn

#pragma once
// Checks the arguments of VpnChannel::StartExistingTransports and turns them into the channel's
// start parameters. Anything the channel cannot set up raises PlatformError(E_INVALIDARG) with a
// message that names the offending value.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Inspectable.h"
#include "platform/net/HostName.h"
#include "platform/vpn/ChannelStartParameters.h"
#include "platform/vpn/VpnDomainName.h"
#include "platform/vpn/VpnRouteAssignment.h"

namespace platform::vpn {

inline constexpr std::uint32_t kMinimumMtu = 68;      // the smallest MTU IPv4 allows
inline constexpr std::uint32_t kMaximumMtu = 65535;   // the largest IP packet

// PlatformError(E_INVALIDARG) naming `what` ("The MTU") unless kMinimumMtu <= mtu <= kMaximumMtu.
void CheckMtu(std::uint32_t mtu, const std::string& what);

ChannelStartParameters CheckStartParameters(const std::vector<net::HostName>& assignedClientIPv4List,
                                            const std::vector<net::HostName>& assignedClientIPv6List,
                                            const std::shared_ptr<IInspectable>& vpnInterfaceId,
                                            const VpnRouteAssignment& routeScope,
                                            const VpnDomainNameAssignment& namespaceScope, std::uint32_t mtuSize,
                                            std::uint32_t maxFrameSize, bool reserved);

}  // namespace platform::vpn

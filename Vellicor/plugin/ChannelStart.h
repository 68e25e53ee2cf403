#pragma once
// Channel configuration and start: the client address inside the tunnel, the one IPv4 route, the
// name servers and the packet sizes.
#include <cstdint>

#include "Vellicor/plugin/HVVPNService.h"
#include "platform/vpn/VpnChannel.h"

namespace Vellicor {

// Starts the channel with the transport that Connect associated. Platform errors and the mask's
// number-conversion errors pass to the caller.
void ConfigureAndStartChannel(HVVPNService& service, platform::vpn::VpnChannel& channel);

// Leading one-bits of a dotted mask, counted per part on each part's low 8 bits:
// "255.255.255.0" -> 24, "255.0.255.0" -> 16, "" -> 0. A part without digits raises
// std::invalid_argument, one beyond 32 bits std::out_of_range.
int ComputePrefixLength(const platform::hstring& mask);

}  // namespace Vellicor

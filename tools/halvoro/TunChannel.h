#pragma once
// `halvoro up` (TUN channel, the default): the VPN platform gives each new channel a TUN channel
// backend, so the tunnel's interface is a real Linux network interface named `interfaceName`.
#include <cstdint>
#include <string>

#include "platform/linux/NameServerSetting.h"

namespace halvoro {

// From now on every channel the platform creates runs on a TUN device named `interfaceName`
// (checked, and created, when the channel starts), with the name servers `dns` chooses and the
// MTU `mtu` (the device's, and the largest packet the channel carries either way).
void UseTunChannel(const std::string& interfaceName, const platform::vpn::NameServerSetting& dns = {},
                   std::uint32_t mtu = 1500);

}  // namespace halvoro

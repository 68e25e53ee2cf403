#pragma once
// `halvoro up --channel tun`: the VPN platform gives each new channel a TUN channel backend, so
// the tunnel's interface is a real Linux network interface named `interfaceName`.
#include <string>

namespace halvoro {

// From now on every channel the platform creates runs on a TUN device named `interfaceName`
// (checked, and created, when the channel starts).
void UseTunChannel(const std::string& interfaceName);

}  // namespace halvoro

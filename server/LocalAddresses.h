#pragma once
// The IPv4 addresses of this machine's interfaces, read with getifaddrs: what the forwarding
// server keeps clients from reaching unless the operator allows it.
#include <cstdint>
#include <vector>

namespace halvoro::server {

// Host byte order, sorted, without duplicates; the loopback network 127.0.0.0/8 is always local
// and not listed. Empty when the interfaces cannot be read.
std::vector<std::uint32_t> ReadLocalIpv4Addresses();

}  // namespace halvoro::server

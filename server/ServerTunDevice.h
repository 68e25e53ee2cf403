#pragma once
// The forwarding server's TUN device (Linux): created non-persistent, given the server's own pool
// address (/32) and MTU 1500, IPv6 off, set up, and the whole pool routed to it in the main table,
// through rtnetlink. Close deletes the route and closes the device (the interface goes with it);
// a failure while setting up undoes what was done before it. Needs root or CAP_NET_ADMIN.
#include <cstddef>
#include <memory>
#include <string>

#include "server/AddressPool.h"
#include "server/PacketDevice.h"

namespace halvoro::server {

// The MTU of the server's device: what the client's channel uses too.
inline constexpr std::uint32_t kServerTunMtu = 1500;

// `lanes`: writers that each get a coalescer of their own (WriteFrom / FlushFrom with a lane below
// it; the server's shards); other writes share the device's one.
// Raises std::runtime_error with the reason (no permission, name in use, no /dev/net/tun, ...).
std::unique_ptr<PacketDevice> OpenServerTunDevice(const std::string& name, const AddressPool& pool,
                                                  std::size_t lanes = 1);

}  // namespace halvoro::server

#pragma once
// What a TUN channel changes in the system, decided from the channel's checked start parameters
// before anything is touched: the interface address and MTU, the routes of the tunnel's own
// routing table, the policy rules that send traffic to that table while keeping the tunnel's
// transport (marked with kTransportFirewallMark) out of it, and the name servers.
//
// The rules (priorities kFirstRulePriority.. of ours, numbered in order, so leftovers of a killed
// client are found and removed at the next start):
//   IPv4  5440: fwmark 0x480000/0xff0000 lookup main    the transport leaves by the usual path
//         5441: fwmark 0x480000/0xff0000 unreachable    ... and never falls into the tunnel
//         5442: lookup main suppress_prefixlength 0     only when the tunnel takes the default
//                                                       route: the main table's specific routes
//                                                       (the machine's own networks) still win, so
//                                                       the LAN and replies to inbound sessions
//                                                       keep their path
//         5442 (5443 with the rule above): lookup 18518  everything else: the tunnel's routes
//   IPv6, only when the tunnel takes the IPv4 default route (the tunnel carries no IPv6, so IPv6
//   would otherwise leave by the physical path):
//         5444: lookup main suppress_prefixlength 0     on-link and other specific routes still work
//         5445: unreachable                             the IPv6 default route is refused
// With a narrower route no rule lets main win over the tunnel's routes: a LAN that overlaps the
// routed prefix is then reached through the tunnel, as asked.
// No rule needs an invert flag. The tunnel's routes live in its own table and hang on the TUN
// device, so they vanish with it; only the rules can outlive a killed client.
#include <cstdint>
#include <string>
#include <vector>

#include "linuxnet/Netlink.h"
#include "platform/linux/NameServerSetting.h"
#include "platform/vpn/ChannelStartParameters.h"

namespace platform::vpn {

inline constexpr std::uint32_t kTunnelRouteTable = 18518;           // 0x4856, "HV"
inline constexpr std::uint32_t kTransportFirewallMark = 0x00480000;
inline constexpr std::uint32_t kTransportFirewallMarkMask = 0x00ff0000;
inline constexpr std::uint32_t kFirstRulePriority = 5440;
inline constexpr std::uint32_t kLastRulePriority = 5449;             // the whole range counts as ours

struct TunnelRoutingPlan {
  halvoro::linuxnet::IpPrefix address;                    // the client's address on the device, /32
  std::uint32_t mtu = 0;
  std::vector<halvoro::linuxnet::RouteSpec> routes;       // in the order they are added
  std::vector<halvoro::linuxnet::RuleSpec> rules;         // in the order they are added
  std::vector<std::string> nameServers;  // to apply (NameServerSetting.h): literals, in order, no repeats
  bool takesDefaultRoute = false;        // an IPv4 inclusion route of prefix 0
};

// Builds the plan for the device `ifindex`: every IPv4 inclusion route goes to the device, every
// IPv4 exclusion route becomes a throw route (back to the next rule, hence the main table).
// Raises PlatformError(E_NOTIMPL) for what a TUN channel does not carry: IPv6 addresses or
// routes, more or fewer than one IPv4 client address. Routes are passed on as given; the kernel
// judges them when they are added. The name servers are the tunnel's as `dns` chooses them.
TunnelRoutingPlan BuildTunnelRoutingPlan(const vpn::ChannelStartParameters& parameters, int ifindex,
                                         const NameServerSetting& dns = {});

}  // namespace platform::vpn

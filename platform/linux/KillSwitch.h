#pragma once
// The kill switch of an always-on tunnel: policy rules that refuse the tunnel's routed prefix
// while no tunnel carries it (between a tunnel's end and the next one's start), so that nothing
// meant for the tunnel leaves in the clear. It stays in place for the whole always-on run; while
// a tunnel is up its rules are never reached for routed traffic, because the tunnel's own rules
// (5440-5444, TunnelRoutingPlan.h) come first.
//
// The rules (priorities 5450-5459 are the kill switch's, apart from the tunnel's, whose start
// sweeps 5440-5449 and would otherwise remove them):
//   IPv4  5450: fwmark 0x480000/0xff0000 lookup main   the tunnel's marked transport
//         5451: ipproto udp sport 4550 lookup main      ... and its establishment, not yet marked
//         5452: lookup main suppress_prefixlength 0      only for the default route: the machine's
//                                                        own networks stay reachable
//         5453: [to PREFIX] unreachable                  the routed prefix is refused
//   IPv6, only for the default route (the tunnel's start refuses IPv6 the same way):
//         5454: lookup main suppress_prefixlength 0
//         5455: unreachable
// "unreachable" answers local senders with an error at once and sends nothing; a packet that
// falls back to main only after finding no route there (the transport) is refused the same way.
// Only rules: nothing hangs on a device, and a killed client's rules are swept by the next start.
#include <cstdint>
#include <string>
#include <vector>

#include "linuxnet/Netlink.h"
#include "linuxnet/UndoSteps.h"

namespace platform::vpn {

inline constexpr std::uint32_t kKillSwitchFirstPriority = 5450;
inline constexpr std::uint32_t kKillSwitchLastPriority = 5459;

// The rules for a tunnel that carries `routed` (IPv4) and whose transport uses the local UDP
// port `transportPort`, in the order they are added. Pure.
std::vector<halvoro::linuxnet::RuleSpec> BuildKillSwitchRules(const halvoro::linuxnet::IpPrefix& routed, std::uint16_t transportPort);

// Engaged on construction: sweeps what a killed client left in the kill switch's range, then adds
// the rules (a failure undoes what was added and raises PlatformError). Released by Release() or
// the destructor, every rule even when one fails.
class KillSwitch {
 public:
  KillSwitch(const halvoro::linuxnet::IpPrefix& routed, std::uint16_t transportPort);
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // Removes the rules; "" when all went, else the failures joined.
  std::string Release();

 private:
  halvoro::linuxnet::UndoSteps undo_;
};

}  // namespace platform::vpn

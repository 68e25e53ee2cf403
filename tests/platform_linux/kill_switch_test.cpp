// The kill switch's rules (pure), and on the kernel (root, private network namespace): a routed
// destination is refused while it is engaged, the tunnel's transport (marked, or from port 4550)
// still finds the main table, leftovers of a killed client are swept, and release restores the
// route. The route-source look-up and the change listener are checked on the same kernel state.
#include "platform/linux/KillSwitch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linuxnet/Netlink.h"
#include "linuxnet/RouteSource.h"
#include "linuxnet/TunDevice.h"
#include "platform/linux/TunnelRoutingPlan.h"
#include "tests/linuxnet/PrivateNetworkNamespace.h"

namespace platform::vpn {
namespace {

using namespace halvoro::linuxnet;

std::vector<std::string> Described(const std::vector<RuleSpec>& rules) {
  std::vector<std::string> lines;
  for (const auto& rule : rules) lines.push_back(Describe(rule));
  return lines;
}

TEST(KillSwitchRules, RefuseTheRoutedPrefixButLetTheTransportOut) {
  struct Case {
    IpPrefix routed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"10.92.0.0", 24},
       {"-4 rule 5450: fwmark 0x480000/0xff0000 lookup 254", "-4 rule 5451: ipproto udp sport 4550 lookup 254",
        "-4 rule 5452: to 10.92.0.0/24 unreachable"}},
      // The default route: the machine's own networks stay reachable, IPv6 is refused as the
      // tunnel's own rules refuse it.
      {{"0.0.0.0", 0},
       {"-4 rule 5450: fwmark 0x480000/0xff0000 lookup 254", "-4 rule 5451: ipproto udp sport 4550 lookup 254",
        "-4 rule 5452: lookup 254 suppress_prefixlength 0", "-4 rule 5453: unreachable",
        "-6 rule 5454: lookup 254 suppress_prefixlength 0", "-6 rule 5455: unreachable"}},
  };
  for (const auto& c : cases) {
    const auto rules = BuildKillSwitchRules(c.routed, 4550);
    EXPECT_EQ(Described(rules), c.expected) << c.routed.ToString();
    for (const auto& rule : rules) {
      // Apart from the tunnel's own range, which its start sweeps.
      EXPECT_GE(rule.priority, kKillSwitchFirstPriority);
      EXPECT_LE(rule.priority, kKillSwitchLastPriority);
    }
  }
}

TEST(KillSwitchKernel, RefusesTheRoutedPrefixUntilReleasedAndSweepsLeftovers) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  NetlinkSocket socket;
  TunDevice device("hvks0");  // main gets 192.0.2.0/24 through it
  SetLinkUp(socket, device.Index());
  AddAddress(socket, device.Index(), {"192.0.2.1", 24});
  // What a killed client left behind in the range.
  RuleSpec leftover;
  leftover.priority = 5457;
  leftover.table = 4242;  // empty: it changes no look-up
  AddRule(socket, leftover);
  RouteChangeListener listener;
  listener.TakeChanges();

  const std::string far = "192.0.2.77";
  ASSERT_EQ(RouteSourceTo(far, std::nullopt), "192.0.2.1");
  {
    KillSwitch killSwitch({"192.0.2.0", 24}, 4550);
    const auto expected = Described(BuildKillSwitchRules({"192.0.2.0", 24}, 4550));
    // Read back from the kernel: every field of the rules (destination, protocol, port) went in.
    EXPECT_EQ(ListRulesInPriorityRange(socket, kKillSwitchFirstPriority, kKillSwitchLastPriority), expected);
    EXPECT_EQ(RouteSourceTo(far, std::nullopt), std::nullopt);        // refused
    EXPECT_EQ(RouteSourceTo(far, kTransportFirewallMark), "192.0.2.1");  // the marked transport
    EXPECT_EQ(RouteSourceTo("127.0.0.1", std::nullopt), "127.0.0.1");   // outside the prefix
    EXPECT_TRUE(listener.TakeChanges());
    EXPECT_FALSE(listener.TakeChanges());
    EXPECT_EQ(killSwitch.Release(), "");
    EXPECT_EQ(killSwitch.Release(), "");  // twice: nothing left to do
  }
  EXPECT_TRUE(ListRulesInPriorityRange(socket, kKillSwitchFirstPriority, kKillSwitchLastPriority).empty());
  EXPECT_EQ(RouteSourceTo(far, std::nullopt), "192.0.2.1");
}

TEST(RouteSourceKernel, FollowsTheSourceAddressOfTheRoute) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  NetlinkSocket socket;
  TunDevice device("hvrs0");
  SetLinkUp(socket, device.Index());
  RouteChangeListener listener;
  EXPECT_EQ(RouteSourceTo("198.51.100.9", std::nullopt), std::nullopt);  // no route at all
  EXPECT_EQ(RouteSourceTo("not an address", std::nullopt), std::nullopt);
  AddAddress(socket, device.Index(), {"198.51.100.2", 24});
  EXPECT_TRUE(listener.TakeChanges());
  EXPECT_EQ(RouteSourceTo("198.51.100.9", std::nullopt), "198.51.100.2");
}

}  // namespace
}  // namespace platform::vpn

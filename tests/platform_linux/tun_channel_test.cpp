// A VPN channel on the TUN backend: the channel marks its transport before the backend routes
// anything, and a failed backend start fails StartExistingTransports with the backend's message.
#include <gtest/gtest.h>

#include "linuxnet/Netlink.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/PlatformError.h"
#include "platform/linux/TunChannelBackend.h"
#include "platform/linux/TunnelRoutingPlan.h"
#include "platform/net/DatagramSocket.h"
#include "platform/vpn/VpnChannel.h"
#include "tests/linuxnet/PrivateNetworkNamespace.h"
#include "tests/platform_linux/TunTestSupport.h"
#include "tests/platform_vpn/ChannelTestSupport.h"

namespace platform::vpn {
namespace {

using namespace halvoro::linuxnet;

// Runs a VpnChannel over a TunChannelBackend on the real kernel and reads back the transport's
// mark, the interface and the routing rules. ChannelOnTun wires backend, channel and transport
// together without starting them; StartLikeThePlugIn then starts the channel, and Stop has to undo
// that. Each test first requires the private network namespace, because interfaces and rules
// belong to the whole namespace.
struct StartedChannel {
  std::shared_ptr<vpn::VpnChannel> channel;
  std::shared_ptr<net::DatagramSocket> transport;
};

StartedChannel ChannelOnTun(std::string interfaceName) {
  auto backend = std::make_shared<TunChannelBackend>(std::move(interfaceName), ResolvconfNameServers(std::vector<std::string>{}));
  StartedChannel started{vpn::VpnChannel::Create(u"", backend), net::DatagramSocket::Create()};
  // Connecting a UDP socket sends no packet, so nothing has to listen on port 9.
  started.transport->ConnectAsync(net::HostName(u"127.0.0.1"), u"9").get();
  started.channel->AssociateTransport(started.transport, nullptr);
  return started;
}

TEST(TunChannel, MarksItsTransportAndTakesEverythingAwayAtStop) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  // Captures the notice the backend prints when a full tunnel starts without resolvconf.
  ConsoleCapture console;
  auto started = ChannelOnTun("halvoro0");
  // Association alone leaves the socket unmarked, so the mark seen below comes from the start.
  EXPECT_EQ(started.transport->FirewallMark(), 0u);
  vpntest::StartLikeThePlugIn(*started.channel, u"0.0.0.0", 0);
  EXPECT_EQ(started.transport->FirewallMark(), kTransportFirewallMark);
  EXPECT_TRUE(started.channel->IsRunning());
  EXPECT_TRUE(halvoro_test::ReadInterface("halvoro0"));

  started.channel->Stop();
  NetlinkSocket netlink;
  EXPECT_FALSE(halvoro_test::ReadInterface("halvoro0"));
  EXPECT_TRUE(ListRulesInPriorityRange(netlink, kFirstRulePriority, kLastRulePriority).empty());
}

TEST(TunChannel, AFailedBackendStartFailsTheChannelStartWithItsMessage) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  // Keeps the name occupied for the whole test, so the backend cannot create its own device.
  TunDevice taken("halvoro0");
  auto started = ChannelOnTun("halvoro0");
  try {
    vpntest::StartLikeThePlugIn(*started.channel, u"0.0.0.0", 0);
    FAIL() << "started";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.messageUtf8(), "The network interface name \"halvoro0\" is already in use.");
  }
  EXPECT_FALSE(started.channel->Record().started);
  NetlinkSocket netlink;
  EXPECT_TRUE(ListRulesInPriorityRange(netlink, kFirstRulePriority, kLastRulePriority).empty());
  // Stop must also return normally after a failed start.
  started.channel->Stop();
}

}  // namespace
}  // namespace platform::vpn

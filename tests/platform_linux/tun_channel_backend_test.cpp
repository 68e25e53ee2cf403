// The TUN channel backend on the real kernel, each test process in a private network namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "linuxnet/Netlink.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/PlatformError.h"
#include "platform/linux/TunChannelBackend.h"
#include "platform/linux/TunnelRoutingPlan.h"
#include "tests/linuxnet/PrivateNetworkNamespace.h"
#include "tests/platform_linux/TunTestSupport.h"

namespace platform::vpn {
namespace {

using namespace halvoro::linuxnet;

using halvoro_test::Bytes;
using halvoro_test::Ipv4;
using halvoro_test::StartParameters;

// No resolvconf: the backend says so on one line, captured here.
class TunBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVORO_REQUIRE_PRIVATE_NETNS();
    netlink_ = std::make_unique<NetlinkSocket>();
  }
  std::shared_ptr<TunChannelBackend> Backend(std::string name = "halvoro0") {
    return std::make_shared<TunChannelBackend>(std::move(name), ResolvconfNameServers(std::vector<std::string>{}));
  }
  std::vector<std::string> Rules() { return ListRulesInPriorityRange(*netlink_, kFirstRulePriority, kLastRulePriority); }
  std::vector<std::string> Routes() { return ListRoutesInTable(*netlink_, kTunnelRouteTable); }
  // Reads outgoing packets until `count` have come or a bounded number of empty waits passed.
  static std::vector<Bytes> ReadOutgoing(vpn::ChannelBackend& backend, std::size_t count, std::size_t* largestBatch = nullptr) {
    std::vector<Bytes> packets;
    PacketBatch batch;  // reused, as the pump does
    for (int idle = 0; packets.size() < count && idle < 50;) {
      batch.Clear();
      if (!backend.ReadOutgoing(batch, std::chrono::milliseconds(100))) break;
      if (batch.Empty()) ++idle;
      if (largestBatch) *largestBatch = std::max(*largestBatch, batch.Size());
      for (std::size_t i = 0; i < batch.Size(); ++i) {
        EXPECT_EQ(batch[i][0] >> 4, 4) << "only IPv4 leaves the tunnel";
        packets.emplace_back(batch[i].begin(), batch[i].end());
      }
    }
    return packets;
  }

  ConsoleCapture console_;
  std::unique_ptr<NetlinkSocket> netlink_;
};

TEST_F(TunBackendTest, StartSetsUpTheInterfaceAndCloseTakesEverythingAway) {
  const std::string notApplied =
      "Name servers 8.8.8.8, 8.8.4.4 not applied: resolvconf is not installed, so the system's name resolution is "
      "left as it is.\n";
  struct Case {
    std::u16string route;
    std::uint8_t prefix;
    std::vector<std::string> routes;
    std::size_t rules;
    std::string notice;  // the tunnel's name servers are meant only for the full tunnel ("auto")
  };
  const Case cases[] = {{u"0.0.0.0", 0, {"0.0.0.0/0 dev halvoro0 table 18518"}, 6, notApplied},
                        {u"10.0.0.0", 8, {"10.0.0.0/8 dev halvoro0 table 18518"}, 3, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes.front());
    auto backend = Backend();
    backend->Start(StartParameters(c.route, c.prefix));
    EXPECT_EQ(backend->InterfaceName(), "halvoro0");
    auto state = halvoro_test::ReadInterface("halvoro0");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->address, "172.26.24.1");
    EXPECT_EQ(state->mtu, 1500);
    EXPECT_TRUE(state->up);
    EXPECT_EQ(Routes(), c.routes);
    EXPECT_EQ(Rules().size(), c.rules);
    EXPECT_EQ(console_.err(), c.notice);
    EXPECT_EQ(console_.out(), "");
    console_.clear();

    backend->Close();
    backend->Close();
    EXPECT_FALSE(halvoro_test::ReadInterface("halvoro0"));
    EXPECT_TRUE(Routes().empty());
    EXPECT_TRUE(Rules().empty());
    PacketBatch batch;
    EXPECT_FALSE(backend->ReadOutgoing(batch, std::chrono::milliseconds(10)));
    EXPECT_EQ(console_.err(), "");
  }
}

// What the backend hands to resolvconf for each `dns` setting and route, with a stand-in
// resolvconf that logs its calls: every start first takes back whatever a killed client of the
// same name left, and a start that applies servers takes them back at its close.
TEST_F(TunBackendTest, NameServersFollowTheDnsSettingAndLeftoversGoFirst) {
  const auto folder = std::filesystem::temp_directory_path() / ("halvoro-dns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto log = folder / "log";
  const auto program = folder / "resolvconf";
  std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nsed 's/^/  /' >> '" << log.string()
                         << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  using Mode = NameServerSetting::Mode;
  struct Case {
    const char* what;
    NameServerSetting dns;
    std::u16string route;
    std::uint8_t prefix;
    std::string calls;
  };
  const Case cases[] = {
      {"auto, full tunnel", {}, u"0.0.0.0", 0,
       "-d halvoro0\n-a halvoro0\n  nameserver 8.8.8.8\n  nameserver 8.8.4.4\n-d halvoro0\n"},
      {"auto, split route", {}, u"10.99.0.0", 24, "-d halvoro0\n"},
      {"off, full tunnel", {Mode::Off, {}}, u"0.0.0.0", 0, "-d halvoro0\n"},
      {"given, split route", {Mode::Fixed, {"10.99.0.53"}}, u"10.99.0.0", 24,
       "-d halvoro0\n-a halvoro0\n  nameserver 10.99.0.53\n-d halvoro0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log);
    auto backend = std::make_shared<TunChannelBackend>("halvoro0", ResolvconfNameServers({program.string()}), c.dns);
    backend->Start(StartParameters(c.route, c.prefix));
    backend->Close();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.calls);
  }
  EXPECT_EQ(console_.out() + console_.err(), "");
  std::filesystem::remove_all(folder);
}

TEST_F(TunBackendTest, LeftoverRulesOfAKilledClientAreReplacedAtTheNextStart) {
  const TunnelRoutingPlan killed = BuildTunnelRoutingPlan(StartParameters(u"0.0.0.0", 0), 0);
  for (const auto& rule : killed.rules) AddRule(*netlink_, rule);
  RuleSpec stray;
  stray.priority = kLastRulePriority;
  stray.table = kTunnelRouteTable;
  AddRule(*netlink_, stray);

  auto backend = Backend();
  backend->Start(StartParameters(u"10.0.0.0", 8));
  EXPECT_EQ(Rules(), (std::vector<std::string>{"-4 rule 5440: fwmark 0x480000/0xff0000 lookup 254",
                                               "-4 rule 5441: fwmark 0x480000/0xff0000 unreachable",
                                               "-4 rule 5442: lookup 18518"}));
  backend->Close();
  EXPECT_TRUE(Rules().empty());
}

TEST_F(TunBackendTest, FailedStartsSayWhyAndLeaveNothingBehind) {
  TunDevice taken("hvtaken");
  struct Case {
    std::string name;
    std::u16string route;
    std::uint8_t prefix;
    std::string message;  // the start of the error message
  };
  const Case cases[] = {
      {"hvtaken", u"0.0.0.0", 0, "The network interface name \"hvtaken\" is already in use."},
      {"halvoro0", u"10.1.2.3", 8, "Adding route 10.1.2.3/8 dev halvoro0 table 18518 failed: "},
      {"much-too-long-name", u"0.0.0.0", 0, "The network interface name is longer than 15 characters."},
  };
  for (const auto& c : cases) {
    auto backend = Backend(c.name);
    try {
      backend->Start(StartParameters(c.route, c.prefix));
      ADD_FAILURE() << c.name << ": started";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.messageUtf8().rfind(c.message, 0), 0u) << error.messageUtf8();
    }
    EXPECT_FALSE(halvoro_test::ReadInterface("halvoro0"));
    EXPECT_TRUE(Routes().empty());
    EXPECT_TRUE(Rules().empty());
    backend->Close();
  }
  EXPECT_TRUE(halvoro_test::ReadInterface("hvtaken"));  // someone else's device stays
}

TEST_F(TunBackendTest, PacketsLeaveInBatchesAndComeInUpToTheMtu) {
  auto backend = Backend();
  backend->Start(StartParameters(u"10.99.0.0", 16));
  halvoro_test::UdpSocket application;

  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(application.SendTo(Ipv4("10.99.1.2"), 9, Bytes(32, static_cast<std::uint8_t>(i))), 0);
  std::size_t largestBatch = 0;
  const auto packets = ReadOutgoing(*backend, kCount, &largestBatch);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kCount));
  EXPECT_LE(largestBatch, vpn::ChannelBackend::kMaxOutgoingBatch);
  EXPECT_GT(largestBatch, 1u);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(halvoro_test::DestinationOf(packets[i]), Ipv4("10.99.1.2"));
    EXPECT_EQ(packets[i].back(), static_cast<std::uint8_t>(i));
  }

  // A packet longer than the MTU is dropped; the next one arrives.
  backend->DeliverIncoming(halvoro_test::UdpPacket(Ipv4("10.99.1.2"), 9, Ipv4("172.26.24.1"), application.Port(), Bytes(1600, 1)));
  backend->DeliverIncoming(halvoro_test::UdpPacket(Ipv4("10.99.1.2"), 9, Ipv4("172.26.24.1"), application.Port(), Bytes{7, 8, 9}));
  EXPECT_EQ(application.Receive(), (Bytes{7, 8, 9}));
  backend->Close();
  backend->DeliverIncoming(halvoro_test::UdpPacket(Ipv4("10.99.1.2"), 9, Ipv4("172.26.24.1"), application.Port(), Bytes{1}));
}

TEST_F(TunBackendTest, Ipv6ThatTheKernelSendsIntoTheDeviceNeverLeaves) {
  auto backend = Backend();
  backend->Start(StartParameters(u"10.99.0.0", 16));
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 allNodes{};
  allNodes.sin6_family = AF_INET6;
  allNodes.sin6_port = htons(9);
  allNodes.sin6_scope_id = static_cast<std::uint32_t>(backend->InterfaceIndex());
  inet_pton(AF_INET6, "ff02::1", &allNodes.sin6_addr);
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  // The link-local source address appears shortly after the link comes up.
  ssize_t sent = -1;
  for (int attempt = 0; attempt < 100 && sent < 0; ++attempt) {
    sent = ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&allNodes), sizeof allNodes);
    if (sent < 0 && errno != EADDRNOTAVAIL) break;
    if (sent < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sent, 4) << std::strerror(errno);
  ::close(fd);
  halvoro_test::UdpSocket application;
  ASSERT_EQ(application.SendTo(Ipv4("10.99.1.2"), 9, Bytes{5}), 0);
  const auto packets = ReadOutgoing(*backend, 1);  // fails on any IPv6 packet
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(halvoro_test::DestinationOf(packets[0]), Ipv4("10.99.1.2"));
}

// The transport, marked as the backend asks, reaches the server by the ordinary path even when the
// tunnel takes the default route or a route that covers the server; everything else enters the
// tunnel, and IPv6 only reaches on-link neighbours while the tunnel holds the default route.
// The transport never enters its tunnel. The full tunnel leaves the machine's own network (the
// on-link 192.0.2.0/24) outside and takes everything else; a route that names the LAN takes it.
TEST_F(TunBackendTest, TheMarkedTransportStaysOutOfItsTunnel) {
  TunDevice physical("hvphys");
  AddAddress(*netlink_, physical.Index(), {"192.0.2.2", 24});
  AddAddress(*netlink_, physical.Index(), {"2001:db8::2", 64});
  SetLinkUp(*netlink_, physical.Index());
  AddRoute(*netlink_, {{"::", 0}, RouteType::Unicast, physical.Index(), 254});

  struct Case {
    std::u16string route;
    std::uint8_t prefix;
    bool ipv6Refused;
    std::string intoTunnel;  // an application's destination that the tunnel takes
    std::string onLan;       // ... and one that leaves by the LAN ("" for none)
  };
  for (const Case& c : {Case{u"0.0.0.0", 0, true, "198.51.100.1", "192.0.2.1"},
                        Case{u"192.0.2.0", 24, false, "192.0.2.1", ""}}) {
    SCOPED_TRACE(std::string(c.route.begin(), c.route.end()));
    auto backend = Backend();
    backend->Start(StartParameters(c.route, c.prefix));
    halvoro_test::UdpSocket transport(backend->TransportFirewallMark());
    halvoro_test::UdpSocket application;
    auto nextOnPhysical = [&physical] {
      PacketBatch onPhysical;
      for (int i = 0; i < 50 && onPhysical.Empty(); ++i) physical.ReadBatch(onPhysical, 64, std::chrono::milliseconds(100));
      return onPhysical.Empty() ? 0u : halvoro_test::DestinationOf(onPhysical[onPhysical.Size() - 1]);
    };

    ASSERT_EQ(transport.SendTo(Ipv4("192.0.2.1"), 4550, Bytes{1}), 0);
    EXPECT_EQ(nextOnPhysical(), Ipv4("192.0.2.1"));

    ASSERT_EQ(application.SendTo(Ipv4(c.intoTunnel.c_str()), 4550, Bytes{2}), 0);
    const auto inTunnel = ReadOutgoing(*backend, 1);
    ASSERT_EQ(inTunnel.size(), 1u);
    EXPECT_EQ(halvoro_test::DestinationOf(inTunnel[0]), Ipv4(c.intoTunnel.c_str()));
    if (!c.onLan.empty()) {
      ASSERT_EQ(application.SendTo(Ipv4(c.onLan.c_str()), 4550, Bytes{3}), 0);
      EXPECT_EQ(nextOnPhysical(), Ipv4(c.onLan.c_str()));
    }

    EXPECT_EQ(halvoro_test::ConnectIpv6("2001:db9::1"), c.ipv6Refused ? ENETUNREACH : 0);
    EXPECT_NE(halvoro_test::ConnectIpv6("2001:db8::1"), ENETUNREACH);
    backend->Close();
    EXPECT_NE(halvoro_test::ConnectIpv6("2001:db9::1"), ENETUNREACH);
    PacketBatch drained;
    physical.ReadBatch(drained, 64, std::chrono::milliseconds(0));
  }
}

TEST_F(TunBackendTest, CloseFromAnotherThreadEndsAWaitingRead) {
  auto backend = Backend();
  backend->Start(StartParameters(u"10.0.0.0", 8));
  std::thread reader([&] {
    PacketBatch batch;
    while (backend->ReadOutgoing(batch, std::chrono::milliseconds(5000))) batch.Clear();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  backend->Close();
  reader.join();
  EXPECT_FALSE(halvoro_test::ReadInterface("halvoro0"));
}

}  // namespace
}  // namespace platform::vpn

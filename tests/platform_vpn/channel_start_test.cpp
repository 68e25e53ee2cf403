/*
 * Checks how a VpnChannel accepts, refuses and ends a start, using an in-memory backend in place
 * of a real one. A transport has to be associated first; the start then validates its arguments,
 * records them and passes the same values to the backend. The tests look at both ends of that
 * path, the channel's Record() and the backend's StartParameters(), so a refused start can be
 * shown to leave no trace in either. The fixture supplies a channel with its transport ready,
 * while the lifecycle tests build their own because they need one without a transport or with
 * nothing started.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/PlatformError.h"
#include "platform/vpn/MemoryChannelBackend.h"
#include "platform/vpn/VpnChannel.h"
#include "tests/platform_vpn/ChannelTestSupport.h"

namespace {

using platform::PlatformError;
using platform::net::DatagramSocket;
using platform::net::HostName;
using platform::vpn::MemoryChannelBackend;
using platform::vpn::RouteParameters;
using platform::vpn::VpnChannel;
using platform::vpn::VpnDomainNameAssignment;
using platform::vpn::VpnDomainNameType;
using platform::vpn::VpnRouteAssignment;

class ChannelStartTest : public ::testing::Test {
 protected:
  // The backend already exists here, since member initializers run before SetUp. The transport is
  // associated but never bound or connected, which is enough for a start to be accepted.
  void SetUp() override {
    channel = VpnChannel::Create(u"<custom/>", backend);
    channel->AssociateTransport(DatagramSocket::Create(), nullptr);
  }
  // Also runs after tests that never started the channel or whose start was refused, so Stop has
  // to accept those states.
  void TearDown() override { channel->Stop(); }

  std::shared_ptr<MemoryChannelBackend> backend = std::make_shared<MemoryChannelBackend>();
  std::shared_ptr<VpnChannel> channel;
};

TEST_F(ChannelStartTest, RecordsWhatThePlugInPassesAndStartsTheBackendWithIt) {
  vpntest::StartLikeThePlugIn(*channel, u"10.0.0.0", 8);

  auto record = channel->Record();
  ASSERT_TRUE(record.started);
  // Stops the test here if nothing was recorded, because the next line dereferences the optional.
  ASSERT_TRUE(record.start.has_value());
  const auto& start = *record.start;
  EXPECT_EQ(start.clientIpv4Addresses, std::vector<platform::hstring>{u"172.26.24.1"});
  EXPECT_TRUE(start.clientIpv6Addresses.empty());
  EXPECT_FALSE(start.hasInterfaceId);
  EXPECT_EQ(start.ipv4InclusionRoutes, (std::vector<RouteParameters>{{u"10.0.0.0", 8}}));
  EXPECT_TRUE(start.ipv4ExclusionRoutes.empty());
  EXPECT_TRUE(start.ipv6InclusionRoutes.empty());
  ASSERT_EQ(start.domainNames.size(), 1u);
  EXPECT_EQ(start.domainNames[0].name, u".");
  EXPECT_EQ(start.domainNames[0].type, VpnDomainNameType::Suffix);
  EXPECT_EQ(start.domainNames[0].dnsServers, (std::vector<platform::hstring>{u"8.8.8.8", u"8.8.4.4"}));
  EXPECT_TRUE(start.domainNames[0].proxyServers.empty());
  EXPECT_EQ(start.mtuSize, 1500u);
  EXPECT_EQ(start.maxFrameSize, 65535u);
  // Compares the whole structure, so a value changed between the record and the backend fails here
  // even if no line above names it.
  EXPECT_EQ(backend->StartParameters(), start);
  EXPECT_TRUE(channel->IsRunning());
  EXPECT_EQ(channel->Configuration().CustomField(), u"<custom/>");
}

TEST_F(ChannelStartTest, DefaultRouteIsAccepted) {
  // Prefix 0 is the lower limit and covers every IPv4 address, so it must not be taken for a
  // missing value. The upper limit is tested by the row with 33.
  vpntest::StartLikeThePlugIn(*channel, u"0.0.0.0", 0);
  EXPECT_EQ(channel->Record().start->ipv4InclusionRoutes, (std::vector<RouteParameters>{{u"0.0.0.0", 0}}));
}

// One start with a single wrong argument. The other fields hold values that are accepted
// elsewhere, so a refusal can be put down to that one field.
struct BadStart {
  const char* name;
  std::u16string clientAddress;
  std::u16string routeAddress;
  std::uint8_t prefix;
  std::u16string nameServer;
  std::uint32_t mtu;
  // GoogleTest finds this by argument lookup and prints the row's name in failure messages instead
  // of the raw bytes of the struct.
  friend void PrintTo(const BadStart& bad, std::ostream* out) { *out << bad.name; }
};

class ChannelStartRejectionTest : public ChannelStartTest, public ::testing::WithParamInterface<BadStart> {};

TEST_P(ChannelStartRejectionTest, RaisesInvalidArgumentAndLeavesTheChannelUnstarted) {
  const BadStart& bad = GetParam();
  VpnRouteAssignment routes;
  routes.Ipv4InclusionRoutes().emplace_back(HostName(bad.routeAddress), bad.prefix);
  VpnDomainNameAssignment names;
  names.DomainNameList().emplace_back(u".", VpnDomainNameType::Suffix, std::vector<HostName>{HostName(bad.nameServer)},
                                      std::vector<HostName>{});
  try {
    channel->StartExistingTransports({HostName(bad.clientAddress)}, {}, nullptr, routes, names, bad.mtu, 65535, false);
    // FAIL records the failure and returns from the test, so the checks after the try block run
    // only when the start was refused.
    FAIL() << "the start was accepted";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), platform::E_INVALIDARG);
    EXPECT_FALSE(error.message().empty());
  }
  auto record = channel->Record();
  EXPECT_FALSE(record.started);
  EXPECT_FALSE(record.start.has_value());
  // Shows that the arguments are checked before the backend is touched: a refusal after that point
  // would leave parameters behind.
  EXPECT_FALSE(backend->StartParameters().has_value()) << "the backend must not be started";
}

INSTANTIATE_TEST_SUITE_P(
    BadArguments, ChannelStartRejectionTest,
    ::testing::Values(BadStart{"RouteIsAName", u"172.26.24.1", u"example.com", 8, u"8.8.8.8", 1500},
                      BadStart{"RouteWithLeadingBlank", u"172.26.24.1", u" 0.0.0.0", 0, u"8.8.8.8", 1500},
                      BadStart{"RouteWithThreeParts", u"172.26.24.1", u"10.0.0", 8, u"8.8.8.8", 1500},
                      BadStart{"RouteIsIpv6", u"172.26.24.1", u"fd00::", 8, u"8.8.8.8", 1500},
                      BadStart{"PrefixAbove32", u"172.26.24.1", u"10.0.0.0", 33, u"8.8.8.8", 1500},
                      BadStart{"ClientAddressIsAName", u"vpn-client", u"10.0.0.0", 8, u"8.8.8.8", 1500},
                      BadStart{"NameServerIsAName", u"172.26.24.1", u"10.0.0.0", 8, u"dns.example", 1500},
                      BadStart{"MtuZero", u"172.26.24.1", u"10.0.0.0", 8, u"8.8.8.8", 0}),
    [](const ::testing::TestParamInfo<BadStart>& info) { return std::string(info.param.name); });

TEST_F(ChannelStartTest, RouteErrorNamesTheRoute) {
  VpnRouteAssignment routes;
  // 40 is above the limit of 32 and appears nowhere else in the call, so finding it in the message
  // means that the prefix is named.
  routes.Ipv4InclusionRoutes().emplace_back(HostName(u"10.0.0.0"), 40);
  try {
    channel->StartExistingTransports({HostName(u"172.26.24.1")}, {}, nullptr, routes, {}, 1500, 65535, false);
    FAIL() << "prefix 40 was accepted";
  } catch (const PlatformError& error) {
    EXPECT_NE(error.messageUtf8().find("10.0.0.0"), std::string::npos) << error.messageUtf8();
    EXPECT_NE(error.messageUtf8().find("40"), std::string::npos) << error.messageUtf8();
  }
}

// Uses plain TEST because the fixture would already have associated a transport. The code sets
// this refusal, which is about the order of calls, apart from the E_INVALIDARG of a bad argument.
TEST(ChannelLifecycleTest, StartWithoutTransportIsRefused) {
  auto channel = VpnChannel::Create(u"", nullptr);
  try {
    vpntest::StartLikeThePlugIn(*channel);
    FAIL() << "a channel without transport started";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), platform::E_ILLEGAL_METHOD_CALL);
  }
  EXPECT_FALSE(channel->Record().started);
}

TEST_F(ChannelStartTest, SecondStartAndStartAfterStopAreRefused) {
  vpntest::StartLikeThePlugIn(*channel);
  EXPECT_THROW(vpntest::StartLikeThePlugIn(*channel), PlatformError);

  // A second channel is needed: the fixture's has been started and would be refused for that
  // reason alone. This one is stopped before its first start, so only the stop can explain the
  // refusal.
  auto stopped = VpnChannel::Create(u"", nullptr);
  stopped->AssociateTransport(DatagramSocket::Create(), nullptr);
  stopped->Stop();
  EXPECT_THROW(vpntest::StartLikeThePlugIn(*stopped), PlatformError);
  EXPECT_FALSE(stopped->Record().started);
}

TEST(ChannelLifecycleTest, AssociatingANullTransportIsRefused) {
  auto channel = VpnChannel::Create(u"", nullptr);
  EXPECT_THROW(channel->AssociateTransport(nullptr, nullptr), PlatformError);
  EXPECT_FALSE(channel->Record().transportAssociated);
}

TEST(ChannelLifecycleTest, TerminationsAreRecordedInOrderWithTheirMessages) {
  auto channel = VpnChannel::Create(u"", nullptr);
  // Neither a transport nor a start comes first: a termination is recorded on a fresh channel too,
  // and a second one is added after the first instead of replacing it.
  channel->TerminateConnection(u"Operation timed out");
  channel->TerminateConnection(u"second");
  EXPECT_EQ(channel->Record().terminations, (std::vector<platform::hstring>{u"Operation timed out", u"second"}));
}

TEST(ChannelLifecycleTest, PlugInContextIsKeptUntilCleared) {
  auto channel = VpnChannel::Create(u"", nullptr);
  EXPECT_EQ(channel->PlugInContext(), nullptr);
  // The type does not matter here. The test needs some object whose pointer it can compare, to see
  // that the same instance comes back.
  auto context = std::make_shared<platform::vpn::VpnPacketBuffer>(1);
  channel->PlugInContext(context);
  EXPECT_EQ(channel->PlugInContext(), context);
  channel->PlugInContext(nullptr);
  EXPECT_EQ(channel->PlugInContext(), nullptr);
}

TEST(ChannelLifecycleTest, StopIsIdempotentAndClosesTheBackend) {
  auto backend = std::make_shared<MemoryChannelBackend>();
  auto channel = VpnChannel::Create(u"", backend);
  channel->AssociateTransport(DatagramSocket::Create(), nullptr);
  vpntest::StartLikeThePlugIn(*channel);
  channel->Stop();
  // The second call must change nothing and must not throw; the fixture's TearDown depends on that
  // whenever a test has stopped the channel itself.
  channel->Stop();
  EXPECT_TRUE(channel->Record().stopped);
  EXPECT_FALSE(channel->IsRunning());
  EXPECT_TRUE(backend->IsClosed());
}

}  // namespace

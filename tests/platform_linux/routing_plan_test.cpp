#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "platform/linux/TunnelRoutingPlan.h"
#include "tests/platform_linux/TunTestSupport.h"

namespace platform::linuxnet {
namespace {

vpn::ChannelStartParameters Parameters(std::u16string route, std::uint8_t prefix) {
  return halvoro_test::StartParameters(std::move(route), prefix);
}

std::vector<std::string> Described(const TunnelRoutingPlan& plan) {
  std::vector<std::string> lines;
  for (const auto& route : plan.routes) lines.push_back(Describe(route));
  for (const auto& rule : plan.rules) lines.push_back(Describe(rule));
  return lines;
}

const std::vector<std::string> kIpv4Rules = {
    "-4 rule 5440: fwmark 0x480000/0xff0000 lookup 254",
    "-4 rule 5441: fwmark 0x480000/0xff0000 unreachable",
    "-4 rule 5442: lookup 18518",
};

TEST(TunnelRoutingPlan, DefaultRouteAlsoKeepsIpv6FromLeavingOutsideTheTunnel) {
  const TunnelRoutingPlan plan = BuildTunnelRoutingPlan(Parameters(u"0.0.0.0", 0), 7);
  std::vector<std::string> expected = {"0.0.0.0/0 dev #7 table 18518"};
  expected.insert(expected.end(), kIpv4Rules.begin(), kIpv4Rules.end());
  expected.push_back("-6 rule 5443: lookup 254 suppress_prefixlength 0");
  expected.push_back("-6 rule 5444: unreachable");
  EXPECT_EQ(Described(plan), expected);
  EXPECT_EQ(plan.address, (IpPrefix{"172.26.24.1", 32}));
  EXPECT_EQ(plan.mtu, 1500u);
  EXPECT_EQ(plan.nameServers, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  for (const auto& rule : plan.rules) {
    EXPECT_GE(rule.priority, kFirstRulePriority);
    EXPECT_LE(rule.priority, kLastRulePriority);
  }
}

TEST(TunnelRoutingPlan, NarrowRouteLeavesIpv6Alone) {
  const TunnelRoutingPlan plan = BuildTunnelRoutingPlan(Parameters(u"10.0.0.0", 8), 7);
  std::vector<std::string> expected = {"10.0.0.0/8 dev #7 table 18518"};
  expected.insert(expected.end(), kIpv4Rules.begin(), kIpv4Rules.end());
  EXPECT_EQ(Described(plan), expected);
}

TEST(TunnelRoutingPlan, ExclusionRoutesThrowBackToTheMainTable) {
  auto parameters = Parameters(u"10.0.0.0", 8);
  parameters.ipv4ExclusionRoutes = {{u"10.9.0.0", 16}};
  const TunnelRoutingPlan plan = BuildTunnelRoutingPlan(parameters, 7);
  ASSERT_EQ(plan.routes.size(), 2u);
  EXPECT_EQ(Describe(plan.routes[1]), "throw 10.9.0.0/16 table 18518");
}

TEST(TunnelRoutingPlan, NameServersOfEveryNameOnceInOrder) {
  auto parameters = Parameters(u"10.0.0.0", 8);
  parameters.domainNames.push_back({u"corp.example", vpn::VpnDomainNameType::Suffix, {u"8.8.4.4", u"10.0.0.53"}, {}});
  EXPECT_EQ(BuildTunnelRoutingPlan(parameters, 7).nameServers,
            (std::vector<std::string>{"8.8.8.8", "8.8.4.4", "10.0.0.53"}));
}

TEST(TunnelRoutingPlan, RefusesWhatATunChannelDoesNotCarry) {
  struct Case {
    const char* what;
    void (*change)(vpn::ChannelStartParameters&);
  };
  const Case cases[] = {
      {"IPv6 address", [](vpn::ChannelStartParameters& p) { p.clientIpv6Addresses = {u"fd00::1"}; }},
      {"IPv6 inclusion route", [](vpn::ChannelStartParameters& p) { p.ipv6InclusionRoutes = {{u"::", 0}}; }},
      {"IPv6 exclusion route", [](vpn::ChannelStartParameters& p) { p.ipv6ExclusionRoutes = {{u"fd00::", 8}}; }},
      {"no IPv4 address", [](vpn::ChannelStartParameters& p) { p.clientIpv4Addresses.clear(); }},
      {"two IPv4 addresses", [](vpn::ChannelStartParameters& p) { p.clientIpv4Addresses.push_back(u"172.26.24.2"); }},
  };
  for (const auto& c : cases) {
    auto parameters = Parameters(u"0.0.0.0", 0);
    c.change(parameters);
    try {
      BuildTunnelRoutingPlan(parameters, 7);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), E_NOTIMPL) << c.what;
      EXPECT_EQ(error.messageUtf8().rfind("The TUN channel carries no ", 0), 0u) << error.messageUtf8();
    }
  }
}

}  // namespace
}  // namespace platform::linuxnet

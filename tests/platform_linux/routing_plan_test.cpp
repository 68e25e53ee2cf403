#include <gtest/gtest.h>

#include <optional>

#include "platform/foundation/PlatformError.h"
#include "platform/linux/TunnelRoutingPlan.h"
#include "tests/platform_linux/TunTestSupport.h"

namespace platform::vpn {
namespace {

using namespace halvoro::linuxnet;

vpn::ChannelStartParameters Parameters(std::u16string route, std::uint8_t prefix) {
  return halvoro_test::StartParameters(std::move(route), prefix);
}

// Routes come first, then rules, each in plan order, so one comparison finds a missing, extra or
// misplaced entry.
std::vector<std::string> Described(const TunnelRoutingPlan& plan) {
  std::vector<std::string> lines;
  for (const auto& route : plan.routes) lines.push_back(Describe(route));
  for (const auto& rule : plan.rules) lines.push_back(Describe(rule));
  return lines;
}

// The tunnel's own transport carries the mark. It looks in main at 5440 and, if main has no route,
// is refused at 5441; without that rule it would fall through to 5442 and be sent into the tunnel
// it is carrying. The mask compares only its own bits, so a mark of 0x480001 matches too.
const std::vector<std::string> kIpv4Rules = {
    "-4 rule 5440: fwmark 0x480000/0xff0000 lookup 254",
    "-4 rule 5441: fwmark 0x480000/0xff0000 unreachable",
    "-4 rule 5442: lookup 18518",
};

// The full tunnel keeps the machine's own networks (main's routes other than its default) before
// the tunnel's table, for IPv4 as for IPv6, and refuses the IPv6 default route.
TEST(TunnelRoutingPlan, DefaultRouteKeepsTheLanAndKeepsIpv6FromLeavingOutsideTheTunnel) {
  const TunnelRoutingPlan plan = BuildTunnelRoutingPlan(Parameters(u"0.0.0.0", 0), 7);
  const std::vector<std::string> expected = {
      "0.0.0.0/0 dev #7 table 18518",
      "-4 rule 5440: fwmark 0x480000/0xff0000 lookup 254",
      "-4 rule 5441: fwmark 0x480000/0xff0000 unreachable",
      "-4 rule 5442: lookup 254 suppress_prefixlength 0",
      "-4 rule 5443: lookup 18518",
      "-6 rule 5444: lookup 254 suppress_prefixlength 0",
      "-6 rule 5445: unreachable",
  };
  EXPECT_EQ(Described(plan), expected);
  EXPECT_TRUE(plan.takesDefaultRoute);
  // A /32 covers the address alone, so assigning it brings no route to a wider subnet.
  EXPECT_EQ(plan.address, (IpPrefix{"172.26.24.1", 32}));
  EXPECT_EQ(plan.mtu, 1500u);
  EXPECT_EQ(plan.nameServers, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  // The start of a tunnel sweeps leftovers by priority range, so a rule outside the range would
  // outlive a killed client.
  for (const auto& rule : plan.rules) {
    EXPECT_GE(rule.priority, kFirstRulePriority);
    EXPECT_LE(rule.priority, kLastRulePriority);
  }
}

// A narrow route wins over an overlapping LAN (no rule lets main's specific routes first) and
// leaves IPv6 alone.
TEST(TunnelRoutingPlan, NarrowRouteLeavesIpv6Alone) {
  const TunnelRoutingPlan plan = BuildTunnelRoutingPlan(Parameters(u"10.0.0.0", 8), 7);
  std::vector<std::string> expected = {"10.0.0.0/8 dev #7 table 18518"};
  expected.insert(expected.end(), kIpv4Rules.begin(), kIpv4Rules.end());
  EXPECT_EQ(Described(plan), expected);
  EXPECT_FALSE(plan.takesDefaultRoute);
}

TEST(TunnelRoutingPlan, ExclusionRoutesThrowBackToTheMainTable) {
  auto parameters = Parameters(u"10.0.0.0", 8);
  parameters.ipv4ExclusionRoutes = {{u"10.9.0.0", 16}};
  const TunnelRoutingPlan plan = BuildTunnelRoutingPlan(parameters, 7);
  ASSERT_EQ(plan.routes.size(), 2u);
  EXPECT_EQ(Describe(plan.routes[1]), "throw 10.9.0.0/16 table 18518");
}

TEST(TunnelRoutingPlan, NameServersOfEveryNameOnceInOrder) {
  auto parameters = Parameters(u"0.0.0.0", 0);
  parameters.domainNames.push_back({u"corp.example", vpn::VpnDomainNameType::Suffix, {u"8.8.4.4", u"10.0.0.53"}, {}});
  EXPECT_EQ(BuildTunnelRoutingPlan(parameters, 7).nameServers,
            (std::vector<std::string>{"8.8.8.8", "8.8.4.4", "10.0.0.53"}));
}

// The `dns` setting against both kinds of route: the tunnel's servers only where its queries
// would go through the tunnel, none when off, the given ones whatever the route.
TEST(TunnelRoutingPlan, NameServersFollowTheDnsSetting) {
  using Mode = NameServerSetting::Mode;
  const std::vector<std::string> tunnel = {"8.8.8.8", "8.8.4.4"};
  // The IPv6 server is kept although the channel refuses IPv6 addresses and routes: a fixed list
  // is passed on as given.
  const std::vector<std::string> given = {"10.99.0.53", "fd00::53"};
  struct Case {
    NameServerSetting setting;
    std::uint8_t prefix;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{Mode::Auto, {}}, 0, tunnel},
      {{Mode::Auto, {}}, 24, {}},
      {{Mode::Off, {}}, 0, {}},
      {{Mode::Off, {}}, 24, {}},
      {{Mode::Fixed, given}, 0, given},
      {{Mode::Fixed, given}, 24, given},
  };
  for (const auto& c : cases) {
    // The network address changes with the prefix, so that neither route has host bits set.
    const auto plan = BuildTunnelRoutingPlan(Parameters(c.prefix == 0 ? u"0.0.0.0" : u"10.99.0.0", c.prefix), 7, c.setting);
    EXPECT_EQ(plan.nameServers, c.expected) << Describe(c.setting) << " /" << int(c.prefix);
  }
}

TEST(NameServerSetting, ReadsAutoOffOrAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> described;  // empty: refused
  };
  // Spaces are trimmed and a repeated address is kept once, in its first place. One bad entry
  // refuses the whole text, and so does the empty entry after a trailing comma; "auto" is accepted
  // only on its own.
  const Case cases[] = {
      {"auto", "auto"},
      {" off ", "off"},
      {"1.1.1.1", "1.1.1.1"},
      {"10.0.0.53, fd00::53,10.0.0.53", "10.0.0.53,fd00::53"},
      {"", std::nullopt},
      {"on", std::nullopt},
      {"1.1.1.1,", std::nullopt},
      {"dns.example", std::nullopt},
      {"1.1.1.256", std::nullopt},
      {"auto,1.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto setting = ParseNameServerSetting(c.text, error);
    EXPECT_EQ(setting.has_value(), c.described.has_value()) << c.text;
    // A mismatch was already reported above; testing both sides keeps an empty optional from being
    // dereferenced.
    if (setting && c.described) {
      EXPECT_EQ(Describe(*setting), *c.described) << c.text;
    } else if (!setting) {
      EXPECT_NE(error.find("dns must be auto, off or"), std::string::npos) << error;
    }
  }
}

TEST(TunnelRoutingPlan, RefusesWhatATunChannelDoesNotCarry) {
  struct Case {
    const char* what;
    void (*change)(vpn::ChannelStartParameters&);
  };
  // Each change spoils one thing in parameters that are otherwise accepted, so the refusal can
  // only come from that change.
  const Case cases[] = {
      {"IPv6 address", [](vpn::ChannelStartParameters& p) { p.clientIpv6Addresses = {u"fd00::1"}; }},
      {"IPv6 inclusion route", [](vpn::ChannelStartParameters& p) { p.ipv6InclusionRoutes = {{u"::", 0}}; }},
      {"IPv6 exclusion route", [](vpn::ChannelStartParameters& p) { p.ipv6ExclusionRoutes = {{u"fd00::", 8}}; }},
      {"no IPv4 address", [](vpn::ChannelStartParameters& p) { p.clientIpv4Addresses.clear(); }},
      {"two IPv4 addresses", [](vpn::ChannelStartParameters& p) { p.clientIpv4Addresses.push_back(u"172.26.24.2"); }},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so that one change does not carry over into the next.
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
}  // namespace platform::vpn

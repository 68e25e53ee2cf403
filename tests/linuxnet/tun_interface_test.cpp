// The interface set-up that the client's TUN channel and the server's device share: what a failed
// step leaves behind (nothing) and what Release removes (everything), on the real kernel.
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "linuxnet/TunInterface.h"
#include "platform/foundation/PlatformError.h"
#include "tests/linuxnet/PrivateNetworkNamespace.h"

namespace halvoro::linuxnet {
namespace {

constexpr std::uint32_t kInterfaceTable = 4343;

RuleSpec TunnelRule(std::uint32_t priority) {
  return {false, priority, RuleAction::Lookup, kInterfaceTable, std::nullopt, 0xffffffff, std::nullopt, std::nullopt, std::nullopt};
}

struct Remains {
  bool device;
  std::vector<std::string> routes;
  std::vector<std::string> rules;
};

Remains WhatRemains(const char* name) {
  NetlinkSocket socket;
  return {if_nametoindex(name) != 0, ListRoutesInTable(socket, kInterfaceTable), ListRulesInPriorityRange(socket, 7100, 7109)};
}

TEST(TunInterfaceKernel, AFailedStepUndoesEverythingBeforeIt) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  std::vector<std::string> ownUndone;
  try {
    TunInterface tun("hvif0");
    tun.SetUp([&](TunInterface& interface) {
      interface.Configure({"172.26.24.1", 32}, 1400);
      interface.AddRoute({{"10.0.0.0", 8}, RouteType::Unicast, interface.Index(), kInterfaceTable});
      interface.AddRule(TunnelRule(7100));
      interface.AddUndo("own change", [&] { ownUndone.push_back("own change"); });
      EXPECT_TRUE(WhatRemains("hvif0").device);
      // Host bits set: the kernel refuses the route.
      interface.AddRoute({{"10.1.2.3", 8}, RouteType::Unicast, interface.Index(), kInterfaceTable});
    });
    FAIL() << "the set-up went through";
  } catch (const platform::PlatformError& error) {
    EXPECT_NE(error.messageUtf8().find("Adding route 10.1.2.3/8 dev hvif0 table 4343 failed: "), std::string::npos)
        << error.messageUtf8();
    EXPECT_EQ(error.messageUtf8().find("undoing"), std::string::npos) << "every undo step succeeded";
  }
  EXPECT_EQ(ownUndone, std::vector<std::string>{"own change"});
  const Remains remains = WhatRemains("hvif0");
  EXPECT_FALSE(remains.device);
  EXPECT_TRUE(remains.routes.empty());
  EXPECT_TRUE(remains.rules.empty());
}

TEST(TunInterfaceKernel, ReleaseRemovesEverythingOnce) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  TunInterface tun("hvif1");
  tun.SetUp([](TunInterface& interface) {
    interface.Configure({"172.26.24.1", 32}, 1400, /*disableIpv6=*/true);
    interface.AddRoute({{"10.0.0.0", 8}, RouteType::Unicast, interface.Index(), kInterfaceTable});
    interface.AddRule(TunnelRule(7101));
  });
  const Remains up = WhatRemains("hvif1");
  EXPECT_TRUE(up.device);
  EXPECT_EQ(up.routes, std::vector<std::string>{"10.0.0.0/8 dev hvif1 table 4343"});
  EXPECT_EQ(up.rules, std::vector<std::string>{"-4 rule 7101: lookup 4343"});

  EXPECT_EQ(tun.Release(), "");
  EXPECT_TRUE(tun.Device()->IsClosed());
  const Remains down = WhatRemains("hvif1");
  EXPECT_FALSE(down.device);
  EXPECT_TRUE(down.routes.empty());
  EXPECT_TRUE(down.rules.empty());
  EXPECT_EQ(tun.Release(), "");
}

}  // namespace
}  // namespace halvoro::linuxnet

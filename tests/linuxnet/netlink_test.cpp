#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "linuxnet/Netlink.h"
#include "linuxnet/TunDevice.h"
#include "linuxnet/UndoSteps.h"
#include "platform/foundation/PlatformError.h"
#include "tests/linuxnet/PrivateNetworkNamespace.h"

namespace halvoro::linuxnet {
namespace {

using namespace platform;

constexpr std::uint32_t kTable = 4242;

TEST(Describe, RoutesAndRulesInIpNotation) {
  EXPECT_EQ(Describe(RouteSpec{{"::", 0}, RouteType::Unreachable, 0, kTable}), "unreachable ::/0 table 4242");
  RuleSpec marked{false, 100, RuleAction::Lookup, 254, 0x480000, 0xff0000, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(Describe(marked), "-4 rule 100: fwmark 0x480000/0xff0000 lookup 254");
  RuleSpec suppress{true, 101, RuleAction::Lookup, 254, std::nullopt, 0xffffffff, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(Describe(suppress), "-6 rule 101: lookup 254 suppress_prefixlength 0");
  RuleSpec refuse{true, 102, RuleAction::Unreachable, 0, std::nullopt, 0xffffffff, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(Describe(refuse), "-6 rule 102: unreachable");
}

TEST(UndoSteps, RunsEveryStepNewestFirstAndJoinsFailures) {
  std::vector<int> ran;
  UndoSteps steps;
  steps.Add("first", [&] { ran.push_back(1); });
  steps.Add("second", [&] {
    ran.push_back(2);
    throw PlatformError(E_FAIL, "stuck");
  });
  steps.Add("third", [&] {
    ran.push_back(3);
    throw PlatformError(E_FAIL, "gone wrong");
  });
  EXPECT_EQ(steps.RunAll(), "third: gone wrong; second: stuck");
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));
  EXPECT_TRUE(steps.Empty());
  EXPECT_EQ(steps.RunAll(), "");
}

TEST(InterfaceName, KernelRules) {
  EXPECT_EQ(InterfaceNameProblem("halvoro0"), "");
  EXPECT_EQ(InterfaceNameProblem("a23456789012345"), "");
  for (const char* bad : {"", "a234567890123456", ".", "..", "a/b", "a:b", "a b", "a\tb"}) {
    EXPECT_NE(InterfaceNameProblem(bad), "") << bad;
  }
}

TEST(TunDeviceKernel, BadNameRaisesInvalidArgumentBeforeTouchingTheSystem) {
  try {
    TunDevice device("bad/name");
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), E_INVALIDARG);
  }
}

TEST(TunDeviceKernel, CreatesANonPersistentDeviceAndRefusesItsNameTwice) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  {
    TunDevice device("hvtest0");
    EXPECT_EQ(device.Name(), "hvtest0");
    EXPECT_GT(device.Index(), 1);
    try {
      TunDevice second("hvtest0");
      FAIL() << "a second device of the same name";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.messageUtf8(), "The network interface name \"hvtest0\" is already in use.");
    }
    try {
      TunDevice loopback("lo");
      FAIL() << "a device named like loopback";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.messageUtf8(), "The network interface name \"lo\" is already in use.");
    }
    device.Close();
    EXPECT_EQ(if_nametoindex("hvtest0"), 0u);
  }
  TunDevice kernelNamed("");
  EXPECT_EQ(kernelNamed.Name().rfind("tun", 0), 0u) << kernelNamed.Name();
}

// Capabilities belong to a thread: a thread that drops CAP_NET_ADMIN from its effective set
// meets the kernel's refusal, which must name what is missing.
TEST(TunDeviceKernel, WithoutNetAdminTheErrorSaysWhatIsNeeded) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  std::string message;
  HRESULT code = S_OK;
  std::thread withoutNetAdmin([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    if (::syscall(SYS_capset, &header, data) != 0) return;
    try {
      TunDevice device("hvnoperm");
    } catch (const PlatformError& error) {
      code = error.code();
      message = error.messageUtf8();
    }
  });
  withoutNetAdmin.join();
  EXPECT_EQ(message, "Creating TUN device \"hvnoperm\" needs the CAP_NET_ADMIN capability (run as root or grant it).");
  EXPECT_EQ(code, static_cast<HRESULT>(0x80070005u));
}

// A device file that this user may not open is a different fault from a missing capability,
// and is reported as such: the user fixes it on the file, not on the process.
TEST(TunDeviceErrors, EachRefusalNamesWhatToFix) {
  struct Case {
    const char* step;
    int error;
    const char* message;
  };
  const Case cases[] = {
      {"open", EACCES,
       "Creating TUN device \"hv0\" failed: the device file /dev/net/tun is not accessible (permission denied: it "
       "needs read and write access)."},
      {"open", EPERM,
       "Creating TUN device \"hv0\" failed: opening the device file /dev/net/tun is not permitted here (a device "
       "policy refuses it)."},
      {"TUNSETIFF", EPERM, "Creating TUN device \"hv0\" needs the CAP_NET_ADMIN capability (run as root or grant it)."},
      {"open", ENOENT, "Creating TUN device \"hv0\" failed: /dev/net/tun does not exist (is the tun module loaded?)."},
      {"TUNSETIFF", EBUSY, "The network interface name \"hv0\" is already in use."},
  };
  for (const auto& c : cases) {
    const PlatformError error = TunOpenError("hv0", c.step, c.error);
    EXPECT_EQ(error.messageUtf8(), c.message) << c.step << " " << c.error;
    EXPECT_TRUE(Failed(error.code()));
  }
  EXPECT_EQ(TunOpenError("hv0", "open", EACCES).code(), static_cast<HRESULT>(0x80070005u));
}

TEST(TunDeviceKernel, CloseWakesAWaitingReader) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  TunDevice device("hvtest1");
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread reader([&] {
    PacketBatch batch;
    while (device.ReadBatch(batch, 64, std::chrono::milliseconds(10'000))) {
    }
    result = false;
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  device.Close();
  reader.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(result);
  EXPECT_FALSE(device.Write(std::vector<std::uint8_t>(20, 0x45)));
}

TEST(NetlinkKernel, AddressMtuRoutesAndRulesAddAndDeleteIdempotently) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  TunDevice device("hvtest2");
  NetlinkSocket socket;
  AddAddress(socket, device.Index(), {"172.26.24.1", 32});
  AddAddress(socket, device.Index(), {"172.26.24.1", 32});  // already there: fine
  SetMtu(socket, device.Index(), 1400);
  SetLinkUp(socket, device.Index());

  const RouteSpec route{{"10.0.0.0", 8}, RouteType::Unicast, device.Index(), kTable};
  const RouteSpec refuse6{{"::", 0}, RouteType::Unreachable, 0, kTable};
  AddRoute(socket, route);
  AddRoute(socket, route);
  AddRoute(socket, refuse6);
  const RuleSpec marked{false, 7000, RuleAction::Lookup, 254, 0x480000, 0xff0000, std::nullopt, std::nullopt, std::nullopt};
  const RuleSpec tunnel{false, 7001, RuleAction::Lookup, kTable, std::nullopt, 0xffffffff, std::nullopt, std::nullopt, std::nullopt};
  const RuleSpec suppress6{true, 7002, RuleAction::Lookup, 254, std::nullopt, 0xffffffff, 0, std::nullopt, std::nullopt};
  const RuleSpec refuse6Rule{true, 7003, RuleAction::Unreachable, 0, std::nullopt, 0xffffffff, std::nullopt, std::nullopt, std::nullopt};
  for (const auto& rule : {marked, tunnel, suppress6, refuse6Rule}) {
    AddRule(socket, rule);
    AddRule(socket, rule);
  }

  EXPECT_EQ(ListRoutesInTable(socket, kTable),
            (std::vector<std::string>{"10.0.0.0/8 dev hvtest2 table 4242", "unreachable ::/0 table 4242"}));
  // The listing cannot show suppress_prefixlength (libnl does not parse it).
  EXPECT_EQ(ListRulesInPriorityRange(socket, 7000, 7009),
            (std::vector<std::string>{"-4 rule 7000: fwmark 0x480000/0xff0000 lookup 254", "-4 rule 7001: lookup 4242",
                                      "-6 rule 7002: lookup 254", "-6 rule 7003: unreachable"}));

  DeleteRoute(socket, route);
  DeleteRoute(socket, route);
  DeleteRule(socket, marked);
  DeleteRule(socket, marked);
  EXPECT_EQ(ListRoutesInTable(socket, kTable), (std::vector<std::string>{"unreachable ::/0 table 4242"}));
  EXPECT_EQ(DeleteRulesInPriorityRange(socket, 7000, 7009), 3u);
  EXPECT_TRUE(ListRulesInPriorityRange(socket, 7000, 7009).empty());
  DeleteRoute(socket, refuse6);
  EXPECT_TRUE(ListRoutesInTable(socket, kTable).empty());
}

TEST(NetlinkKernel, KernelRefusalNamesTheRoute) {
  HALVORO_REQUIRE_PRIVATE_NETNS();
  TunDevice device("hvtest3");
  NetlinkSocket socket;
  SetLinkUp(socket, device.Index());
  try {
    AddRoute(socket, {{"10.1.2.3", 8}, RouteType::Unicast, device.Index(), kTable});  // host bits set
    FAIL() << "the kernel took a route with host bits";
  } catch (const PlatformError& error) {
    EXPECT_NE(error.messageUtf8().find("Adding route 10.1.2.3/8 dev hvtest3 table 4242 failed: "), std::string::npos)
        << error.messageUtf8();
  }
}

}  // namespace
}  // namespace halvoro::linuxnet

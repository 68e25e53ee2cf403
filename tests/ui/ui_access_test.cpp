// Who may use the page: the listen address rules, the token and the Host check.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tools/halvoro/ui/RunUi.h"
#include "tools/halvoro/ui/UiAccess.h"

namespace halvoro::ui {
namespace {

// Runs each text through ParseListenAddress and compares the outcome with the table. A missing
// port means 0, but a colon with nothing after it is an error, and so are names, IPv6 and fewer
// than four address parts. 65535 and 65536 sit on either side of the highest port.
TEST(UiAccess, ListenAddressesParseOrNameTheFlag) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"127.0.0.1", true, "127.0.0.1", 0},
      {"10.1.2.3:0", true, "10.1.2.3", 0},         {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"127.0.0.1:65536", false, "", 0},           {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:80a", false, "", 0},             {"localhost:8080", false, "", 0},
      {"[::1]:8080", false, "", 0},                {"", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},              {"1.2.3:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto parsed = ParseListenAddress(c.text, error);
    // ASSERT, because the lines below dereference `parsed` when the case expects success.
    ASSERT_EQ(parsed.has_value(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(parsed->address, c.address);
      EXPECT_EQ(parsed->port, c.port);
    } else {
      EXPECT_NE(error.find("--listen"), std::string::npos) << error;
    }
  }
}

TEST(UiAccess, OnlyLoopbackWithoutAllowRemoteAndNeverTheWildcard) {
  EXPECT_FALSE(CheckListenAllowed({"127.0.0.1", 0}, false));
  EXPECT_FALSE(CheckListenAllowed({"127.5.6.7", 0}, false));
  EXPECT_TRUE(CheckListenAllowed({"192.168.1.5", 0}, false));
  EXPECT_FALSE(CheckListenAllowed({"192.168.1.5", 0}, true));
  EXPECT_TRUE(CheckListenAllowed({"0.0.0.0", 0}, false));
  EXPECT_TRUE(CheckListenAllowed({"0.0.0.0", 0}, true));
  EXPECT_TRUE(CheckListenAllowed({"128.0.0.1", 0}, false));
}

TEST(UiAccess, TokensAreFreshHexAndMatchOnlyWhole) {
  const std::string a = NewAccessToken();
  const std::string b = NewAccessToken();
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(TokenMatches(a, a));
  std::string lastDiffers = a;
  // Changes only the last digit, always to a different one, so a comparison that stopped early
  // would wrongly match.
  lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
  EXPECT_FALSE(TokenMatches(lastDiffers, a));
  EXPECT_FALSE(TokenMatches(a.substr(0, 63), a));
  EXPECT_FALSE(TokenMatches(a + "0", a));
  EXPECT_FALSE(TokenMatches("", a));
  // Two empty strings are equal, yet they must not count as a match.
  EXPECT_FALSE(TokenMatches("", ""));
}

// The three fields are tried one at a time: a "Bearer " value, a bare token, and the query's
// token, which counts only when the flag is true. Another scheme, or "Bearer " with nothing after
// it, yields no token.
TEST(UiAccess, TokenComesFromHeadersAndFromTheQueryOnlyWhereAllowed) {
  EXPECT_EQ(TokenOf({"Bearer abc", "", ""}, false), "abc");
  EXPECT_EQ(TokenOf({"", "abc", ""}, false), "abc");
  EXPECT_EQ(TokenOf({"", "", "abc"}, true), "abc");
  EXPECT_FALSE(TokenOf({"", "", "abc"}, false));
  EXPECT_FALSE(TokenOf({"Basic abc", "", ""}, false));
  EXPECT_FALSE(TokenOf({"Bearer ", "", ""}, false));
  EXPECT_FALSE(TokenOf({}, true));
}

TEST(UiAccess, HostMustNameTheListenAddressAndPort) {
  const ListenAddress loopback{"127.0.0.1", 8123};
  EXPECT_TRUE(HostAllowed("127.0.0.1:8123", loopback));
  EXPECT_TRUE(HostAllowed("localhost:8123", loopback));
  EXPECT_FALSE(HostAllowed("127.0.0.1:8124", loopback));
  EXPECT_FALSE(HostAllowed("127.0.0.1", loopback));
  EXPECT_FALSE(HostAllowed("evil.example:8123", loopback));
  // Catches a check that compares only the start of the host name.
  EXPECT_FALSE(HostAllowed("localhost.evil.example:8123", loopback));
  EXPECT_FALSE(HostAllowed("", loopback));
  const ListenAddress remote{"192.168.1.5", 8123};
  EXPECT_TRUE(HostAllowed("192.168.1.5:8123", remote));
  // "localhost" stands in for the address only when the server listens on loopback.
  EXPECT_FALSE(HostAllowed("localhost:8123", remote));
}

TEST(UiCommand, RefusedListenAddressesExitTwoBeforeAnythingStarts) {
  std::atomic<bool> stop{true};
  // One text per reason: the wildcard, an address off loopback without allowRemote, a port above
  // 65535, and a name instead of an IPv4 address.
  for (const char* listen : {"0.0.0.0:0", "10.1.2.3:0", "127.0.0.1:99999", "localhost:8080"}) {
    SCOPED_TRACE(listen);
    UiOptions options;
    options.listen = listen;
    EXPECT_EQ(RunUi(options, stop), 2);
  }
}

TEST(UiCommand, AnAddressThatCannotBeBoundExitsOne) {
  std::atomic<bool> stop{true};
  UiOptions options;
  options.listen = "192.0.2.1:0";  // allowed, but on no interface here
  // Needed to get past the address rules, which would give exit code 2; the failure tested here is
  // the bind itself, which gives 1.
  options.allowRemote = true;
  EXPECT_EQ(RunUi(options, stop), 1);
}

}  // namespace
}  // namespace halvoro::ui

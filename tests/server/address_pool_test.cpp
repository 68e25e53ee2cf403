// The forwarding server's pool of session addresses and the prefix text it is made from.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "server/AddressPool.h"

namespace halvoro::server {
namespace {

constexpr std::uint32_t Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

TEST(Ipv4Prefix, ParsesAndRefuses) {
  const Ipv4Prefix prefix = ParseIpv4Prefix("10.99.0.0/24");
  EXPECT_EQ(prefix.network, Addr(10, 99, 0, 0));
  EXPECT_EQ(prefix.length, 24);
  EXPECT_EQ(prefix.ToString(), "10.99.0.0/24");
  // A last octet of 4 is a valid network address here, since a /30 leaves only the lowest two bits
  // to hosts.
  EXPECT_EQ(ParseIpv4Prefix("192.168.7.4/30").length, 30);

  for (const char* bad : {"", "10.99.0.0", "10.99.0.0/", "10.99.0/24", "10.99.0.0/x", "10.99.0.0/024", "::/64",
                          "10.99.0.0/24 ", "10.99.0.0/31", "10.99.0.0/32", "10.0.0.0/7", "10.99.0.1/24"}) {
    EXPECT_THROW(ParseIpv4Prefix(bad), std::invalid_argument) << bad;
  }
  try {
    // The loop above already requires the throw; this looks only at the message, which must name
    // the prefix with its host bits cleared.
    ParseIpv4Prefix("10.99.0.1/24");
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("10.99.0.0/24"), std::string::npos) << e.what();
  }
}

TEST(AddressPool, HandsOutHostAddressesButTheServersNetworkAndBroadcast) {
  AddressPool pool(ParseIpv4Prefix("10.99.0.0/29"));  // .0 network, .1 server, .7 broadcast
  EXPECT_EQ(pool.ServerAddress(), Addr(10, 99, 0, 1));
  // A /29 spans 8 addresses; network, server and broadcast take three, leaving 5.
  EXPECT_EQ(pool.Capacity(), 5u);
  std::set<std::uint32_t> given;
  for (int i = 0; i < 5; ++i) {
    const auto address = pool.Acquire();
    ASSERT_TRUE(address);
    given.insert(*address);
  }
  // Comparing sets leaves the order open, yet a duplicate would still show as a missing address.
  EXPECT_EQ(given, (std::set<std::uint32_t>{Addr(10, 99, 0, 2), Addr(10, 99, 0, 3), Addr(10, 99, 0, 4),
                                            Addr(10, 99, 0, 5), Addr(10, 99, 0, 6)}));
  EXPECT_EQ(pool.Acquire(), std::nullopt);  // exhausted
  EXPECT_EQ(pool.InUse(), 5u);

  pool.Release(Addr(10, 99, 0, 4));
  pool.Release(Addr(10, 99, 0, 1));  // never handed out: ignored
  EXPECT_EQ(pool.InUse(), 4u);
  // Only the released address is free, so it must come straight back.
  EXPECT_EQ(pool.Acquire(), Addr(10, 99, 0, 4));
}

TEST(AddressPool, AFreedAddressIsReusedAsLateAsPossible) {
  AddressPool pool(ParseIpv4Prefix("10.99.0.0/29"));
  const auto first = pool.Acquire();
  ASSERT_EQ(first, Addr(10, 99, 0, 2));
  pool.Release(*first);
  // Every other address comes first, then the freed one again.
  EXPECT_EQ(pool.Acquire(), Addr(10, 99, 0, 3));
  EXPECT_EQ(pool.Acquire(), Addr(10, 99, 0, 4));
  EXPECT_EQ(pool.Acquire(), Addr(10, 99, 0, 5));
  EXPECT_EQ(pool.Acquire(), Addr(10, 99, 0, 6));
  // The freed address queues behind the four not yet used; a pool reusing the latest release first
  // would have returned it straight away.
  EXPECT_EQ(pool.Acquire(), Addr(10, 99, 0, 2));
}

TEST(AddressPool, SmallestPoolHoldsOneClient) {
  // The block runs from .8 to .11: network, server, one client, broadcast.
  AddressPool pool(ParseIpv4Prefix("10.99.0.8/30"));
  EXPECT_EQ(pool.ServerAddress(), Addr(10, 99, 0, 9));
  EXPECT_EQ(pool.Acquire(), Addr(10, 99, 0, 10));
  EXPECT_EQ(pool.Acquire(), std::nullopt);
}

}  // namespace
}  // namespace halvoro::server

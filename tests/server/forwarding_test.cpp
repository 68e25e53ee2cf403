// The reference server in forwarding mode over a socket-pair packet device: each session gets a
// pool address, packets are translated both ways, and packets without a live session are dropped.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "Ipv4Packets.h"
#include "SealedClient.h"
#include "server/ReferenceServer.h"
#include "server/SocketPairDevice.h"

namespace halvoro::server {
namespace {

using namespace test;  // NOLINT: packet builders and clients of this test folder

constexpr std::uint32_t kForwardInner = Addr(172, 26, 24, 1);
constexpr std::uint32_t kForwardRemote = Addr(192, 0, 2, 80);

Bytes UdpPacket(std::uint32_t src, std::uint32_t dst, std::size_t size = 100, std::uint8_t seed = 7) {
  return Ipv4({kUdp, src, dst}, Udp(src, dst, Payload(size, seed)));
}

class ForwardingTest : public ::testing::Test {
 protected:
  void StartServer(const std::string& pool = "10.99.0.0/24",
                   std::chrono::milliseconds idle = std::chrono::minutes(2),
                   const std::function<void(ServerConfig&)>& configure = {}) {
    ServerConfig config;
    if (configure) configure(config);
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.password = kTunnelPassword;
    config.clientPool = pool;
    config.sessionIdleTimeout = idle;
    server = std::make_unique<ReferenceServer>(std::move(config), [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      log += line + "\n";
    });
    SocketPairDevice pair = MakeSocketPairDevice();
    network = pair.peer;
    server->SetPacketDevice(std::move(pair.device));
    server->Start();
  }

  void TearDown() override {
    if (server) server->Stop();
    if (network >= 0) ::close(network);
  }

  // What the server wrote to its device, or nothing within the limit.
  std::optional<Bytes> FromDevice(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd fd{network, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t size = recv(network, buffer.data(), buffer.size(), 0);
    if (size < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(size));
    return buffer;
  }

  // A packet "the kernel routes to the device".
  void ToDevice(const Bytes& packet) const {
    ASSERT_EQ(send(network, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }

  std::string Log() {
    std::lock_guard lock(logMutex);
    return log;
  }

  int network = -1;
  std::mutex logMutex;
  std::string log;
  std::unique_ptr<ReferenceServer> server;  // last: it logs into the members above while it stops
};

TEST_F(ForwardingTest, PacketsAreTranslatedBothWays) {
  StartServer();
  SealedClient client;
  ASSERT_TRUE(client.Authenticate(server->Port()));
  const std::uint32_t address = Addr(10, 99, 0, 2);  // the first after the server's 10.99.0.1
  EXPECT_EQ(server->ClientAddress(client.endpoint()), address);
  // The event is logged once the answer is out: wait for it.
  EXPECT_TRUE(WaitUntil([&] { return Log().find("address 10.99.0.2") != std::string::npos; })) << Log();

  for (const std::size_t size : {100u, 1400u}) {  // one fragment, then two
    client.SendIp(server->Port(), UdpPacket(kForwardInner, kForwardRemote, size));
    EXPECT_EQ(FromDevice(), UdpPacket(address, kForwardRemote, size));

    ToDevice(UdpPacket(kForwardRemote, address, size, 9));
    EXPECT_EQ(client.ReceiveIp(), UdpPacket(kForwardRemote, kForwardInner, size, 9));
  }
  const ServerCounters counters = server->Counters();
  EXPECT_EQ(counters.forwarded_to_network, 2u);
  EXPECT_EQ(counters.forwarded_to_clients, 2u);
}

TEST_F(ForwardingTest, TwoClientsEachWithTheirOwnAddressAndNoCrossTalk) {
  StartServer();
  SealedClient first;
  SealedClient second;
  ASSERT_TRUE(first.Authenticate(server->Port()));
  ASSERT_TRUE(second.Authenticate(server->Port()));
  const auto a = server->ClientAddress(first.endpoint());
  const auto b = server->ClientAddress(second.endpoint());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  first.SendIp(server->Port(), UdpPacket(kForwardInner, kForwardRemote, 50, 1));
  EXPECT_EQ(FromDevice(), UdpPacket(*a, kForwardRemote, 50, 1));
  second.SendIp(server->Port(), UdpPacket(kForwardInner, kForwardRemote, 50, 2));
  EXPECT_EQ(FromDevice(), UdpPacket(*b, kForwardRemote, 50, 2));

  // Answers to the second client first: the first one's next packet is still its own.
  ToDevice(UdpPacket(kForwardRemote, *b, 60, 4));
  ToDevice(UdpPacket(kForwardRemote, *a, 60, 3));
  EXPECT_EQ(first.ReceiveIp(), UdpPacket(kForwardRemote, kForwardInner, 60, 3));
  EXPECT_EQ(second.ReceiveIp(), UdpPacket(kForwardRemote, kForwardInner, 60, 4));
  EXPECT_EQ(first.ReceiveIp(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(second.ReceiveIp(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(ForwardingTest, UnfitPacketsAreDroppedAndCountedByReason) {
  StartServer();
  SealedClient client;
  ASSERT_TRUE(client.Authenticate(server->Port()));
  const std::uint32_t address = *server->ClientAddress(client.endpoint());

  client.SendIp(server->Port(), UdpPacket(Addr(172, 26, 24, 9), kForwardRemote));  // not its address
  Bytes ipv6(60, 0);
  ipv6[0] = 0x60;
  client.SendIp(server->Port(), ipv6);
  Bytes cut = UdpPacket(kForwardInner, kForwardRemote);
  cut.resize(cut.size() - 1);
  client.SendIp(server->Port(), cut);
  client.SendIp(server->Port(), Ipv4({kTcp, kForwardInner, kForwardRemote}, Payload(10)));  // no whole TCP header
  ToDevice(UdpPacket(kForwardRemote, Addr(10, 99, 0, 77)));                          // nobody holds it
  ToDevice(Bytes{0x45, 0});
  // The good packets sent after the bad ones arrive, so the bad ones were handled by then.
  client.SendIp(server->Port(), UdpPacket(kForwardInner, kForwardRemote));
  EXPECT_EQ(FromDevice(), UdpPacket(address, kForwardRemote));
  ToDevice(UdpPacket(kForwardRemote, address));
  EXPECT_EQ(client.ReceiveIp(), UdpPacket(kForwardRemote, kForwardInner));

  const ServerCounters counters = server->Counters();
  EXPECT_EQ(counters.forward_foreign_address, 1u);
  EXPECT_EQ(counters.forward_not_ipv4, 1u);
  EXPECT_EQ(counters.forward_truncated, 2u);
  EXPECT_EQ(counters.forward_malformed, 1u);
  EXPECT_EQ(counters.forward_no_session, 1u);
  EXPECT_EQ(counters.forwarded_to_network, 1u);
  EXPECT_EQ(counters.forwarded_to_clients, 1u);
}

// What clients reach: the tunnel address and what lies beyond the device always; other clients and
// this machine's own addresses only when the operator allows it.
TEST_F(ForwardingTest, WhatClientsReachIsTheOperatorsChoice) {
  struct Case {
    const char* name;
    bool allowClients, allowLocal;
    std::uint32_t destination;
    bool forwarded;
  };
  const std::uint32_t other = Addr(10, 99, 0, 3);  // the second client's pool address
  const Case cases[] = {
      {"the tunnel address", false, false, Addr(10, 99, 0, 1), true},
      {"a remote network", false, false, kForwardRemote, true},
      {"another client", false, false, other, false},
      {"another client, allowed", true, false, other, true},
      {"this machine over loopback", false, false, Addr(127, 0, 0, 1), false},
      {"this machine over loopback, allowed", false, true, Addr(127, 0, 0, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer("10.99.0.0/24", std::chrono::minutes(2), [&](ServerConfig& config) {
      config.allowClientToClient = c.allowClients;
      config.allowLocalAddresses = c.allowLocal;
    });
    SealedClient first, second;
    ASSERT_TRUE(first.Authenticate(server->Port()));
    ASSERT_TRUE(second.Authenticate(server->Port()));
    ASSERT_EQ(server->ClientAddress(second.endpoint()), other);
    first.SendIp(server->Port(), UdpPacket(kForwardInner, c.destination, 50, 5));
    first.SendIp(server->Port(), UdpPacket(kForwardInner, kForwardRemote, 50, 6));  // a marker behind it
    const auto written = FromDevice();
    ASSERT_TRUE(written);
    const Bytes expected = UdpPacket(*server->ClientAddress(first.endpoint()), c.destination, 50, 5);
    EXPECT_EQ(*written == expected, c.forwarded);
    EXPECT_EQ(server->Counters().forward_refused, c.forwarded ? 0u : 1u);
    server->Stop();
    server.reset();
    ::close(network);
    network = -1;
  }
}

TEST_F(ForwardingTest, AnEndedSessionGivesItsAddressBack) {
  StartServer("10.99.0.0/30");  // room for one client
  SealedClient first;
  SealedClient second;
  ASSERT_TRUE(first.Authenticate(server->Port()));
  const std::uint32_t address = *server->ClientAddress(first.endpoint());

  second.SendAuthRequest(server->Port());  // refused: the pool is exhausted
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().pool_exhausted == 1; }));
  EXPECT_FALSE(server->IsAuthenticated(second.endpoint()));
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("no free address in the client pool 10.99.0.0/30") != std::string::npos;
  })) << Log();

  first.SendRaw(server->Port(), Vellicor::BuildDisconnectPacket());
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().disconnects_received == 1; }));
  // It authenticated a moment ago, so the server probes it first; a stopped client stays silent.
  EXPECT_TRUE(WaitUntil([&] { return !server->ClientAddress(first.endpoint()); }));
  ToDevice(UdpPacket(kForwardRemote, address));
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().forward_no_session == 1; }));

  ASSERT_TRUE(second.Authenticate(server->Port()));
  EXPECT_EQ(server->ClientAddress(second.endpoint()), address);
  ToDevice(UdpPacket(kForwardRemote, address));
  EXPECT_EQ(second.ReceiveIp(), UdpPacket(kForwardRemote, kForwardInner));
  EXPECT_EQ(first.ReceiveIp(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(ForwardingTest, AnExpiredSessionGivesItsAddressBack) {
  StartServer("10.99.0.0/30", std::chrono::milliseconds(50));
  SealedClient first;
  SealedClient second;
  ASSERT_TRUE(first.Authenticate(server->Port()));
  ASSERT_TRUE(WaitUntil([&] { return server->AuthenticatedClients().empty(); }));
  ASSERT_TRUE(second.Authenticate(server->Port()));
  EXPECT_EQ(server->ClientAddress(second.endpoint()), Addr(10, 99, 0, 2));
}

// A client that starts again on the same endpoint registers and authenticates again: it keeps its
// address. A registration that no authentication follows ends the session and frees the address.
TEST_F(ForwardingTest, ARegistrationFromTheSameEndpointStartsANewConnection) {
  StartServer("10.99.0.0/30");
  SealedClient client;
  ASSERT_TRUE(client.Authenticate(server->Port()));
  const auto registerAgain = [&] {
    client.SendRaw(server->Port(), Vellicor::BuildRegistrationPacket(u"0123"));
    for (;;) {  // the server probes the old connection's client first
      const auto answer = client.ReceiveRaw();
      ASSERT_TRUE(answer);
      if (answer->bytes[0] == 4) return;
    }
  };
  registerAgain();
  ASSERT_TRUE(client.Authenticate(server->Port()));
  EXPECT_EQ(server->ClientAddress(client.endpoint()), Addr(10, 99, 0, 2));
  registerAgain();
  EXPECT_TRUE(WaitUntil([&] { return !server->ClientAddress(client.endpoint()); }));
}

TEST(ForwardingSettings, ContradictionsAreRefusedAtStart) {
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> configure;
  };
  const Case cases[] = {
      {"echo and forwarding", [](ServerConfig& c) { c.clientPool = "10.99.0.0/24"; c.echo = true; }},
      {"pool without a device", [](ServerConfig& c) { c.clientPool = "10.99.0.0/24"; }},
      {"device name without a pool", [](ServerConfig& c) { c.tunName = "hvs0"; }},
      {"bad pool", [](ServerConfig& c) { c.clientPool = "10.99.0.0/33"; c.tunName = "hvs0"; }},
  };
  for (const Case& c : cases) {
    ServerConfig config;
    config.port = 0;
    config.password = "x";
    c.configure(config);
    ReferenceServer server(std::move(config));
    EXPECT_THROW(server.Start(), std::invalid_argument) << c.name;
    EXPECT_EQ(server.Port(), 0) << c.name;  // nothing bound
  }
}

}  // namespace
}  // namespace halvoro::server

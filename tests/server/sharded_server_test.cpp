// The server on several shards over real loopback sockets: the kernel steers each client to the
// shard that holds its session (on the main and the direct port alike), return traffic finds the
// shard by pool address, and what the shards share (replay memory, the port) holds across them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "Ipv4Packets.h"
#include "SealedClient.h"
#include "linuxnet/ReusePortSteering.h"
#include "server/ReferenceServer.h"
#include "server/SocketPairDevice.h"

namespace halvoro::server {
namespace {

using namespace test;  // NOLINT: packet builders and clients of this test folder

constexpr std::size_t kShards = 2;
constexpr int kClients = 24;  // their ephemeral ports land on both shards

ServerConfig ShardedConfig() {
  ServerConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = 0;
  config.directPort = 0;
  config.password = kTunnelPassword;
  config.shards = kShards;
  return config;
}

// Registration on the main port, authentication on the direct one, as a real client goes.
bool RegisterAndAuthenticate(SealedClient& client, const ReferenceServer& server) {
  client.SendRaw(server.Port(), Vellicor::BuildRegistrationPacket(u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0"));
  if (!client.ReceiveRaw()) return false;
  return client.Authenticate(*server.DirectPort());
}

// A sharded server forwarding the pool `pool` over a socket-pair device; `network` is the
// device's other end ("the kernel").
struct ForwardingServer {
  explicit ForwardingServer(const char* pool) {
    ServerConfig config = ShardedConfig();
    config.directPort.reset();
    config.clientPool = pool;
    server = std::make_unique<ReferenceServer>(std::move(config));
    SocketPairDevice pair = MakeSocketPairDevice();
    network = pair.peer;
    server->SetPacketDevice(std::move(pair.device));
    server->Start();
  }
  ~ForwardingServer() {
    server->Stop();
    ::close(network);
  }
  std::unique_ptr<ReferenceServer> server;
  int network = -1;
};

TEST(ShardedServer, EachClientMeetsTheShardOfItsEndpointOnBothPorts) {
  ReferenceServer server(ShardedConfig());
  std::atomic<int> delivered{0};
  server.SetPacketHandler([&](const linuxnet::Endpoint&, Vellicor::ByteView) { ++delivered; });
  server.Start();
  ASSERT_EQ(server.ShardCount(), kShards);
  std::vector<std::unique_ptr<SealedClient>> clients;
  std::set<std::size_t> shardsUsed;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<SealedClient>());
    ASSERT_TRUE(RegisterAndAuthenticate(*clients.back(), server)) << i;
    shardsUsed.insert(linuxnet::ShardOfClient(clients.back()->endpoint(), kShards));
  }
  EXPECT_EQ(shardsUsed.size(), kShards) << "the clients' ports all hash to one shard: the check proves nothing";
  // One session per client: had a client's direct datagrams reached another shard than its
  // registration, that shard would hold a second session for it.
  EXPECT_EQ(server.SessionCount(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(server.AuthenticatedClients().size(), static_cast<std::size_t>(kClients));
  // A datagram handed over by endpoint alone reaches the session the kernel's choice created.
  for (const auto& client : clients) {
    const Bytes sealed = Vellicor::EncryptPayload(Bytes(40, 0x45), Vellicor::DeriveTunnelKey(u"correct horse battery staple"));
    Vellicor::ForEachFragment(sealed, 0, [&](Vellicor::ByteView d) { server.Receive(client->endpoint(), d); });
  }
  EXPECT_EQ(delivered.load(), kClients);
  EXPECT_EQ(server.Counters().start_again_sent, 0u);
  // Pages of the status merge the shards in endpoint order.
  std::vector<linuxnet::Endpoint> paged;
  std::optional<linuxnet::Endpoint> after;
  for (auto page = server.Sessions(after, 5); !page.empty(); page = server.Sessions(after, 5)) {
    for (const auto& session : page) paged.push_back(session.client);
    after = page.back().client;
  }
  EXPECT_EQ(paged, server.AuthenticatedClients());
  server.Stop();
}

TEST(ShardedServer, ReturnTrafficFindsTheShardThatHoldsItsPoolAddress) {
  ForwardingServer forwarding("10.99.0.0/24");
  ReferenceServer& server = *forwarding.server;
  const int network = forwarding.network;
  std::vector<std::unique_ptr<SealedClient>> clients;
  std::set<std::uint32_t> addresses;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<SealedClient>());
    ASSERT_TRUE(clients.back()->Authenticate(server.Port())) << i;
    const auto address = server.ClientAddress(clients.back()->endpoint());
    ASSERT_TRUE(address);
    addresses.insert(*address);
  }
  EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kClients));
  const std::uint32_t remote = Addr(192, 0, 2, 80);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto address = *server.ClientAddress(clients[i]->endpoint());
    const Bytes packet = Ipv4({kUdp, remote, address}, Udp(remote, address, Payload(80, static_cast<std::uint8_t>(i))));
    ASSERT_EQ(send(network, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::uint32_t inner = Addr(172, 26, 24, 1);
    EXPECT_EQ(clients[i]->ReceiveIp(),
              Ipv4({kUdp, remote, inner}, Udp(remote, inner, Payload(80, static_cast<std::uint8_t>(i)))))
        << i;
  }
  EXPECT_EQ(server.Counters().forwarded_to_clients, static_cast<std::uint64_t>(kClients));
}

// A captured request replayed from many ports reaches both shards; their one memory refuses it.
TEST(ShardedServer, AReplayIsRefusedWhicheverShardItReaches) {
  ReferenceServer server(ShardedConfig());
  server.Start();
  SealedClient client;
  ASSERT_TRUE(RegisterAndAuthenticate(client, server));
  const Bytes captured = Vellicor::BuildSealedPacket(
      Vellicor::PacketCode::AuthRequest,
      Vellicor::ClientAuthRequest(u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0"),
      Vellicor::DeriveTunnelKey(u"correct horse battery staple"));
  const linuxnet::Endpoint first{0x7F020001u, 1000};
  server.Receive(first, captured);
  ASSERT_TRUE(server.IsAuthenticated(first));
  std::set<std::size_t> shards;
  for (std::uint16_t port = 1001; port <= 1064; ++port) {
    const linuxnet::Endpoint replay{0x7F020001u, port};
    shards.insert(linuxnet::ShardOfClient(replay, kShards));
    server.Receive(replay, captured);
  }
  EXPECT_EQ(shards.size(), kShards);
  EXPECT_EQ(server.Counters().auth_replayed, 64u);
  EXPECT_EQ(server.AuthenticatedClients().size(), 2u);
  server.Stop();
}

TEST(ShardedServer, APortInUseFailsTheStart) {
  ReferenceServer first(ShardedConfig());
  first.Start();
  ServerConfig config = ShardedConfig();
  config.port = first.Port();
  config.directPort.reset();
  ReferenceServer second(std::move(config));
  EXPECT_THROW(second.Start(), std::system_error);
  // The first one still has both of its shards' sockets and serves a client.
  SealedClient client;
  EXPECT_TRUE(RegisterAndAuthenticate(client, first));
  first.Stop();
}

// One pool for all shards: its one address goes to whichever shard's client asks first, and back.
TEST(ShardedServer, TheShardsShareOnePool) {
  ForwardingServer forwarding("10.99.0.0/30");  // one client address
  ReferenceServer& server = *forwarding.server;
  // Two clients whose endpoints the two shards hold.
  std::vector<std::unique_ptr<SealedClient>> clients;
  std::set<std::size_t> shards;
  while (shards.size() < kShards && clients.size() < 64) {
    auto client = std::make_unique<SealedClient>();
    if (shards.insert(linuxnet::ShardOfClient(client->endpoint(), kShards)).second) clients.push_back(std::move(client));
  }
  ASSERT_EQ(clients.size(), kShards);
  ASSERT_TRUE(clients[0]->Authenticate(server.Port()));
  EXPECT_EQ(server.ClientAddress(clients[0]->endpoint()), Addr(10, 99, 0, 2));
  clients[1]->SendAuthRequest(server.Port());
  EXPECT_TRUE(WaitUntil([&] { return server.Counters().pool_exhausted == 1; }));
  clients[0]->SendRaw(server.Port(), Vellicor::BuildDisconnectPacket());
  EXPECT_TRUE(WaitUntil([&] { return server.SessionCount() <= 1; }));
  ASSERT_TRUE(clients[1]->Authenticate(server.Port()));
  EXPECT_EQ(server.ClientAddress(clients[1]->endpoint()), Addr(10, 99, 0, 2));
}

}  // namespace
}  // namespace halvoro::server

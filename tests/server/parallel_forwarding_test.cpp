// The forwarding server opening a batch of one client's packets, and sealing a device read, on
// several cores (and sending it from a send stage): the device and the client see exactly what
// they see with one thread, in the same order (packets of one and two fragments, interleaved,
// reordered and duplicated datagrams).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Ipv4Packets.h"
#include "SealedClient.h"
#include "linuxnet/ReceiveBatch.h"
#include "server/ReferenceServer.h"
#include "server/SocketPairDevice.h"

namespace parallel_forwarding {
namespace {

// Qualified names only: in a unity build other tests of this folder bring look-alike helpers.
using halvoro::server::ReferenceServer;
using halvoro::server::ServerConfig;
using halvoro::server::ServerCounters;
using halvoro::server::SocketPairDevice;
using halvoro::server::test::SealedClient;
using Vellicor::Bytes;
namespace t = halvoro::server::test;
namespace linuxnet = halvoro::linuxnet;

constexpr std::uint32_t kInner = t::Addr(172, 26, 24, 1);
constexpr std::uint32_t kRemote = t::Addr(192, 0, 2, 80);
constexpr std::uint32_t kPoolAddress = t::Addr(10, 99, 0, 2);  // the session's, the first after the server's

Bytes UdpPacket(std::uint32_t src, std::uint32_t dst, std::size_t size, std::uint8_t seed) {
  return t::Ipv4({t::kUdp, src, dst}, t::Udp(src, dst, t::Payload(size, seed)));
}

class ParallelForwarding : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.password = t::kTunnelPassword;
    config.clientPool = "10.99.0.0/24";
    config.parallelWorkers = GetParam();
    config.pipelined = GetParam() > 0;  // with workers, the device reader's sends on a thread of their own
    server = std::make_unique<ReferenceServer>(std::move(config));
    SocketPairDevice pair = halvoro::server::MakeSocketPairDevice();
    network = pair.peer;
    server->SetPacketDevice(std::move(pair.device));
    server->Start();
    ASSERT_TRUE(client.Authenticate(server->Port()));
    ASSERT_EQ(server->ClientAddress(client.endpoint()), kPoolAddress);
  }
  void TearDown() override {
    server->Stop();
    if (network >= 0) ::close(network);
  }

  // Everything the server wrote to its device until nothing more came for a while.
  std::vector<Bytes> FromDevice() const {
    std::vector<Bytes> packets;
    for (;;) {
      pollfd fd{network, POLLIN, 0};
      if (poll(&fd, 1, packets.empty() ? 10000 : 300) <= 0) return packets;
      Bytes buffer(65536);
      const ssize_t size = recv(network, buffer.data(), buffer.size(), 0);
      if (size < 0) return packets;
      buffer.resize(static_cast<std::size_t>(size));
      packets.push_back(std::move(buffer));
    }
  }

  int network = -1;
  SealedClient client;
  std::unique_ptr<ReferenceServer> server;
};

TEST_P(ParallelForwarding, ABatchFromOneClientReachesTheDeviceInArrivalOrder) {
  const Bytes key = Vellicor::DeriveTunnelKey(u"correct horse battery staple");
  // 60 packets, sizes alternating between one fragment and two, numbered from 100.
  std::vector<Bytes> inner, translated;
  std::vector<std::vector<Bytes>> datagrams;
  for (std::size_t i = 0; i < 60; ++i) {
    const std::size_t size = i % 3 == 1 ? 60 : 1400;
    inner.push_back(UdpPacket(kInner, kRemote, size, static_cast<std::uint8_t>(i)));
    translated.push_back(UdpPacket(kPoolAddress, kRemote, size, static_cast<std::uint8_t>(i)));
    datagrams.push_back(Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(inner.back(), key),
                                                       static_cast<std::uint16_t>(100 + i)));
  }
  // The batch as a link may deliver it, and what the device must get, in order: a packet goes out
  // when its last fragment has come.
  std::vector<Bytes> batch;
  std::vector<Bytes> expected;
  const auto add = [&](std::size_t packet, std::size_t fragment) { batch.push_back(datagrams[packet][fragment]); };
  for (std::size_t i = 0; i < 60; i += 6) {
    // i (two fragments) and i+1 (one): in order, the one-fragment packet twice.
    add(i, 0), add(i, 1), add(i + 1, 0), add(i + 1, 0);
    expected.push_back(translated[i]), expected.push_back(translated[i + 1]);
    // i+2 and i+3 (both two fragments) interleaved: i+2 completes first.
    add(i + 2, 0), add(i + 3, 0), add(i + 2, 1), add(i + 3, 1);
    expected.push_back(translated[i + 2]), expected.push_back(translated[i + 3]);
    // i+4 (one fragment), then i+5 (two) with its second fragment first, then both of i+2 again:
    // a copy of both fragments of a packet that went out already is dropped.
    add(i + 4, 0), add(i + 5, 1), add(i + 5, 0), add(i + 2, 0), add(i + 2, 1);
    expected.push_back(translated[i + 4]), expected.push_back(translated[i + 5]);
  }
  // At the end a damaged copy of a one-fragment packet ahead of the genuine one: it does not open
  // and must not get the genuine one dropped.
  const Bytes last = UdpPacket(kInner, kRemote, 80, 61);
  auto lastDatagram = Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(last, key), 161)[0];
  auto damaged = lastDatagram;
  damaged[40] ^= 0x10;
  batch.push_back(damaged);
  batch.push_back(lastDatagram);
  expected.push_back(UdpPacket(kPoolAddress, kRemote, 80, 61));

  std::vector<linuxnet::ReceivedDatagram> received;
  for (const Bytes& datagram : batch) received.push_back({datagram, client.endpoint()});
  server->Receive(received, false);
  EXPECT_EQ(FromDevice(), expected);
  const ServerCounters counters = server->Counters();
  EXPECT_EQ(counters.data_duplicates, 20u);  // 10 one-fragment copies, 10 copies of two fragments
  EXPECT_EQ(counters.data_failures, 1u);
  EXPECT_EQ(counters.forwarded_to_network, expected.size());
}

TEST_P(ParallelForwarding, PacketsFromTheDeviceReachTheClientInOrder) {
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < 200; ++i) {
    const std::size_t size = i % 3 == 1 ? 60 : 1400;
    const Bytes packet = UdpPacket(kRemote, kPoolAddress, size, static_cast<std::uint8_t>(i));
    ASSERT_EQ(send(network, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    expected.push_back(UdpPacket(kRemote, kInner, size, static_cast<std::uint8_t>(i)));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto packet = client.ReceiveIp();
    ASSERT_TRUE(packet) << "packet " << i;
    EXPECT_EQ(*packet, expected[i]) << "packet " << i;
  }
  EXPECT_EQ(server->Counters().forwarded_to_clients, expected.size());
}

// Stopping while batches are opened on the workers and device reads are sealed and sent from the
// send stages: nothing crashes or hangs, and what comes after the stop is dropped.
TEST_P(ParallelForwarding, StopWhileBatchesAreOpenedAndSealed) {
  const Bytes key = Vellicor::DeriveTunnelKey(u"correct horse battery staple");
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < 48; ++i) {
    const Bytes packet = UdpPacket(kInner, kRemote, 1400, static_cast<std::uint8_t>(i));
    for (Bytes& d : Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(packet, key), static_cast<std::uint16_t>(i))) {
      datagrams.push_back(std::move(d));
    }
  }
  std::vector<linuxnet::ReceivedDatagram> batch;
  for (const Bytes& datagram : datagrams) batch.push_back({datagram, client.endpoint()});
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    for (int round = 0; round < 500 && !stop.load(); ++round) server->Receive(batch, false);
  });
  std::thread network([&] {
    const Bytes packet = UdpPacket(kRemote, kPoolAddress, 1400, 3);
    for (int i = 0; i < 5000 && !stop.load(); ++i) {
      if (send(this->network, packet.data(), packet.size(), MSG_DONTWAIT) < 0) std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server->Stop();
  stop.store(true);
  receiver.join();
  network.join();
  server->Receive(batch, false);  // after the stop: dropped, no crash
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelForwarding, ::testing::Values(0u, 3u), [](const auto& info) {
  return info.param == 0 ? std::string("OneThread") : "Workers" + std::to_string(info.param) + "AndSendStage";
});

}  // namespace
}  // namespace parallel_forwarding

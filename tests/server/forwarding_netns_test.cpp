// The forwarding server on a real TUN device, root only: each test process enters a private
// network namespace (nothing leaves it), the server creates its device there, and the kernel on
// the other side of the device answers UDP, ping and TCP, so every checksum the translation
// produced is checked by the kernel itself. Without root or /dev/net/tun the tests skip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "Ipv4Packets.h"
#include "SealedClient.h"
#include "linuxnet/Netlink.h"
#include "server/ReferenceServer.h"
#include "tests/linuxnet/PrivateNetworkNamespace.h"

namespace halvoro::server {
namespace {

using namespace test;  // NOLINT: packet builders and clients of this test folder

// Lets sealed clients exchange hand-built IP packets with the kernel through a running server and
// its TUN device. Outbound, SendIp carries a packet to the server, which replaces the inner source
// by the client's pool address, and a KernelSocket sees that address as the sender. An answer to
// it is routed back into the device and reaches the client through ReceiveIp, addressed to the
// inner address again. The fixture starts a new server for each test, and a client must
// authenticate before it sends, as its pool address belongs to its session.
constexpr std::uint32_t kNetnsInner = Addr(172, 26, 24, 1);
constexpr std::uint32_t kServerTunAddress = Addr(10, 99, 0, 1);
constexpr const char* kTunName = "hvsrv-test0";

// A socket of the test on the server's side of the TUN device; closed with the object.
class KernelSocket {
 public:
  KernelSocket(int type, std::uint16_t port) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = linuxnet::Endpoint{kServerTunAddress, port}.ToSockaddr();
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd_, 4), 0);
    }
  }
  ~KernelSocket() { ::close(fd_); }
  KernelSocket(const KernelSocket&) = delete;
  KernelSocket& operator=(const KernelSocket&) = delete;

  std::optional<std::pair<std::string, linuxnet::Endpoint>> ReceiveFrom() const {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, 10000) <= 0) return std::nullopt;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t size = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (size < 0) return std::nullopt;
    return std::make_pair(std::string(buffer, static_cast<std::size_t>(size)), linuxnet::Endpoint::FromSockaddr(from));
  }

  void SendTo(const linuxnet::Endpoint& to, const std::string& text) const {
    const sockaddr_in address = to.ToSockaddr();
    ASSERT_EQ(sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(text.size()));
  }

 private:
  int fd_;
};

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::size_t HeaderLength(const Bytes& packet) { return std::size_t{packet[0] & 0x0Fu} * 4; }

// The IP header and the transport checksum (with the pseudo-header for TCP and UDP) are valid.
void ExpectValidChecksums(const Bytes& packet) {
  ASSERT_GE(packet.size(), 20u);
  const std::size_t header = HeaderLength(packet);
  EXPECT_EQ(linuxnet::InternetChecksum(Vellicor::ByteView(packet).first(header)), 0);
  const Bytes segment(packet.begin() + static_cast<std::ptrdiff_t>(header), packet.end());
  const std::uint32_t src = Get32(packet, 12);
  const std::uint32_t dst = Get32(packet, 16);
  switch (packet[9]) {
    case kUdp:
      if (Get16(segment, 6) != 0) {
        const std::uint16_t expected = TransportChecksum(src, dst, kUdp, segment, 6);
        EXPECT_EQ(Get16(segment, 6), expected == 0 ? 0xFFFF : expected);
      }
      break;
    case kTcp:
      EXPECT_EQ(Get16(segment, 16), TransportChecksum(src, dst, kTcp, segment, 16));
      break;
    case kIcmp:
      EXPECT_EQ(linuxnet::InternetChecksum(segment), 0);
      break;
    default:
      break;
  }
}

class ForwardingNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before the server starts, so that the device is created inside the private
    // namespace.
    HALVORO_REQUIRE_PRIVATE_NETNS();
    ServerConfig config;
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.password = kTunnelPassword;
    config.clientPool = "10.99.0.0/24";
    config.tunName = kTunName;
    server = std::make_unique<ReferenceServer>(std::move(config));
    server->Start();
  }

  void TearDown() override {
    // The server is null when SetUp skipped the test, because TearDown still runs then.
    if (server) server->Stop();
  }

  std::unique_ptr<ReferenceServer> server;
};

TEST_F(ForwardingNetnsTest, TheDeviceCarriesThePoolAndGoesAtStop) {
  const int index = static_cast<int>(if_nametoindex(kTunName));
  ASSERT_NE(index, 0);
  halvoro::linuxnet::NetlinkSocket netlink;
  const auto routes = halvoro::linuxnet::ListRoutesInTable(netlink, 254);
  const std::string expected = "10.99.0.0/24 dev " + std::string(kTunName);
  EXPECT_TRUE(std::any_of(routes.begin(), routes.end(),
                          [&](const std::string& route) { return route.find(expected) != std::string::npos; }))
      << ::testing::PrintToString(routes);

  server->Stop();
  EXPECT_EQ(if_nametoindex(kTunName), 0u);
  for (const std::string& route : halvoro::linuxnet::ListRoutesInTable(netlink, 254)) {
    EXPECT_EQ(route.find("10.99.0.0/24"), std::string::npos) << route;
  }
}

TEST_F(ForwardingNetnsTest, UdpGoesOutTranslatedAndTheAnswerComesBack) {
  SealedClient client;
  ASSERT_TRUE(client.Authenticate(server->Port()));
  const std::uint32_t address = *server->ClientAddress(client.endpoint());
  KernelSocket udp(SOCK_DGRAM, 7000);

  client.SendIp(server->Port(), Ipv4({kUdp, kNetnsInner, kServerTunAddress},
                                     Udp(kNetnsInner, kServerTunAddress, AsBytes("hello, server"), true, 40000, 7000)));
  const auto received = udp.ReceiveFrom();  // the kernel drops a datagram whose checksum is wrong
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, "hello, server");
  EXPECT_EQ(received->second, (linuxnet::Endpoint{address, 40000}));

  udp.SendTo(received->second, "hello, client");
  const auto answer = client.ReceiveIp();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Get32(*answer, 12), kServerTunAddress);
  EXPECT_EQ(Get32(*answer, 16), kNetnsInner);
  ExpectValidChecksums(*answer);
  EXPECT_EQ(Bytes(answer->begin() + 28, answer->end()), AsBytes("hello, client"));
  EXPECT_EQ(server->Counters().forwarded_to_clients, 1u);
}

TEST_F(ForwardingNetnsTest, PingTcpAndAnIcmpErrorComeBackToTheInnerAddress) {
  SealedClient client;
  ASSERT_TRUE(client.Authenticate(server->Port()));

  // The kernel answers an echo request by itself, so no socket is needed.
  client.SendIp(server->Port(), Ipv4({kIcmp, kNetnsInner, kServerTunAddress}, Icmp(8, 0, 0x00420001, Payload(56))));
  const auto pong = client.ReceiveIp();
  ASSERT_TRUE(pong);
  EXPECT_EQ(Get32(*pong, 16), kNetnsInner);
  EXPECT_EQ((*pong)[20], 0);  // echo reply
  ExpectValidChecksums(*pong);

  // The listener has to stay open until the answer arrives; a SYN to a closed port would be
  // answered with a reset.
  KernelSocket listener(SOCK_STREAM, 7001);
  client.SendIp(server->Port(),
                Ipv4({kTcp, kNetnsInner, kServerTunAddress}, Tcp(kNetnsInner, kServerTunAddress, {}, 0x02, 40001, 7001)));
  const auto synAck = client.ReceiveIp();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(Get32(*synAck, 16), kNetnsInner);
  EXPECT_EQ((*synAck)[9], kTcp);
  // The flags are byte 13 of the TCP header: 0x02 for SYN and 0x10 for ACK make 0x12.
  EXPECT_EQ((*synAck)[HeaderLength(*synAck) + 13], 0x12);  // SYN and ACK
  ExpectValidChecksums(*synAck);

  // No socket on port 7002: the kernel answers with "port unreachable", quoting the translated
  // datagram; the quote comes back with the client's own address in it.
  const Bytes probe =
      Ipv4({kUdp, kNetnsInner, kServerTunAddress}, Udp(kNetnsInner, kServerTunAddress, Payload(9), true, 40002, 7002));
  client.SendIp(server->Port(), probe);
  const auto error = client.ReceiveIp();
  ASSERT_TRUE(error);
  ASSERT_EQ((*error)[9], kIcmp);
  EXPECT_EQ((*error)[20], 3);
  EXPECT_EQ((*error)[21], 3);
  ExpectValidChecksums(*error);
  // The outer IP header and the ICMP header take 28 bytes, and the quote follows them.
  const Bytes quote(error->begin() + 28, error->end());
  ASSERT_GE(quote.size(), 28u);
  // The quoted IP and UDP headers must equal what the client sent in every byte, so address, both
  // checksums and time to live are all back to their original values.
  EXPECT_EQ(Bytes(quote.begin(), quote.begin() + 28), Bytes(probe.begin(), probe.begin() + 28));
}

TEST_F(ForwardingNetnsTest, TwoClientsEachWithTheirOwnAddressAndNoCrossTalk) {
  SealedClient first;
  SealedClient second;
  ASSERT_TRUE(first.Authenticate(server->Port()));
  ASSERT_TRUE(second.Authenticate(server->Port()));
  KernelSocket udp(SOCK_DGRAM, 7000);

  first.SendIp(server->Port(), Ipv4({kUdp, kNetnsInner, kServerTunAddress},
                                    Udp(kNetnsInner, kServerTunAddress, AsBytes("first"), true, 40000, 7000)));
  second.SendIp(server->Port(), Ipv4({kUdp, kNetnsInner, kServerTunAddress},
                                     Udp(kNetnsInner, kServerTunAddress, AsBytes("second"), true, 40000, 7000)));
  std::map<std::string, linuxnet::Endpoint> senders;
  for (int i = 0; i < 2; ++i) {
    const auto received = udp.ReceiveFrom();
    ASSERT_TRUE(received);
    senders[received->first] = received->second;
  }
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders["first"].address, *server->ClientAddress(first.endpoint()));
  EXPECT_EQ(senders["second"].address, *server->ClientAddress(second.endpoint()));
  EXPECT_NE(senders["first"].address, senders["second"].address);

  udp.SendTo(senders["second"], "to second");
  udp.SendTo(senders["first"], "to first");
  const auto a = first.ReceiveIp();
  const auto b = second.ReceiveIp();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Bytes(a->begin() + 28, a->end()), AsBytes("to first"));
  EXPECT_EQ(Bytes(b->begin() + 28, b->end()), AsBytes("to second"));
  EXPECT_EQ(first.ReceiveIp(std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(second.ReceiveIp(std::chrono::milliseconds(200)), std::nullopt);

  // A pool address that no session holds: the kernel routes it to the device, the server drops it.
  udp.SendTo(linuxnet::Endpoint{Addr(10, 99, 0, 200), 40000}, "nobody");
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().forward_no_session >= 1; }));
}

}  // namespace
}  // namespace halvoro::server

// uplink_capture IFACE PREFIX/LEN SECONDS: counts the IPv4 packets on IFACE (both directions,
// AF_PACKET) whose source or destination lies in PREFIX, until SIGTERM/SIGINT or SECONDS have
// passed. Prints "ready" once listening, then at the end "packets: N, in PREFIX: M" and the first
// few matching packets as "SRC > DST proto P". Used by the namespace tests to show that nothing
// meant for the tunnel crossed the uplink in the clear. Run inside the namespace of IFACE.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::atomic<bool> stop{false};
void OnSignal(int) { stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: uplink_capture IFACE PREFIX/LEN SECONDS\n");
    return 2;
  }
  const std::string prefix = argv[2];
  const auto slash = prefix.find('/');
  in_addr network{};
  if (slash == std::string::npos || inet_pton(AF_INET, prefix.substr(0, slash).c_str(), &network) != 1) {
    std::fprintf(stderr, "uplink_capture: bad prefix %s\n", argv[2]);
    return 2;
  }
  const int length = std::atoi(prefix.c_str() + slash + 1);
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  const std::uint32_t net = ntohl(network.s_addr) & mask;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));

  const int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (fd < 0) {
    std::perror("uplink_capture: socket");
    return 1;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_IP);
  address.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
  if (address.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("uplink_capture: bind");
    return 1;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::printf("ready\n");
  std::fflush(stdout);

  unsigned long packets = 0;
  unsigned long matched = 0;
  std::vector<std::string> shown;
  std::vector<unsigned char> buffer(65536);
  while (!stop.load() && std::chrono::steady_clock::now() < limit) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < static_cast<ssize_t>(sizeof(iphdr))) continue;
    ++packets;
    const auto* header = reinterpret_cast<const iphdr*>(buffer.data());
    if (header->version != 4) continue;
    const std::uint32_t source = ntohl(header->saddr);
    const std::uint32_t destination = ntohl(header->daddr);
    if ((source & mask) != net && (destination & mask) != net) continue;
    ++matched;
    if (shown.size() < 5) {
      char from[INET_ADDRSTRLEN], to[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &header->saddr, from, sizeof from);
      inet_ntop(AF_INET, &header->daddr, to, sizeof to);
      shown.push_back(std::string(from) + " > " + to + " proto " + std::to_string(header->protocol));
    }
  }
  std::printf("packets: %lu, in %s: %lu\n", packets, argv[2], matched);
  for (const auto& line : shown) std::printf("%s\n", line.c_str());
  close(fd);
  return 0;
}

/*
 * Supplies fixed start parameters, raw packet bytes and thin socket wrappers that report failure
 * as a value, so the calling test decides what a failure means. IPv4 addresses pass between the
 * helpers as host-order integers: the result of Ipv4 can go into UdpPacket or SendTo and be
 * compared with DestinationOf. A socket belongs to the network namespace its thread is in when it
 * is created, so a test must enter its private namespace before it makes a UdpSocket or calls
 * ConnectIpv6 or ReadInterface.
 */
#pragma once
// Pieces the TUN tests share: the plug-in's start parameters, IPv4/UDP packets built and read by
// hand, and plain sockets inside the test's private network namespace.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/vpn/ChannelStartParameters.h"

namespace halvoro_test {

using Bytes = std::vector<std::uint8_t>;

inline platform::vpn::ChannelStartParameters StartParameters(std::u16string route, std::uint8_t prefix) {
  platform::vpn::ChannelStartParameters parameters;
  parameters.clientIpv4Addresses = {u"172.26.24.1"};
  parameters.ipv4InclusionRoutes = {{std::move(route), prefix}};
  parameters.domainNames = {{u".", platform::vpn::VpnDomainNameType::Suffix, {u"8.8.8.8", u"8.8.4.4"}, {}}};
  parameters.mtuSize = 1500;
  parameters.maxFrameSize = 65535;
  return parameters;
}

inline std::uint32_t Ipv4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return ntohl(address.s_addr);
}

// An IPv4/UDP packet (UDP checksum 0: none) with a correct header checksum.
inline Bytes UdpPacket(std::uint32_t source, std::uint16_t sourcePort, std::uint32_t destination,
                       std::uint16_t destinationPort, const Bytes& payload) {
  // 20 bytes of IPv4 header without options plus 8 of UDP header. The total must fit a 16-bit
  // field, so the payload may have at most 65507 bytes.
  const std::size_t length = 28 + payload.size();
  Bytes packet(length, 0);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(length >> 8);
  packet[3] = static_cast<std::uint8_t>(length);
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  for (int i = 0; i < 4; ++i) {
    packet[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
    packet[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
  }
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet[10] = static_cast<std::uint8_t>(~sum >> 8);
  packet[11] = static_cast<std::uint8_t>(~sum);
  packet[20] = static_cast<std::uint8_t>(sourcePort >> 8);
  packet[21] = static_cast<std::uint8_t>(sourcePort);
  packet[22] = static_cast<std::uint8_t>(destinationPort >> 8);
  packet[23] = static_cast<std::uint8_t>(destinationPort);
  packet[24] = static_cast<std::uint8_t>((length - 20) >> 8);
  packet[25] = static_cast<std::uint8_t>(length - 20);
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  return packet;
}

// Returns 0 for a packet too short for an IPv4 header or of another version, so IPv6 traffic read
// from the device does not match a real destination.
inline std::uint32_t DestinationOf(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return 0;
  return static_cast<std::uint32_t>(packet[16] << 24 | packet[17] << 16 | packet[18] << 8 | packet[19]);
}

// A UDP socket on 0.0.0.0:<ephemeral>, optionally marked.
class UdpSocket {
 public:
  explicit UdpSocket(std::optional<std::uint32_t> mark = std::nullopt) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    // Set before the first send, so that the route look-up of each datagram already sees the mark
    // and fwmark rules can match it.
    if (mark) ::setsockopt(fd_, SOL_SOCKET, SO_MARK, &*mark, sizeof *mark);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    // Port 0 let the kernel choose; reading the name back is how the chosen port becomes known.
    socklen_t length = sizeof any;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &length);
    port_ = ntohs(any.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::uint16_t Port() const { return port_; }
  // 0 when sent, otherwise errno.
  int SendTo(std::uint32_t address, std::uint16_t port, const Bytes& payload) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
  }
  // The next datagram within `timeoutMs`, or nothing.
  std::optional<Bytes> Receive(int timeoutMs = 5000) const {
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Larger than the biggest UDP datagram, so nothing is cut off. An empty datagram gives an
    // empty vector, which differs from the nullopt of a timeout.
    Bytes bytes(65536);
    const ssize_t got = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// 0 when a UDP socket can connect to the IPv6 address (a route exists), otherwise errno.
inline int ConnectIpv6(const char* text) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9);
  inet_pton(AF_INET6, text, &to.sin6_addr);
  // Connecting a UDP socket sends nothing; it only makes the kernel look up a route and a source
  // address. errno is saved here because close may overwrite it.
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

struct InterfaceState {
  std::string address;
  int mtu = 0;
  bool up = false;
};

// The ioctl results share one union inside ifreq, so each must be read before the next call
// overwrites it. An interface without an IPv4 address is still returned, with an empty address;
// nullopt means that its MTU or flags could not be read.
inline std::optional<InterfaceState> ReadInterface(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  name.copy(request.ifr_name, IFNAMSIZ - 1);
  InterfaceState state;
  bool ok = ::ioctl(fd, SIOCGIFMTU, &request) == 0;
  state.mtu = request.ifr_mtu;
  ok = ok && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  state.up = (request.ifr_flags & IFF_UP) != 0;
  if (ok && ::ioctl(fd, SIOCGIFADDR, &request) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr, text, sizeof text);
    state.address = text;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return state;
}

}  // namespace halvoro_test

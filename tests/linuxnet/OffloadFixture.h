#pragma once
// TCP/IPv4 packets as a TUN device with offloads exchanges them, and an independent checksum to
// check them with (tun_offload_test, tun_coalesce_test).
#include <cstdint>
#include <cstring>
#include <vector>

#include "linuxnet/TunOffload.h"

namespace halvoro_test::offload {

using halvoro::linuxnet::kVirtioNetHeaderSize;

using Packet = std::vector<std::uint8_t>;

// Cuts `read` as the device does; the packets as vectors, so tests compare them whole.
inline bool Split(const Packet& read, std::vector<Packet>& packets) {
  platform::PacketBatch batch;
  const bool cut = halvoro::linuxnet::SplitOffloadedRead(read, batch);
  for (std::size_t i = 0; i < batch.Size(); ++i) packets.emplace_back(batch[i].begin(), batch[i].end());
  return cut;
}

// RFC 1071 the slow way, word by word: the oracle for the fast sum.
inline std::uint16_t ReferenceChecksum(const Packet& bytes) {
  std::uint64_t sum = 0;  // wide enough for megabytes of 0xFFFF words
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline std::uint16_t Word(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); }
inline std::uint32_t Long(const Packet& p, std::size_t at) {
  return (std::uint32_t{Word(p, at)} << 16) | Word(p, at + 2);
}

// The TCP checksum as a receiver verifies it: over the pseudo-header and the whole segment,
// checksum field included; 0 when correct.
inline std::uint16_t TcpVerify(const Packet& ip) {
  const std::size_t ipLength = (ip[0] & 0x0F) * 4u;
  Packet covered(ip.begin() + 12, ip.begin() + 20);  // addresses
  const std::size_t tcpLength = ip.size() - ipLength;
  covered.insert(covered.end(), {0, 6, static_cast<std::uint8_t>(tcpLength >> 8), static_cast<std::uint8_t>(tcpLength)});
  covered.insert(covered.end(), ip.begin() + static_cast<std::ptrdiff_t>(ipLength), ip.end());
  return ReferenceChecksum(covered);
}

inline constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;

struct SuperPacket {
  std::size_t payload;
  std::uint16_t gsoSize;
  std::uint8_t tcpFlags = kAck | kPsh;
  std::uint8_t gsoType = 1;          // TCP/IPv4
  std::size_t tcpOptions = 12;       // NOP NOP timestamp, as Linux sends
};

// A read as the kernel hands it over: virtio_net_hdr (partial checksum, TCP/IPv4 segmentation)
// and an IPv4/TCP packet with `payload` bytes counting up from 0.
inline Packet OffloadedRead(const SuperPacket& shape) {
  const std::size_t tcpLength = 20 + shape.tcpOptions;
  const std::size_t total = 20 + tcpLength + shape.payload;
  Packet read(kVirtioNetHeaderSize + total, 0);
  std::uint8_t* h = read.data();
  h[0] = 1;  // needs checksum
  h[1] = shape.gsoType;
  const std::uint16_t host[4] = {static_cast<std::uint16_t>(20 + tcpLength), shape.gsoSize, 20, 16};
  std::memcpy(h + 2, host, sizeof host);
  std::uint8_t* ip = h + kVirtioNetHeaderSize;
  const std::uint8_t ipHeader[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                     0xAB, 0xFE, 0x40, 0, 64, 6, 0, 0, 10, 96, 0, 2, 10, 98, 0, 2};
  std::memcpy(ip, ipHeader, 20);
  std::uint8_t* tcp = ip + 20;
  const std::uint8_t tcpHeader[20] = {0xC3, 0x50, 0x14, 0x51, 0xFF, 0xFF, 0xFF, 0x00,  // seq wraps within the packet
                                      0, 0, 0x10, 0, static_cast<std::uint8_t>((tcpLength / 4) << 4), shape.tcpFlags,
                                      0x01, 0xF5, 0x12, 0x34, 0, 0};
  std::memcpy(tcp, tcpHeader, 20);
  for (std::size_t i = 0; i < shape.tcpOptions; ++i) tcp[20 + i] = i < 2 ? 1 : static_cast<std::uint8_t>(0xA0 + i);
  for (std::size_t i = 0; i < shape.payload; ++i) tcp[tcpLength + i] = static_cast<std::uint8_t>(i);
  return read;
}

// Sets both checksums of a TCP/IPv4 packet after a test changed it.
inline void Reseal(Packet& ip) {
  const std::size_t ipLength = (ip[0] & 0x0F) * 4u;
  ip[10] = ip[11] = 0;
  const std::uint16_t header = ReferenceChecksum(Packet(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(ipLength)));
  ip[10] = static_cast<std::uint8_t>(header >> 8);
  ip[11] = static_cast<std::uint8_t>(header);
  ip[ipLength + 16] = ip[ipLength + 17] = 0;
  const std::uint16_t tcp = TcpVerify(ip);
  ip[ipLength + 16] = static_cast<std::uint8_t>(tcp >> 8);
  ip[ipLength + 17] = static_cast<std::uint8_t>(tcp);
}

}  // namespace halvoro_test::offload

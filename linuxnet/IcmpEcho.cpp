#include "linuxnet/IcmpEcho.h"

#include <algorithm>

#include "linuxnet/Checksum.h"
#include "linuxnet/Ipv4Header.h"
#include "linuxnet/PacketFields.h"

namespace halvoro::linuxnet {
namespace {

using fields::Load16;
using fields::Store16;

constexpr std::size_t kIcmpHeader = 8;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kTtl = 64;

// The ICMP message of an unfragmented IPv4 ICMP packet of type `type`, code 0, with both
// checksums valid; empty when the packet is anything else.
std::span<const std::uint8_t> IcmpMessage(std::span<const std::uint8_t> packet, std::uint8_t type,
                                          ipv4::Header& header) {
  header = ipv4::ReadPacketHeader(packet);
  if (!header.ok() || header.IsFragment() || header.protocol != ipv4::kProtocolIcmp) return {};
  if (header.totalLength < header.headerLength + kIcmpHeader) return {};
  const auto icmp = packet.subspan(header.headerLength, header.totalLength - header.headerLength);
  if (icmp[0] != type || icmp[1] != 0) return {};
  if (InternetChecksum(packet.first(header.headerLength)) != 0 || InternetChecksum(icmp) != 0) return {};
  return icmp;
}

}  // namespace

std::vector<std::uint8_t> BuildEchoRequest(Ipv4Address source, Ipv4Address destination, std::uint16_t identifier,
                                           std::uint16_t sequence, std::size_t payloadSize) {
  constexpr std::size_t kIpHeader = ipv4::kMinHeaderLength;
  std::vector<std::uint8_t> packet(kIpHeader + kIcmpHeader + payloadSize, 0);
  std::uint8_t* ip = packet.data();
  ip[0] = 0x45;  // IPv4, 20-byte header
  Store16(ip + ipv4::kTotalLengthOffset, static_cast<std::uint16_t>(packet.size()));
  Store16(ip + ipv4::kIdentificationOffset, sequence);
  ip[ipv4::kTtlOffset] = kTtl;
  ip[ipv4::kProtocolOffset] = ipv4::kProtocolIcmp;
  std::copy(source.begin(), source.end(), ip + ipv4::kSourceOffset);
  std::copy(destination.begin(), destination.end(), ip + ipv4::kDestinationOffset);
  Store16(ip + ipv4::kChecksumOffset, InternetChecksum(std::span(packet).first(kIpHeader)));

  std::uint8_t* icmp = ip + kIpHeader;
  icmp[0] = kEchoRequest;
  Store16(icmp + 4, identifier);
  Store16(icmp + 6, sequence);
  for (std::size_t i = 0; i < payloadSize; ++i) icmp[kIcmpHeader + i] = static_cast<std::uint8_t>('a' + i % 26);
  Store16(icmp + 2, InternetChecksum(std::span(packet).subspan(kIpHeader)));
  return packet;
}

std::optional<EchoReply> ParseEchoReply(std::span<const std::uint8_t> packet) {
  ipv4::Header header;
  const auto icmp = IcmpMessage(packet, kEchoReply, header);
  if (icmp.empty()) return std::nullopt;
  EchoReply reply;
  std::copy_n(packet.begin() + ipv4::kSourceOffset, 4, reply.source.begin());
  std::copy_n(packet.begin() + ipv4::kDestinationOffset, 4, reply.destination.begin());
  reply.identifier = Load16(icmp.data() + 4);
  reply.sequence = Load16(icmp.data() + 6);
  return reply;
}

std::optional<std::vector<std::uint8_t>> MakeEchoReply(std::span<const std::uint8_t> packet) {
  ipv4::Header header;
  if (IcmpMessage(packet, kEchoRequest, header).empty()) return std::nullopt;
  const std::size_t headerLength = header.headerLength;
  std::vector<std::uint8_t> reply(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header.totalLength));
  std::uint8_t* ip = reply.data();
  std::swap_ranges(ip + ipv4::kSourceOffset, ip + ipv4::kSourceOffset + 4, ip + ipv4::kDestinationOffset);
  ip[ipv4::kTtlOffset] = kTtl;
  Store16(ip + ipv4::kChecksumOffset, 0);
  Store16(ip + ipv4::kChecksumOffset, InternetChecksum(std::span(reply).first(headerLength)));
  std::uint8_t* icmp = ip + headerLength;
  icmp[0] = kEchoReply;
  Store16(icmp + 2, 0);
  Store16(icmp + 2, InternetChecksum(std::span(reply).subspan(headerLength)));
  return reply;
}

}  // namespace halvoro::linuxnet

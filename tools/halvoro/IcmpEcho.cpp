/*
 * Builds ICMP echo requests as complete IPv4 packets and reads the replies back from raw packets.
 * Both directions use the same big-endian helpers and checksum; identifier and sequence are the
 * fields by which a caller can match a reply to its request.
 */
#include "tools/halvoro/IcmpEcho.h"

#include <algorithm>

#include "platform/linux/InternetChecksum.h"

namespace halvoro {
namespace {

using platform::linuxnet::InternetChecksum;

// High byte first, as network order requires: 0x1234 is stored as 0x12, 0x34.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

std::uint16_t Get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kIcmpHeader = 8;

}  // namespace

std::vector<std::uint8_t> BuildEchoRequest(Ipv4Address source, Ipv4Address destination, std::uint16_t identifier,
                                           std::uint16_t sequence, std::size_t payloadSize) {
  std::vector<std::uint8_t> packet(kIpHeader + kIcmpHeader + payloadSize, 0);
  packet[0] = 0x45;  // IPv4, 20-byte header
  Put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
  Put16(packet, 4, sequence);  // identification
  packet[8] = 64;              // TTL
  packet[9] = 1;               // ICMP
  std::copy(source.begin(), source.end(), packet.begin() + 12);
  std::copy(destination.begin(), destination.end(), packet.begin() + 16);
  // Summed once the other header fields are set and while the checksum field is still zero; a
  // later change to the header would invalidate it.
  Put16(packet, 10, InternetChecksum(std::span(packet).first(kIpHeader)));

  packet[kIpHeader] = 8;  // echo request
  Put16(packet, kIpHeader + 4, identifier);
  Put16(packet, kIpHeader + 6, sequence);
  for (std::size_t i = 0; i < payloadSize; ++i) packet[kIpHeader + kIcmpHeader + i] = static_cast<std::uint8_t>('a' + i % 26);
  Put16(packet, kIpHeader + 2, InternetChecksum(std::span(packet).subspan(kIpHeader)));
  return packet;
}

std::optional<EchoReply> ParseEchoReply(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpHeader + kIcmpHeader || packet[0] >> 4 != 4) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and larger values mean IP
  // options follow.
  const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  const std::size_t totalLength = Get16(packet, 2);
  if (headerLength < kIpHeader || totalLength > packet.size() || totalLength < headerLength + kIcmpHeader) return std::nullopt;
  // Summing data that includes its own correct checksum yields 0.
  if (packet[9] != 1 || InternetChecksum(packet.first(headerLength)) != 0) return std::nullopt;
  // Cut at the stated total length, so trailing bytes in the buffer stay out of the ICMP checksum.
  const auto icmp = packet.subspan(headerLength, totalLength - headerLength);
  if (icmp[0] != 0 || icmp[1] != 0 || InternetChecksum(icmp) != 0) return std::nullopt;
  EchoReply reply;
  std::copy_n(packet.begin() + 12, 4, reply.source.begin());
  std::copy_n(packet.begin() + 16, 4, reply.destination.begin());
  reply.identifier = Get16(icmp, 4);
  reply.sequence = Get16(icmp, 6);
  return reply;
}

}  // namespace halvoro

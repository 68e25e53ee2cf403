/*
 * Builds the answer to a ping from the request's own bytes: MakeEchoReply first rules out whatever
 * is not a complete, intact echo request, then edits a copy in place.
 */
#include "server/IcmpEcho.h"

#include <algorithm>

namespace halvoro::server {
namespace {

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kReplyTtl = 64;

std::uint16_t Read16(Vellicor::ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void Write16(Vellicor::Bytes& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

std::optional<Vellicor::Bytes> MakeEchoReply(Vellicor::ByteView packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  const std::size_t totalLength = Read16(packet, 2);
  // The 8 is the ICMP header, so the reads of icmp[0] and icmp[1] stay in range. These bounds must
  // hold before the header and message are cut out below.
  if (headerLength < 20 || totalLength < headerLength + 8 || totalLength > packet.size()) return std::nullopt;
  const bool moreFragments = (packet[6] & 0x20) != 0;
  const std::uint16_t fragmentOffset = Read16(packet, 6) & 0x1FFF;
  if (moreFragments || fragmentOffset != 0 || packet[9] != kProtocolIcmp) return std::nullopt;
  const Vellicor::ByteView header = packet.first(headerLength);
  const Vellicor::ByteView icmp = packet.subspan(headerLength, totalLength - headerLength);
  if (icmp[0] != kEchoRequest || icmp[1] != 0) return std::nullopt;
  // A checksum taken over data that includes its own correct checksum field comes out as 0.
  if (InternetChecksum(header) != 0 || InternetChecksum(icmp) != 0) return std::nullopt;

  Vellicor::Bytes reply(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(totalLength));
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);  // source <-> destination
  reply[8] = kReplyTtl;
  // The field must be zero while the sum is computed, or the old checksum would be counted in. The
  // new TTL changes the header's sum and the new type changes the message's, so both are redone.
  Write16(reply, 10, 0);
  Write16(reply, 10, InternetChecksum(Vellicor::ByteView(reply).first(headerLength)));
  reply[headerLength] = kEchoReply;
  Write16(reply, headerLength + 2, 0);
  Write16(reply, headerLength + 2, InternetChecksum(Vellicor::ByteView(reply).subspan(headerLength)));
  return reply;
}

}  // namespace halvoro::server

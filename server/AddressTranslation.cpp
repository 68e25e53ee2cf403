// Flow of one translation (in place, modelled on Linux's NAT of the IPv4 protocols):
//   1. IPv4 header checked: version, header length, total length within the bytes at hand.
//   2. The outer address (source from the client, destination towards it) must be the session's;
//      it is replaced and the header checksum updated incrementally (RFC 1624).
//   3. Only a packet at fragment offset 0 carries the transport header; later fragments end here.
//   4. Transport: TCP and UDP checksums cover the addresses through the pseudo-header and are
//      updated (a UDP checksum of 0 means "none" and stays 0; a result of 0 is sent as 0xFFFF).
//      An ICMP error quotes the header of the packet it answers: that packet travelled the other
//      way, so the opposite address of the quote is mapped back, with its header checksum and its
//      transport checksum (TCP only when the whole TCP header is quoted), and every changed word
//      is carried into the ICMP checksum. Other ICMP messages and other protocols carry no
//      checksum over the addresses.
#include "server/AddressTranslation.h"

#include "linuxnet/Checksum.h"

namespace halvoro::server {
namespace {

using linuxnet::ChecksumAfterAddressChange;
using linuxnet::ChecksumAfterWordChange;

constexpr std::size_t kIpHeaderMin = 20;
constexpr std::size_t kSourceOffset = 12;
constexpr std::size_t kDestinationOffset = 16;
constexpr std::size_t kIpChecksumOffset = 10;
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::size_t kTcpHeaderMin = 20;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kUdpChecksumOffset = 6;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kIcmpChecksumOffset = 2;

using Vellicor::MutableByteView;

std::uint16_t Read16(MutableByteView bytes, std::size_t offset) noexcept {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void Write16(MutableByteView bytes, std::size_t offset, std::uint16_t value) noexcept {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

std::uint32_t Read32(MutableByteView bytes, std::size_t offset) noexcept {
  return (std::uint32_t{Read16(bytes, offset)} << 16) | Read16(bytes, offset + 2);
}

void Write32(MutableByteView bytes, std::size_t offset, std::uint32_t value) noexcept {
  Write16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
  Write16(bytes, offset + 2, static_cast<std::uint16_t>(value));
}

bool IsIcmpError(std::uint8_t type) noexcept {
  // destination unreachable, source quench, redirect, time exceeded, parameter problem
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

std::size_t FragmentOffset(MutableByteView ip) noexcept { return Read16(ip, 6) & 0x1FFF; }

// One address replaced by another, in the direction of the packet at hand.
struct Change {
  std::uint32_t before;
  std::uint32_t after;
};

// The ICMP checksum of the message that quotes a header, when there is one to keep up to date.
struct Enclosing {
  MutableByteView icmp;
  void WordChanged(std::uint16_t before, std::uint16_t after) noexcept {
    Write16(icmp, kIcmpChecksumOffset, ChecksumAfterWordChange(Read16(icmp, kIcmpChecksumOffset), before, after));
  }
};

// Replaces the 16-bit checksum at `offset` (covering an address that changed), following UDP's
// rule for 0 when asked, and tells the enclosing ICMP message.
void UpdateChecksum(MutableByteView bytes, std::size_t offset, std::uint32_t before, std::uint32_t after, bool udp,
                    Enclosing* enclosing) noexcept {
  const std::uint16_t old = Read16(bytes, offset);
  if (udp && old == 0) return;  // no checksum
  std::uint16_t updated = ChecksumAfterAddressChange(old, before, after);
  if (udp && updated == 0) updated = 0xFFFF;
  Write16(bytes, offset, updated);
  if (enclosing != nullptr) enclosing->WordChanged(old, updated);
}

// Replaces the address at `offset` of an IPv4 header and updates its header checksum (and the
// enclosing ICMP checksum for both changes).
void ReplaceAddress(MutableByteView ip, std::size_t offset, std::uint32_t before, std::uint32_t after,
                    Enclosing* enclosing) noexcept {
  Write32(ip, offset, after);
  if (enclosing != nullptr) {
    enclosing->WordChanged(static_cast<std::uint16_t>(before >> 16), static_cast<std::uint16_t>(after >> 16));
    enclosing->WordChanged(static_cast<std::uint16_t>(before), static_cast<std::uint16_t>(after));
  }
  UpdateChecksum(ip, kIpChecksumOffset, before, after, false, enclosing);
}

// The header of the packet an ICMP error answers: at least its IP header is quoted, usually with
// 8 bytes of its transport header. `offset` is the address that the quote holds for this session.
TranslationVerdict TranslateQuoted(MutableByteView quote, std::size_t offset, Change change, Enclosing icmp) noexcept {
  if (quote.size() < kIpHeaderMin) return TranslationVerdict::Truncated;
  if ((quote[0] >> 4) != 4) return TranslationVerdict::Malformed;
  const std::size_t headerLength = std::size_t{quote[0] & 0x0Fu} * 4;
  if (headerLength < kIpHeaderMin) return TranslationVerdict::Malformed;
  if (quote.size() < headerLength) return TranslationVerdict::Truncated;
  if (Read32(quote, offset) != change.before) return TranslationVerdict::ForeignAddress;
  ReplaceAddress(quote, offset, change.before, change.after, &icmp);
  if (FragmentOffset(quote) != 0) return TranslationVerdict::Forward;

  const MutableByteView transport = quote.subspan(headerLength);
  switch (quote[9]) {
    case kProtocolTcp:
      if (transport.size() >= kTcpHeaderMin) {
        UpdateChecksum(transport, kTcpChecksumOffset, change.before, change.after, false, &icmp);
      }
      break;
    case kProtocolUdp:
      if (transport.size() >= kUdpHeader) {
        UpdateChecksum(transport, kUdpChecksumOffset, change.before, change.after, true, &icmp);
      }
      break;
    default:
      break;
  }
  return TranslationVerdict::Forward;
}

// `offset`: which address of the outer header changes (source or destination). The quoted header
// of an ICMP error changes the other one, by the same change.
Translation Translate(MutableByteView packet, std::size_t offset, Change change) noexcept {
  if (packet.empty()) return {TranslationVerdict::Truncated, 0};
  if ((packet[0] >> 4) != 4) return {TranslationVerdict::NotIpv4, 0};
  if (packet.size() < kIpHeaderMin) return {TranslationVerdict::Truncated, 0};
  const std::size_t headerLength = std::size_t{packet[0] & 0x0Fu} * 4;
  const std::size_t totalLength = Read16(packet, 2);
  if (headerLength < kIpHeaderMin || totalLength < headerLength) return {TranslationVerdict::Malformed, 0};
  if (totalLength > packet.size()) return {TranslationVerdict::Truncated, 0};
  const MutableByteView ip = packet.first(totalLength);
  if (Read32(ip, offset) != change.before) return {TranslationVerdict::ForeignAddress, 0};

  // Everything is checked before the first byte changes, so a dropped packet is left as it came.
  const MutableByteView transport = ip.subspan(headerLength);
  const bool first = FragmentOffset(ip) == 0;
  const std::uint8_t protocol = ip[9];
  if (first) {
    if (protocol == kProtocolTcp && transport.size() < kTcpHeaderMin) return {TranslationVerdict::Malformed, 0};
    if (protocol == kProtocolUdp && transport.size() < kUdpHeader) return {TranslationVerdict::Malformed, 0};
    if (protocol == kProtocolIcmp && transport.size() < kIcmpHeader) return {TranslationVerdict::Malformed, 0};
  }
  if (first && protocol == kProtocolIcmp && IsIcmpError(transport[0])) {
    // The quote is rewritten first: when it is unusable the packet is dropped untouched.
    const std::size_t quotedOffset = offset == kSourceOffset ? kDestinationOffset : kSourceOffset;
    const TranslationVerdict quoted =
        TranslateQuoted(transport.subspan(kIcmpHeader), quotedOffset, change, Enclosing{transport});
    if (quoted != TranslationVerdict::Forward) return {quoted, 0};
  }
  ReplaceAddress(ip, offset, change.before, change.after, nullptr);
  if (first) {
    if (protocol == kProtocolTcp) {
      UpdateChecksum(transport, kTcpChecksumOffset, change.before, change.after, false, nullptr);
    } else if (protocol == kProtocolUdp) {
      UpdateChecksum(transport, kUdpChecksumOffset, change.before, change.after, true, nullptr);
    }
  }
  return {TranslationVerdict::Forward, totalLength};
}

}  // namespace

Translation TranslateFromClient(Vellicor::MutableByteView packet, AddressMapping mapping) noexcept {
  return Translate(packet, kSourceOffset, Change{mapping.inner, mapping.outer});
}

Translation TranslateToClient(Vellicor::MutableByteView packet, AddressMapping mapping) noexcept {
  return Translate(packet, kDestinationOffset, Change{mapping.outer, mapping.inner});
}

std::optional<std::uint32_t> Ipv4Destination(Vellicor::ByteView packet) noexcept {
  if (packet.size() < kIpHeaderMin || (packet[0] >> 4) != 4) return std::nullopt;
  return (std::uint32_t{packet[16]} << 24) | (std::uint32_t{packet[17]} << 16) | (std::uint32_t{packet[18]} << 8) |
         packet[19];
}

const char* VerdictName(TranslationVerdict verdict) noexcept {
  switch (verdict) {
    case TranslationVerdict::Forward:
      return "forward";
    case TranslationVerdict::NotIpv4:
      return "not IPv4";
    case TranslationVerdict::Truncated:
      return "truncated";
    case TranslationVerdict::Malformed:
      return "malformed";
    case TranslationVerdict::ForeignAddress:
      return "foreign address";
  }
  return "unknown";
}

}  // namespace halvoro::server

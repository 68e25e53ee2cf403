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
#include "linuxnet/Ipv4Header.h"
#include "linuxnet/PacketFields.h"

namespace halvoro::server {
namespace {

using linuxnet::ChecksumAfterAddressChange;
using linuxnet::ChecksumAfterWordChange;

namespace ipv4 = linuxnet::ipv4;

constexpr std::size_t kTcpHeaderMin = 20;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kUdpChecksumOffset = 6;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kIcmpChecksumOffset = 2;

using Vellicor::MutableByteView;

std::uint16_t Read16(MutableByteView bytes, std::size_t offset) noexcept { return linuxnet::fields::Load16(&bytes[offset]); }
void Write16(MutableByteView bytes, std::size_t offset, std::uint16_t value) noexcept {
  linuxnet::fields::Store16(&bytes[offset], value);
}
void Write32(MutableByteView bytes, std::size_t offset, std::uint32_t value) noexcept {
  linuxnet::fields::Store32(&bytes[offset], value);
}

TranslationVerdict VerdictOf(ipv4::HeaderProblem problem) noexcept {
  switch (problem) {
    case ipv4::HeaderProblem::None:
      return TranslationVerdict::Forward;
    case ipv4::HeaderProblem::NotIpv4:
      return TranslationVerdict::NotIpv4;
    case ipv4::HeaderProblem::Truncated:
      return TranslationVerdict::Truncated;
    case ipv4::HeaderProblem::Malformed:
      return TranslationVerdict::Malformed;
  }
  return TranslationVerdict::Malformed;
}

// The address at `offset` (source or destination) of a header read before.
std::uint32_t AddressAt(const ipv4::Header& header, std::size_t offset) noexcept {
  return offset == ipv4::kSourceOffset ? header.source : header.destination;
}

bool IsIcmpError(std::uint8_t type) noexcept {
  // destination unreachable, source quench, redirect, time exceeded, parameter problem
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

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
  UpdateChecksum(ip, ipv4::kChecksumOffset, before, after, false, enclosing);
}

// The header of the packet an ICMP error answers: at least its IP header is quoted, usually with
// 8 bytes of its transport header. `offset` is the address that the quote holds for this session.
TranslationVerdict TranslateQuoted(MutableByteView quote, std::size_t offset, Change change, Enclosing icmp) noexcept {
  const ipv4::Header header = ipv4::ReadQuotedHeader(quote);
  if (!header.ok()) return VerdictOf(header.problem);
  if (AddressAt(header, offset) != change.before) return TranslationVerdict::ForeignAddress;
  ReplaceAddress(quote, offset, change.before, change.after, &icmp);
  if (header.fragmentOffset != 0) return TranslationVerdict::Forward;

  const MutableByteView transport = quote.subspan(header.headerLength);
  switch (header.protocol) {
    case ipv4::kProtocolTcp:
      if (transport.size() >= kTcpHeaderMin) {
        UpdateChecksum(transport, kTcpChecksumOffset, change.before, change.after, false, &icmp);
      }
      break;
    case ipv4::kProtocolUdp:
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
  const ipv4::Header header = ipv4::ReadPacketHeader(packet);
  if (!header.ok()) return {VerdictOf(header.problem), 0};
  const MutableByteView ip = packet.first(header.totalLength);
  if (AddressAt(header, offset) != change.before) return {TranslationVerdict::ForeignAddress, 0};

  // Everything is checked before the first byte changes, so a dropped packet is left as it came.
  const MutableByteView transport = ip.subspan(header.headerLength);
  const bool first = header.fragmentOffset == 0;
  const std::uint8_t protocol = header.protocol;
  if (first) {
    if (protocol == ipv4::kProtocolTcp && transport.size() < kTcpHeaderMin) return {TranslationVerdict::Malformed, 0};
    if (protocol == ipv4::kProtocolUdp && transport.size() < kUdpHeader) return {TranslationVerdict::Malformed, 0};
    if (protocol == ipv4::kProtocolIcmp && transport.size() < kIcmpHeader) return {TranslationVerdict::Malformed, 0};
  }
  if (first && protocol == ipv4::kProtocolIcmp && IsIcmpError(transport[0])) {
    // The quote is rewritten first: when it is unusable the packet is dropped untouched.
    const std::size_t quotedOffset = offset == ipv4::kSourceOffset ? ipv4::kDestinationOffset : ipv4::kSourceOffset;
    const TranslationVerdict quoted =
        TranslateQuoted(transport.subspan(kIcmpHeader), quotedOffset, change, Enclosing{transport});
    if (quoted != TranslationVerdict::Forward) return {quoted, 0};
  }
  ReplaceAddress(ip, offset, change.before, change.after, nullptr);
  if (first) {
    if (protocol == ipv4::kProtocolTcp) {
      UpdateChecksum(transport, kTcpChecksumOffset, change.before, change.after, false, nullptr);
    } else if (protocol == ipv4::kProtocolUdp) {
      UpdateChecksum(transport, kUdpChecksumOffset, change.before, change.after, true, nullptr);
    }
  }
  return {TranslationVerdict::Forward, header.totalLength};
}

}  // namespace

Translation TranslateFromClient(Vellicor::MutableByteView packet, AddressMapping mapping) noexcept {
  return Translate(packet, ipv4::kSourceOffset, Change{mapping.inner, mapping.outer});
}

Translation TranslateToClient(Vellicor::MutableByteView packet, AddressMapping mapping) noexcept {
  return Translate(packet, ipv4::kDestinationOffset, Change{mapping.outer, mapping.inner});
}

std::optional<std::uint32_t> Ipv4Destination(Vellicor::ByteView packet) noexcept {
  if (packet.size() < ipv4::kMinHeaderLength || !ipv4::StartsAsIpv4(packet)) return std::nullopt;
  return linuxnet::fields::Load32(packet.data() + ipv4::kDestinationOffset);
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

// Received IP packets -> frames for a TUN device with IFF_VNET_HDR:
//
//   a TCP/IPv4 packet that continues the flow being built -> its payload appended
//   anything else -> the packet being built is emitted (one packet: all-zero header, unchanged;
//                    several: segmentation header, IPv4 length and checksum set, TCP checksum
//                    left partial as the kernel expects); then a TCP segment that others may
//                    continue starts a new one, any other packet is emitted at once
#include "linuxnet/TunCoalesce.h"

#include <cstring>

#include "linuxnet/Checksum.h"
#include "linuxnet/PacketFields.h"
#include "linuxnet/TunOffload.h"

namespace halvoro::linuxnet {
namespace {

using namespace fields;

constexpr std::size_t kIpv4Header = 20;  // only packets without IP options are coalesced
constexpr std::size_t kMaxPacket = 65535;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;

// The TCP header length of a TCP/IPv4 packet without IP options, complete and unfragmented, with
// a payload and both checksums valid; 0 when the packet is none of that.
std::size_t CoalescableHeader(std::span<const std::uint8_t> p) {
  if (p.size() < kIpv4Header + 20 || p[0] != 0x45 || p[9] != kTcpProtocol) return 0;
  if (Load16(p.data() + 2) != p.size() || (Load16(p.data() + 6) & 0x3FFF) != 0) return 0;  // MF or offset
  const std::size_t tcpLength = std::size_t{static_cast<std::uint8_t>(p[kIpv4Header + 12] >> 4)} * 4;
  if (tcpLength < 20 || kIpv4Header + tcpLength >= p.size()) return 0;
  const std::uint8_t flags = p[kIpv4Header + 13];
  if (flags != kAck && flags != (kAck | kPsh)) return 0;
  if (InternetChecksum(p.first(kIpv4Header)) != 0) return 0;
  const std::span<const std::uint8_t> tcp = p.subspan(kIpv4Header);
  if (ChecksumFromSum(OnesComplementSum(tcp, TcpPseudoHeaderSum(p.data(), tcp.size()))) != 0) return 0;
  return tcpLength;
}

}  // namespace

TcpCoalescer::TcpCoalescer() { packet_.reserve(kMaxPacket); }

bool TcpCoalescer::Joins(std::span<const std::uint8_t> p, std::size_t tcpLength) const {
  if (!open_ || kIpv4Header + tcpLength != headerLength_) return false;
  const std::uint8_t* first = packet_.data();
  if (p.size() <= headerLength_ || p.size() - headerLength_ > segmentSize_ || lastSize_ != segmentSize_) return false;
  if (packet_.size() + (p.size() - headerLength_) > kMaxPacket) return false;
  // IPv4: TOS, DF, TTL, protocol, addresses; the identification counts up.
  if (p[1] != first[1] || p[6] != first[6] || p[8] != first[8] || std::memcmp(p.data() + 12, first + 12, 8) != 0) return false;
  if (Load16(p.data() + 4) != nextId_) return false;
  // TCP: ports, then acknowledgement, header length, window, and options; the sequence continues.
  const std::uint8_t* tcp = p.data() + kIpv4Header;
  const std::uint8_t* firstTcp = first + kIpv4Header;
  if (std::memcmp(tcp, firstTcp, 4) != 0 || Load32(tcp + 4) != nextSequence_) return false;
  if (std::memcmp(tcp + 8, firstTcp + 8, 5) != 0 || std::memcmp(tcp + 14, firstTcp + 14, 2) != 0) return false;
  if (std::memcmp(tcp + 20, firstTcp + 20, headerLength_ - kIpv4Header - 20) != 0) return false;
  return true;
}

void TcpCoalescer::Start(std::span<const std::uint8_t> packet, std::size_t tcpLength) {
  packet_.assign(packet.begin(), packet.end());
  segments_ = 1;
  open_ = true;
  headerLength_ = kIpv4Header + tcpLength;
  segmentSize_ = lastSize_ = packet.size() - headerLength_;
  nextSequence_ = Load32(packet.data() + kIpv4Header + 4) + static_cast<std::uint32_t>(segmentSize_);
  nextId_ = static_cast<std::uint16_t>(Load16(packet.data() + 4) + 1);
}

void TcpCoalescer::Add(std::span<const std::uint8_t> packet, const Emit& emit) {
  const std::size_t tcpLength = CoalescableHeader(packet);  // 0: not a candidate at all
  if (tcpLength != 0 && Joins(packet, tcpLength)) {
    const std::size_t payload = packet.size() - headerLength_;
    packet_.insert(packet_.end(), packet.begin() + static_cast<std::ptrdiff_t>(headerLength_), packet.end());
    ++segments_;
    lastSize_ = payload;
    nextSequence_ += static_cast<std::uint32_t>(payload);
    ++nextId_;
    // PSH ends the burst; the super-packet carries it (the cut puts it on the last segment).
    if (packet[kIpv4Header + 13] & kPsh) {
      packet_[kIpv4Header + 13] |= kPsh;
      open_ = false;
    }
    return;
  }
  Flush(emit);
  if (tcpLength == 0 || (packet[kIpv4Header + 13] & kPsh)) {
    emit(kPlainPacketHeader, packet);  // nothing can join it: no copy, no wait
    return;
  }
  Start(packet, tcpLength);
}

void TcpCoalescer::Flush(const Emit& emit) {
  if (segments_ == 0) return;
  std::memset(header_, 0, sizeof header_);
  if (segments_ > 1) {
    std::uint8_t* header = header_;
    std::uint8_t* ip = packet_.data();
    const std::size_t total = packet_.size();
    header[0] = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
    header[1] = 1;  // VIRTIO_NET_HDR_GSO_TCPV4
    StoreHost16(header + 2, static_cast<std::uint16_t>(headerLength_));
    StoreHost16(header + 4, static_cast<std::uint16_t>(segmentSize_));
    StoreHost16(header + 6, static_cast<std::uint16_t>(kIpv4Header));
    StoreHost16(header + 8, 16);  // the TCP checksum's offset
    Store16(ip + 2, static_cast<std::uint16_t>(total));
    Store16(ip + 10, 0);
    Store16(ip + 10, InternetChecksum(std::span(ip, kIpv4Header)));
    // A partial checksum: the pseudo-header's sum, not complemented; the kernel adds the rest.
    Store16(ip + kIpv4Header + 16, TcpPseudoHeaderSum(ip, total - kIpv4Header));
  }
  emit(header_, packet_);
  segments_ = 0;
  open_ = false;
  packet_.clear();
}

}  // namespace halvoro::linuxnet

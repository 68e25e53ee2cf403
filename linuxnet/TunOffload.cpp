// One TUN read with IFF_VNET_HDR -> the IP packets it stands for:
//
//   no offload, checksum complete   -> the packet as it is
//   no offload, checksum partial    -> the packet with the checksum at csum_start + csum_offset
//                                      completed over the bytes from csum_start on (the kernel
//                                      left the pseudo-header's sum in the field)
//   TCP/IPv4 segmentation offload   -> one TCP segment per gso_size bytes of payload, headers
//                                      copied and adjusted, checksums computed here
#include "linuxnet/TunOffload.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "linuxnet/Checksum.h"
#include "linuxnet/PacketFields.h"

namespace halvoro::linuxnet {

using platform::PacketBatch;

namespace {

using namespace fields;

// virtio_net_hdr (the layout and values of linux/virtio_net.h, whose C header does not compile as
// C++): flags, gso_type, hdr_len, gso_size, csum_start, csum_offset.
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
constexpr std::uint8_t kGsoTcp4 = 1;        // VIRTIO_NET_HDR_GSO_TCPV4
constexpr std::uint8_t kGsoEcn = 0x80;      // VIRTIO_NET_HDR_GSO_ECN

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

struct VirtioNetHeader {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t gsoSize;
  std::uint16_t csumStart;
  std::uint16_t csumOffset;
};

VirtioNetHeader ParseHeader(const std::uint8_t* bytes) {
  return {bytes[0], bytes[1], LoadHost16(bytes + 4), LoadHost16(bytes + 6), LoadHost16(bytes + 8)};
}

bool CompletePartialChecksum(const VirtioNetHeader& header, std::span<const std::uint8_t> packet,
                             PacketBatch& packets) {
  const std::size_t start = header.csumStart;
  const std::size_t field = start + header.csumOffset;
  if (field + 2 > packet.size()) return false;
  packets.Append(packet);
  const std::span<std::uint8_t> out = packets[packets.Size() - 1];
  const std::uint16_t checksum = ChecksumFromSum(OnesComplementSum(out.subspan(start)));
  // As the kernel does: a computed 0 goes out as 0xFFFF, its other form, since 0 in a UDP
  // header means "no checksum".
  Store16(out.data() + field, checksum == 0 ? 0xFFFF : checksum);
  return true;
}

bool SplitTcp4(const VirtioNetHeader& header, std::span<const std::uint8_t> packet,
               PacketBatch& packets) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != kTcpProtocol) return false;
  const std::size_t ipLength = std::size_t{packet[0] & 0x0Fu} * 4;
  if (ipLength < 20 || ipLength + 20 > packet.size()) return false;
  const std::size_t tcpLength = std::size_t{static_cast<std::uint8_t>(packet[ipLength + 12] >> 4)} * 4;
  const std::size_t headerLength = ipLength + tcpLength;
  if (tcpLength < 20 || headerLength > packet.size() || header.gsoSize == 0) return false;

  const std::size_t payloadLength = packet.size() - headerLength;
  const std::size_t segmentCount = std::max<std::size_t>(1, (payloadLength + header.gsoSize - 1) / header.gsoSize);
  const std::uint8_t* const sourceIp = packet.data();
  const std::uint8_t* const sourceTcp = sourceIp + ipLength;
  const std::uint16_t firstId = Load16(sourceIp + 4);
  const std::uint32_t firstSequence = Load32(sourceTcp + 4);
  const std::uint8_t flags = sourceTcp[13];
  // A segment's checksums come from sums over the read itself: the super-packet's headers without
  // the words that each segment changes, plus that segment's own words and, for TCP, the sum of
  // its slice of the payload. Summing the segment's bytes after writing them read back narrow
  // stores not yet in the cache, and the processor waited on every such load.
  const auto without = [](std::uint16_t sum, std::initializer_list<std::uint16_t> words) {
    for (const std::uint16_t word : words) sum = AddSums(sum, static_cast<std::uint16_t>(~word));
    return sum;
  };
  const std::uint16_t ipHeaderSum = without(OnesComplementSum(packet.first(ipLength)),
                                            {Load16(sourceIp + 2), Load16(sourceIp + 4), Load16(sourceIp + 10)});
  const std::uint16_t tcpHeaderSum =
      without(OnesComplementSum(packet.subspan(ipLength, tcpLength)),
              {Load16(sourceTcp + 4), Load16(sourceTcp + 6), Load16(sourceTcp + 12), Load16(sourceTcp + 16)});
  const std::uint16_t addressesSum = TcpPseudoHeaderSumWithoutLength(sourceIp);

  for (std::size_t i = 0; i < segmentCount; ++i) {
    const std::size_t offset = i * header.gsoSize;
    const std::size_t length = std::min<std::size_t>(header.gsoSize, payloadLength - offset);
    const std::span<const std::uint8_t> payload = packet.subspan(headerLength + offset, length);
    const std::span<std::uint8_t> segment = packets.AppendUninitialized(headerLength + length);
    std::uint8_t* ip = segment.data();
    std::uint8_t* tcp = ip + ipLength;
    std::memcpy(ip, sourceIp, headerLength);
    std::memcpy(ip + headerLength, payload.data(), length);

    const auto totalLength = static_cast<std::uint16_t>(segment.size());
    const auto id = static_cast<std::uint16_t>(firstId + i);
    Store16(ip + 2, totalLength);
    Store16(ip + 4, id);
    Store16(ip + 10, ChecksumFromSum(AddSums(AddSums(ipHeaderSum, totalLength), id)));

    const std::uint32_t sequence = firstSequence + static_cast<std::uint32_t>(offset);
    Store32(tcp + 4, sequence);
    std::uint8_t segmentFlags = flags;
    if (i + 1 < segmentCount) segmentFlags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) segmentFlags &= static_cast<std::uint8_t>(~kTcpCwr);
    tcp[13] = segmentFlags;
    const auto tcpSegmentLength = static_cast<std::uint16_t>(segment.size() - ipLength);
    std::uint16_t sum = AddSums(addressesSum, tcpSegmentLength);
    sum = AddSums(sum, tcpHeaderSum);
    sum = AddSums(sum, static_cast<std::uint16_t>(sequence >> 16));
    sum = AddSums(sum, static_cast<std::uint16_t>(sequence));
    sum = AddSums(sum, static_cast<std::uint16_t>((sourceTcp[12] << 8) | segmentFlags));
    sum = AddSums(sum, OnesComplementSum(payload));
    Store16(tcp + 16, ChecksumFromSum(sum));
  }
  return true;
}

bool Cut(std::span<const std::uint8_t> read, PacketBatch& packets) {
  if (read.size() < kVirtioNetHeaderSize) return false;
  const VirtioNetHeader header = ParseHeader(read.data());
  const std::span<const std::uint8_t> packet = read.subspan(kVirtioNetHeaderSize);
  // The ECN bit only says the segments carry congestion marks; the cut is the same.
  switch (header.gsoType & ~kGsoEcn) {
    case kGsoNone:
      if (header.flags & kNeedsChecksum) return CompletePartialChecksum(header, packet, packets);
      packets.Append(packet);
      return true;
    case kGsoTcp4:
      return SplitTcp4(header, packet, packets);
    default:
      return false;  // never asked for: UDP or IPv6 segmentation
  }
}

}  // namespace

bool SplitOffloadedRead(std::span<const std::uint8_t> read, PacketBatch& packets) {
  const std::size_t before = packets.Size();
  if (Cut(read, packets)) return true;
  // Every check runs before the first append; taking the batch back to `before` keeps "nothing
  // appended" true even for a check that follows an append.
  packets.TruncateTo(before);
  return false;
}

}  // namespace halvoro::linuxnet

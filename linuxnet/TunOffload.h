#pragma once
// The packets a TUN device with IFF_VNET_HDR hands over. Every read starts with a virtio_net_hdr
// (10 bytes). With TUNSETOFFLOAD(TUN_F_CSUM | TUN_F_TSO4) the kernel leaves checksums partial and
// hands over TCP/IPv4 "super-packets" of up to 64 KiB, cut by the sending socket's MSS; the
// tunnel must carry the IP packets the wire would have seen. SplitOffloadedRead turns one read
// into those packets: TCP segments of at most gso_size bytes of payload, each with its own IPv4
// header (total length, identification, header checksum), sequence number, flags (FIN and PSH
// only on the last, CWR only on the first) and a complete TCP checksum.
//
// Pure: bytes in, packets out. The kernel is the only writer of these reads, but the code checks
// every offset anyway and refuses what it cannot cut.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/foundation/PacketBatch.h"

namespace halvoro::linuxnet {

inline constexpr std::size_t kVirtioNetHeaderSize = 10;

// Appends the packets that one read (virtio_net_hdr + packet) stands for to `packets`, with
// complete checksums, each written straight into the batch's arena. Returns false and leaves the
// batch at the size it had when the read is malformed: shorter than the header, a partial
// checksum outside the packet, an offload type other than TCP/IPv4, or a TCP/IPv4 super-packet
// whose headers do not fit.
bool SplitOffloadedRead(std::span<const std::uint8_t> read, platform::PacketBatch& packets);

// The virtio_net_hdr that precedes every packet written to the device: all zero, a complete
// packet with its own checksums and no offload.
inline constexpr std::uint8_t kPlainPacketHeader[kVirtioNetHeaderSize] = {};

}  // namespace halvoro::linuxnet

#pragma once
// Coalescing of received TCP/IPv4 packets into super-packets for a TUN device with IFF_VNET_HDR,
// the receiving counterpart of SplitOffloadedRead: consecutive segments of one TCP flow go to the
// kernel as one write (a virtio_net_hdr asking for TCP/IPv4 segmentation, checksum partial), so the
// kernel's stack handles a burst once instead of once per 1500-byte packet.
//
// A packet joins the super-packet being built when it continues it exactly: same addresses,
// ports, TOS, TTL, DF, acknowledgement, window and TCP options; the next sequence number and
// IPv4 identification; flags ACK (ACK|PSH ends the super-packet); a payload no longer than the
// first's, and the one before it full-size; no IP options or fragments; both checksums valid
// (the kernel trusts a partial checksum, so a damaged packet must never hide in a super-packet);
// at most 64 KiB in all. Anything else is written on its own, in order, with an all-zero header;
// only a TCP segment that a next one could continue is held back.
// Cutting a super-packet with SplitOffloadedRead gives back exactly the packets that went in.
//
// Pure: packets in, frames (header + packet) out through the callback. Not thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace halvoro::linuxnet {

class TcpCoalescer {
 public:
  // Receives each write: the virtio_net_hdr, then the packet that follows it.
  using Emit = std::function<void(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet)>;

  TcpCoalescer();

  // Takes one IP packet: adds it to the super-packet being built, or emits that and starts anew.
  void Add(std::span<const std::uint8_t> packet, const Emit& emit);
  // Emits what is being built (nothing when empty).
  void Flush(const Emit& emit);
  bool Empty() const { return segments_ == 0; }

 private:
  // Whether `packet`, a candidate with a TCP header of `tcpLength` bytes, continues the flow.
  bool Joins(std::span<const std::uint8_t> packet, std::size_t tcpLength) const;
  void Start(std::span<const std::uint8_t> packet, std::size_t tcpLength);

  std::uint8_t header_[10] = {};
  std::vector<std::uint8_t> packet_;  // the first packet, then the payloads added
  std::size_t segments_ = 0;          // 0: nothing being built
  bool open_ = false;                 // more segments may join
  std::size_t headerLength_ = 0;     // IPv4 + TCP header of the first packet
  std::size_t segmentSize_ = 0;      // the first packet's payload length
  std::size_t lastSize_ = 0;
  std::uint32_t nextSequence_ = 0;
  std::uint16_t nextId_ = 0;
};

}  // namespace halvoro::linuxnet

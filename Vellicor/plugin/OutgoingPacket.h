#pragma once
// One outgoing IP packet of an Encapsulate call on its way to data datagrams, and the part of that
// way which needs no packet number: sealing and writing the fragments' bytes. That part runs for
// the packets of a batch at once, on several threads (ParallelBatch); taking the numbers, writing
// the headers and handing the datagrams over stay with Encapsulate's own thread, in packet order.
#include <cstddef>
#include <exception>
#include <memory>
#include <span>

#include "Vellicor/protocol/Bytes.h"
#include "platform/vpn/VpnPacketBuffer.h"

namespace Vellicor {

struct OutgoingPacket {
  std::shared_ptr<platform::vpn::VpnPacketBuffer> packet;  // the IP packet, in the platform's buffer
  std::size_t sealedSize = 0;
  std::size_t count = 0;  // fragments
  // The send buffer of each fragment, in index order (one per fragment): where they start in the
  // batch's list of buffers, and a view of them once that list holds every packet's.
  std::size_t firstDatagram = 0;
  std::span<std::shared_ptr<platform::vpn::VpnPacketBuffer>> datagrams;
  std::exception_ptr failure;  // the sealing failed: the packet is not sent
};

// Seals the packet into its fragments' send buffers: straight into the first behind the room for
// its header when it fits there (later fragments are copied out of it), else into a per-thread
// scratch buffer. Every fragment that fits its buffer gets its whole datagram and length, with
// packet number 0 in its header: the caller sets the real one (SetFragmentPacketNumber). A
// fragment that does not fit is left alone, its length 0 (the caller drops it). A failure is kept in
// `failure`. Any thread; each packet on one thread at a time.
void SealIntoFragments(OutgoingPacket& packet, ByteView key) noexcept;

}  // namespace Vellicor

#pragma once
// A received data packet that is whole and not seen before, on its way to being opened, and the
// opening itself (straight into a receive buffer for the system).
//
// Decapsulate opens a packet as soon as its last fragment is in. A batch of datagrams
// (DecapsulateBatch) first collects its packets in the order they completed, opens them on
// several cores, and hands them over in that order; each collected packet therefore keeps the
// bytes it views alive itself.
#include <cstdint>
#include <exception>
#include <memory>

#include "Vellicor/plugin/DataPathCounters.h"
#include "Vellicor/protocol/Bytes.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnPacketBuffer.h"

namespace Vellicor {

struct ReceivedPacket {
  std::size_t datagram = 0;   // index of the datagram that completed it, in its batch
  std::uint16_t number = 0;   // its packet number
  ByteView sealed;            // into `holder`, or into `assembled` when `holder` is empty
  std::shared_ptr<platform::vpn::VpnPacketBuffer> holder;
  Bytes assembled;
  // The receive buffer it is opened into (taken before the opening, on the batch's own thread),
  // or why none could be had; after the opening: the opened packet (empty when it did not fit
  // the buffer), or why it did not open.
  std::shared_ptr<platform::vpn::VpnPacketBuffer> opened;
  std::exception_ptr bufferFailure;
  std::exception_ptr failure;
};

// A fresh receive buffer of `channel` in `out`, or, when none can be had, the failure in
// `failure` (raised by the opening below only after the packet opened).
void TakeReceiveBuffer(platform::vpn::VpnChannel& channel, std::shared_ptr<platform::vpn::VpnPacketBuffer>& out,
                       std::exception_ptr& failure) noexcept;

// Opens `sealed` into `out` (from TakeReceiveBuffer) and returns it. A packet larger than the
// buffer is still opened (into a per-thread scratch buffer), so a forged one reports its failure
// as before, and is then dropped (counted; the result is empty). A failure to get the buffer is
// raised only after the opening: a packet that does not open reports that first. Any thread; it
// allocates nothing unless the packet is larger than the buffer, so the workers that open a
// batch keep no memory of their own.
std::shared_ptr<platform::vpn::VpnPacketBuffer> OpenIntoReceiveBuffer(std::shared_ptr<platform::vpn::VpnPacketBuffer> out,
                                                                      const std::exception_ptr& bufferFailure,
                                                                      ByteView sealed, ByteView key,
                                                                      DataPathCounters& counters);

}  // namespace Vellicor

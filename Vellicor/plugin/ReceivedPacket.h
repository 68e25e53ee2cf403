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
  // After the opening: the opened packet (empty when it did not fit a receive buffer), or why it
  // did not open.
  std::shared_ptr<platform::vpn::VpnPacketBuffer> opened;
  std::exception_ptr failure;
};

// Opens `sealed` into a fresh receive buffer of `channel`. A packet larger than the buffer is
// still opened (into a per-thread scratch buffer), so a forged one reports its failure as before,
// and is then dropped (counted; the result is empty). A failure to get the buffer is raised only
// after the opening: a packet that does not open reports that first. Any thread.
std::shared_ptr<platform::vpn::VpnPacketBuffer> OpenIntoReceiveBuffer(platform::vpn::VpnChannel& channel, ByteView sealed,
                                                                      ByteView key, DataPathCounters& counters);

}  // namespace Vellicor

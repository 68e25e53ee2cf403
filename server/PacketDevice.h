#pragma once
// Where a forwarding server puts the IP packets it opens and finds the packets to seal back: the
// server's TUN device in production (ServerTunDevice), a socket pair in tests (SocketPairDevice).
#include <chrono>
#include <cstddef>

#include "Vellicor/protocol/Bytes.h"
#include "platform/foundation/PacketBatch.h"

namespace halvoro::server {

// Contract: ReadBatch on one thread at a time (the server's device reader); Write from any thread,
// also while a read waits; Close from any thread. After Close has returned no read or write is
// inside the device, and reads return false at once.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Waits up to `timeout` for packets, then appends those waiting, about `maxPackets` (the TUN
  // device may go past it by the segments of one offloaded read), to `batch` (none when the time
  // ran out); a reader that clears and reuses one batch allocates nothing per packet. Returns
  // false once Close has begun. A failure of the device itself raises (PlatformError or
  // std::system_error).
  virtual bool ReadBatch(platform::PacketBatch& batch, std::size_t maxPackets,
                         std::chrono::milliseconds timeout) = 0;
  // Hands one IP packet over; false when it was not taken (closed, refused, no buffer space).
  // Never blocks. A device may hold packets back (the TUN device joins consecutive TCP segments
  // of one flow) until Flush, which the writer runs after each burst; false when a write it made
  // was refused.
  virtual bool Write(Vellicor::ByteView packet) = 0;
  virtual bool Flush() { return true; }
  // Readers that may read at once, each with its own lane (a multi-queue device: one per
  // queue); ReadBatchFrom is ReadBatch for lane `lane`, one thread per lane.
  virtual std::size_t ReadLanes() const { return 1; }
  virtual bool ReadBatchFrom(std::size_t lane, platform::PacketBatch& batch, std::size_t maxPackets,
                             std::chrono::milliseconds timeout) {
    static_cast<void>(lane);
    return ReadBatch(batch, maxPackets, timeout);
  }
  // The same from writer `lane` (a shard passes its index): a device that holds packets back may
  // keep them per lane, so writers of different lanes do not wait for each other. A flow's
  // packets come from one lane, so joining them per lane loses nothing.
  virtual bool WriteFrom(std::size_t lane, Vellicor::ByteView packet) {
    static_cast<void>(lane);
    return Write(packet);
  }
  virtual bool FlushFrom(std::size_t lane) {
    static_cast<void>(lane);
    return Flush();
  }
  // Wakes a waiting read and releases the device (and what it changed in the system). Idempotent.
  virtual void Close() = 0;
};

}  // namespace halvoro::server

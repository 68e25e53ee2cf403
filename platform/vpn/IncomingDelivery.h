#pragma once
// Hands a channel's decapsulated IP packets to its backend on a thread of their own, in the order
// they were handed in: the socket's reader thread receives and decapsulates the next datagrams
// while this thread writes the last ones to the system (for a TUN device that write runs the
// kernel's whole receive path of the packet, the inner TCP's included).
//
// Flow: reader: Deliver(packet)... EndBurst() -> OrderedHandOff (at most kMaxQueued waiting; a
// full queue makes the reader wait, as a slow write did before) -> delivery thread:
// backend.DeliverIncoming for each packet, in order -> backend.FlushIncoming at the end of a
// burst when nothing is queued behind it (a burst followed at once by the next one is flushed
// with that one: larger writes, and never a packet held while nothing more waits).
//
// The thread starts with the first packet and ends at Close (what waits is dropped then: the
// backend is closed too). Deliver and EndBurst from one thread at a time; Close from any.
#include <cstddef>
#include <memory>

#include "platform/foundation/OrderedHandOff.h"
#include "platform/vpn/ChannelBackend.h"
#include "platform/vpn/VpnPacketBuffer.h"

namespace platform::vpn {

class IncomingDelivery {
 public:
  // Packets that may wait for the delivery thread: as many as a channel's buffer pool keeps, so
  // a queue that fills does not make the pool allocate.
  static constexpr std::size_t kMaxQueued = 256;
  // The reader wakes a sleeping delivery thread once this many packets wait, or at a burst's end.
  static constexpr std::size_t kWakeAfter = 16;

  explicit IncomingDelivery(std::shared_ptr<ChannelBackend> backend);

  // Queues one packet (delivered here when no thread could be had).
  void Deliver(std::shared_ptr<VpnPacketBuffer> packet);
  // The socket's burst ended: what was queued is flushed once written.
  void EndBurst();
  // Ends the delivery thread (joined) and drops what waits. Idempotent.
  void Close() { handOff_.Close(); }

 private:
  // Null: the end of a burst.
  using Entry = std::shared_ptr<VpnPacketBuffer>;
  void Write(std::vector<Entry>& entries);

  const std::shared_ptr<ChannelBackend> backend_;
  OrderedHandOff<Entry> handOff_;
};

}  // namespace platform::vpn

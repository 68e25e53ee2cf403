#include "platform/vpn/IncomingDelivery.h"

#include "platform/vpn/PacketBufferPool.h"

namespace platform::vpn {

IncomingDelivery::IncomingDelivery(std::shared_ptr<ChannelBackend> backend)
    : backend_(std::move(backend)), handOff_([this](std::vector<Entry>& entries) { Write(entries); }, kMaxQueued, kWakeAfter) {}

void IncomingDelivery::Deliver(std::shared_ptr<VpnPacketBuffer> packet) {
  if (!handOff_.Push(packet)) backend_->DeliverIncoming(packet->Buffer().bytes());  // closed or no thread
}

void IncomingDelivery::EndBurst() {
  if (!handOff_.Started()) {
    backend_->FlushIncoming();  // whatever was delivered here
    return;
  }
  Entry end;
  if (!handOff_.Push(end, true)) backend_->FlushIncoming();
}

void IncomingDelivery::Write(std::vector<Entry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]) {
      backend_->DeliverIncoming(entries[i]->Buffer().bytes());
      entries[i].reset();  // back to the pool at once
    } else if (i + 1 == entries.size() && !handOff_.MoreWaiting()) {
      // A burst's end with nothing queued behind it: its packets go to the system now, and the
      // buffers this thread let go of back to the pool. When more came meanwhile they are written
      // with those.
      backend_->FlushIncoming();
      PacketBufferPool::ReleaseThreadCaches();
    }
  }
}

}  // namespace platform::vpn

#include "platform/vpn/PacketBufferPool.h"

namespace platform::vpn {

std::shared_ptr<VpnPacketBuffer> PacketBufferPool::Take(std::uint32_t capacity) {
  std::unique_ptr<VpnPacketBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    while (!free_.empty() && !buffer) {
      buffer = std::move(free_.back());
      free_.pop_back();
      if (buffer->Buffer().Capacity() != capacity) buffer.reset();  // left from an earlier MTU
    }
  }
  if (!buffer) buffer = std::make_unique<VpnPacketBuffer>(capacity);
  // The deleter holds the pool, so a buffer that outlives its channel still has a home.
  return std::shared_ptr<VpnPacketBuffer>(buffer.release(),
                                          [pool = shared_from_this()](VpnPacketBuffer* b) { pool->Return(b); });
}

std::size_t PacketBufferPool::FreeCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

void PacketBufferPool::Return(VpnPacketBuffer* buffer) noexcept {
  std::unique_ptr<VpnPacketBuffer> owned(buffer);
  try {
    owned->Buffer().Length(0);
    std::lock_guard lock(mutex_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(owned));
  } catch (...) {
    // No room to keep it (allocation failed): the buffer is simply freed.
  }
}

}  // namespace platform::vpn

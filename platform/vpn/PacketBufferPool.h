#pragma once
// Recycles the packet buffers of a channel's data path. Every packet that crosses the channel
// travels in a VpnPacketBuffer (1.5 to 2 KiB); allocating and freeing one per packet is a large
// part of the per-packet cost. A buffer taken from the pool goes back to it when its last
// reference drops (on whichever thread), and is handed out again with its length reset to 0.
//
// Each buffer lives in a slot that also holds the room for its shared_ptr's control block, so a
// recycled buffer costs no allocation at all: the control block is built in the slot and, when
// the last reference (strong or weak) drops, its deallocation hands the whole slot back.
//
// A pool serves one capacity at a time: free buffers of another capacity (the receive capacity
// follows the channel's MTU) are dropped, not reused, so a channel keeps one pool for its send
// buffers and one for its receive buffers. At most kMaxFree buffers are kept, so an idle channel
// holds little memory. Safe to use from any thread.
//
// The pool outlives every buffer it handed out: the reference that Create() returns (and its
// copies) belongs to the pool's owner, and when the last of them goes the pool is only marked
// orphaned: its free buffers go at once, buffers that come back later are freed, and the pool
// deletes itself with the last of them (or at once when none is out). So a buffer costs no
// reference count on the pool, only the free-list lock that it takes anyway.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/SpinLock.h"
#include "platform/vpn/VpnPacketBuffer.h"

namespace platform::vpn {

class PacketBufferPool {
 public:
  static constexpr std::size_t kMaxFree = 256;

  // The owner's reference: dropping the last copy orphans the pool (see above).
  static std::shared_ptr<PacketBufferPool> Create();
  PacketBufferPool(const PacketBufferPool&) = delete;
  PacketBufferPool& operator=(const PacketBufferPool&) = delete;

  // A buffer of exactly `capacity` bytes and length 0: a recycled one when there is one.
  std::shared_ptr<VpnPacketBuffer> Take(std::uint32_t capacity);
  std::size_t FreeCount() const;
  // Frees the buffers kept for reuse (an idle channel gives their memory back); returns how many.
  std::size_t Trim() noexcept;

 private:
  struct Slot;
  template <class T>
  friend class SlotAllocator;
  PacketBufferPool() { free_.reserve(kMaxFree); }
  ~PacketBufferPool();
  void Return(Slot* slot) noexcept;
  void ReleaseOne() noexcept;  // a Take that failed after counting its buffer
  void Orphan() noexcept;      // the owner's last reference went

  mutable SpinLock lock_;  // held for a free-list push or pop only
  std::vector<Slot*> free_;  // owned; guarded by lock_
  // Buffers handed out and not yet back, and whether the owner is gone; both guarded by lock_.
  // The pool deletes itself when both hold: orphaned and nothing outstanding.
  std::size_t outstanding_ = 0;
  bool orphaned_ = false;
};

}  // namespace platform::vpn

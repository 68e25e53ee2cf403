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
// Each thread keeps a few buffers of each pool it uses (kCachedSlots, for up to kCachedPools
// pools): a buffer dropped on a thread goes there first, and a Take on that thread takes from
// there first, so neither takes the lock; they move between a thread's cache and the pool's list
// kMovedAtOnce at a time, under one lock. A thread's cache counts as buffers handed out: it goes
// back to the pool's list when the thread ends, when the thread needs its room for another pool,
// and when that thread calls FreeCount, Trim or drops the owner's last reference.
//
// The pool outlives every buffer it handed out: the reference that Create() returns (and its
// copies) belongs to the pool's owner, and when the last of them goes the pool is only marked
// orphaned: its free buffers go at once, buffers that come back later are freed, and the pool
// deletes itself with the last of them (or at once when none is out). So a buffer costs no
// reference count on the pool, only the free-list lock that it takes anyway.
#include <atomic>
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
  // Per thread: the pools it keeps buffers of, and how many of each at most.
  static constexpr std::size_t kCachedPools = 4;
  static constexpr std::size_t kCachedSlots = 8;
  static constexpr std::size_t kMovedAtOnce = kCachedSlots / 2;

  // The owner's reference: dropping the last copy orphans the pool (see above).
  static std::shared_ptr<PacketBufferPool> Create();
  PacketBufferPool(const PacketBufferPool&) = delete;
  PacketBufferPool& operator=(const PacketBufferPool&) = delete;

  // A buffer of exactly `capacity` bytes and length 0: a recycled one when there is one.
  std::shared_ptr<VpnPacketBuffer> Take(std::uint32_t capacity);
  // The buffers kept for reuse in the pool's list, the calling thread's cache put back there first.
  std::size_t FreeCount();
  // Frees the buffers kept for reuse (an idle channel gives their memory back), the calling
  // thread's cache with them; returns how many. Other threads' caches stay.
  std::size_t Trim() noexcept;
  // Puts the calling thread's cached buffers of every pool back on their pools' lists. A data
  // path thread calls it when its work runs out (the end of a burst, a drained queue), so that
  // what a quiet channel trims includes what that thread held.
  static void ReleaseThreadCaches() noexcept;

 private:
  struct Slot;
  struct ThreadCache;
  struct ThreadCacheEnd;
  struct CachedSlots;
  template <class T>
  friend class SlotAllocator;
  PacketBufferPool() { free_.reserve(kMaxFree); }
  ~PacketBufferPool();
  std::shared_ptr<VpnPacketBuffer> Hand(Slot* slot);
  void Return(Slot* slot) noexcept;
  void ReleaseOne() noexcept;  // a Take that failed after counting its buffer
  void Orphan() noexcept;      // the owner's last reference went
  // The calling thread's cache of this pool (claimed, another pool's put back, when it has none);
  // nullptr while the thread ends.
  CachedSlots* ThisThreadsSlots() noexcept;
  CachedSlots* ThisThreadsSlotsIfAny() noexcept;
  // Moves `count` of the cached slots (the last ones) back to the list (or frees them past its
  // limit or once orphaned); the pool may delete itself only when `mayEnd`.
  void PutBack(CachedSlots& cached, std::size_t count, bool mayEnd) noexcept;

  static thread_local ThreadCache threadCache_;

  mutable SpinLock lock_;  // held for a free-list push or pop only
  std::vector<Slot*> free_;  // owned; guarded by lock_
  // Buffers handed out or in a thread's cache, and not yet back; guarded by lock_. The pool
  // deletes itself when it is orphaned and nothing is outstanding.
  std::size_t outstanding_ = 0;
  // Whether the owner is gone: changed under lock_, read without it by a buffer coming back
  // (which then skips its thread's cache).
  std::atomic<bool> orphaned_{false};
};

}  // namespace platform::vpn

#include "platform/vpn/PacketBufferPool.h"

#include <algorithm>

#include <cstddef>
#include <new>
#include <utility>

namespace platform::vpn {

namespace {
// Room for libstdc++'s control block of a shared_ptr with a stateless deleter and the allocator
// below (a vtable pointer, two counts, the object pointer and the allocator's two pointers);
// checked at compile time.
constexpr std::size_t kControlBlockRoom = 64;
}  // namespace

struct PacketBufferPool::Slot {
  explicit Slot(std::uint32_t capacity) : buffer(capacity) {}
  VpnPacketBuffer buffer;
  alignas(std::max_align_t) std::byte controlBlock[kControlBlockRoom];
};

// Builds a buffer's control block inside its slot; deallocating it returns the slot to the pool.
// Plain pointers: the pool lives while any of its buffers is out (it deletes itself only when
// orphaned with none outstanding), and copying the allocator (the library copies it several times
// per buffer) costs no atomic operation.
template <class T>
class SlotAllocator {
 public:
  using value_type = T;

  SlotAllocator(PacketBufferPool::Slot* slot, PacketBufferPool* pool) : slot_(slot), pool_(pool) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) noexcept : slot_(other.slot_), pool_(other.pool_) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kControlBlockRoom && alignof(T) <= alignof(std::max_align_t),
                  "the control block no longer fits its slot");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(slot_->controlBlock);
  }
  void deallocate(T*, std::size_t) noexcept { pool_->Return(slot_); }

  template <class U>
  bool operator==(const SlotAllocator<U>& other) const noexcept {
    return slot_ == other.slot_;
  }

 private:
  template <class U>
  friend class SlotAllocator;
  PacketBufferPool::Slot* slot_;
  PacketBufferPool* pool_;
};

std::shared_ptr<PacketBufferPool> PacketBufferPool::Create() {
  return std::shared_ptr<PacketBufferPool>(new PacketBufferPool(), [](PacketBufferPool* pool) { pool->Orphan(); });
}

PacketBufferPool::~PacketBufferPool() {
  for (Slot* slot : free_) delete slot;
}

void PacketBufferPool::Orphan() noexcept {
  // Nobody takes a buffer any more: the free ones go now, the rest as they come back.
  std::vector<Slot*> unused;
  bool last = false;
  {
    std::lock_guard lock(lock_);
    orphaned_ = true;
    unused.swap(free_);
    last = outstanding_ == 0;
  }
  for (Slot* slot : unused) delete slot;
  if (last) delete this;
}

std::shared_ptr<VpnPacketBuffer> PacketBufferPool::Take(std::uint32_t capacity) {
  Slot* slot = nullptr;
  std::vector<Slot*> stale;  // left from an earlier MTU; freed outside the lock
  {
    std::lock_guard lock(lock_);
    ++outstanding_;
    while (!free_.empty() && slot == nullptr) {
      Slot* candidate = free_.back();
      free_.pop_back();
      if (candidate->buffer.Buffer().Capacity() == capacity) {
        slot = candidate;
      } else {
        stale.push_back(candidate);
      }
    }
  }
  for (Slot* old : stale) delete old;
  if (slot == nullptr) {
    try {
      slot = new Slot(capacity);
    } catch (...) {
      ReleaseOne();
      throw;
    }
  }
  // The buffer belongs to its slot, so the deleter does nothing; the allocator's deallocation,
  // after the last reference, returns the slot. None of this can throw once the slot exists.
  return std::shared_ptr<VpnPacketBuffer>(&slot->buffer, [](VpnPacketBuffer*) noexcept {},
                                          SlotAllocator<VpnPacketBuffer>(slot, this));
}

void PacketBufferPool::ReleaseOne() noexcept {
  // Take runs under the owner's reference, so the pool cannot be orphaned here.
  std::lock_guard lock(lock_);
  --outstanding_;
}

std::size_t PacketBufferPool::FreeCount() const {
  std::lock_guard lock(lock_);
  return free_.size();
}

std::size_t PacketBufferPool::Trim() noexcept {
  Slot* unused[kMaxFree];  // freed outside the lock; free_ keeps its reserved room
  std::size_t count = 0;
  {
    std::lock_guard lock(lock_);
    count = free_.size();
    std::copy(free_.begin(), free_.end(), unused);
    free_.clear();
  }
  for (std::size_t i = 0; i < count; ++i) delete unused[i];
  return count;
}

void PacketBufferPool::Return(Slot* slot) noexcept {
  slot->buffer.Buffer().Length(0);
  bool kept = false;
  bool last = false;
  {
    std::lock_guard lock(lock_);
    if (!orphaned_ && free_.size() < kMaxFree) {
      free_.push_back(slot);  // never allocates: room for kMaxFree was reserved
      kept = true;
    }
    last = --outstanding_ == 0 && orphaned_;
  }
  if (!kept) delete slot;
  if (last) delete this;  // the owner went before this buffer: the pool goes with it
}

}  // namespace platform::vpn

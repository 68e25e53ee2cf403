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

// A thread's cached slots of one pool. `pool` is dereferenced only while `count` is above 0 (the
// pool is alive then: cached slots count as outstanding), else only compared.
struct PacketBufferPool::CachedSlots {
  PacketBufferPool* pool = nullptr;
  std::size_t count = 0;
  Slot* slots[kCachedSlots] = {};
};

// Plain data, constant-initialised, so a thread reaches it without a guard; what puts it back when
// the thread ends is ThreadCacheEnd's destructor, registered on first use.
struct PacketBufferPool::ThreadCache {
  enum class State : unsigned char { Unused, InUse, Ended };
  CachedSlots pools[kCachedPools];
  std::size_t nextEvicted = 0;
  State state = State::Unused;
};

struct PacketBufferPool::ThreadCacheEnd {
  ~ThreadCacheEnd() {
    threadCache_.state = ThreadCache::State::Ended;  // buffers dropped from here on go to their pool's list
    for (CachedSlots& cached : threadCache_.pools) {
      if (cached.count != 0) cached.pool->PutBack(cached, cached.count, true);
    }
  }
};

constinit thread_local PacketBufferPool::ThreadCache PacketBufferPool::threadCache_{};

std::shared_ptr<PacketBufferPool> PacketBufferPool::Create() {
  return std::shared_ptr<PacketBufferPool>(new PacketBufferPool(), [](PacketBufferPool* pool) { pool->Orphan(); });
}

PacketBufferPool::~PacketBufferPool() {
  for (Slot* slot : free_) delete slot;
}

PacketBufferPool::CachedSlots* PacketBufferPool::ThisThreadsSlotsIfAny() noexcept {
  if (threadCache_.state != ThreadCache::State::InUse) return nullptr;
  for (CachedSlots& cached : threadCache_.pools) {
    if (cached.pool == this && cached.count != 0) return &cached;
  }
  return nullptr;
}

PacketBufferPool::CachedSlots* PacketBufferPool::ThisThreadsSlots() noexcept {
  ThreadCache& cache = threadCache_;
  if (cache.state != ThreadCache::State::InUse) {
    if (cache.state == ThreadCache::State::Ended) return nullptr;
    static thread_local ThreadCacheEnd end;  // puts the cache back when the thread ends
    (void)end;
    cache.state = ThreadCache::State::InUse;
  }
  CachedSlots* unused = nullptr;
  for (CachedSlots& cached : cache.pools) {
    if (cached.pool == this) return &cached;
    if (unused == nullptr && cached.count == 0) unused = &cached;
  }
  if (unused == nullptr) {
    // Every place holds another pool's slots: one goes back to its pool, in turn.
    unused = &cache.pools[cache.nextEvicted++ % kCachedPools];
    unused->pool->PutBack(*unused, unused->count, true);
  }
  unused->pool = this;
  unused->count = 0;
  return unused;
}

void PacketBufferPool::PutBack(CachedSlots& cached, std::size_t count, bool mayEnd) noexcept {
  Slot* unused[kCachedSlots];  // freed outside the lock
  std::size_t freed = 0;
  bool last = false;
  {
    std::lock_guard lock(lock_);
    const bool orphaned = orphaned_.load(std::memory_order_relaxed);
    // The oldest ones: the cache keeps those it was given last, most likely still in the CPU's cache.
    for (std::size_t i = 0; i < count; ++i) {
      Slot* slot = cached.slots[i];
      if (!orphaned && free_.size() < kMaxFree) {
        free_.push_back(slot);  // never allocates: room for kMaxFree was reserved
      } else {
        unused[freed++] = slot;
      }
    }
    outstanding_ -= count;
    last = mayEnd && orphaned && outstanding_ == 0;
  }
  std::copy(cached.slots + count, cached.slots + cached.count, cached.slots);
  cached.count -= count;
  for (std::size_t i = 0; i < freed; ++i) delete unused[i];
  if (last) delete this;
}

void PacketBufferPool::ReleaseThreadCaches() noexcept {
  if (threadCache_.state != ThreadCache::State::InUse) return;
  for (CachedSlots& cached : threadCache_.pools) {
    // The pool may end in here (orphaned, these its last buffers); the place keeps only its
    // address, compared and never followed while its count is 0.
    if (cached.count != 0) cached.pool->PutBack(cached, cached.count, true);
  }
}

void PacketBufferPool::Orphan() noexcept {
  // This thread's cached slots go back first (the owner drops its reference here, so the pool
  // stays), then nobody takes a buffer any more: the free ones go now, the rest as they come back.
  if (CachedSlots* cached = ThisThreadsSlotsIfAny()) PutBack(*cached, cached->count, false);
  std::vector<Slot*> unused;
  bool last = false;
  {
    std::lock_guard lock(lock_);
    orphaned_.store(true, std::memory_order_relaxed);
    unused.swap(free_);
    last = outstanding_ == 0;
  }
  for (Slot* slot : unused) delete slot;
  if (last) delete this;
}

std::shared_ptr<VpnPacketBuffer> PacketBufferPool::Take(std::uint32_t capacity) {
  CachedSlots* cached = ThisThreadsSlots();
  if (cached != nullptr) {
    // This thread's own first: no lock. A slot of another capacity (an earlier MTU) is freed.
    while (cached->count != 0) {
      Slot* slot = cached->slots[--cached->count];
      if (slot->buffer.Buffer().Capacity() == capacity) return Hand(slot);
      delete slot;
      ReleaseOne();
    }
  }
  Slot* slot = nullptr;
  std::vector<Slot*> stale;  // left from an earlier MTU; freed outside the lock
  {
    std::lock_guard lock(lock_);
    ++outstanding_;
    // One for the caller and, while there are, more for this thread's cache (outstanding too).
    while (!free_.empty() && (slot == nullptr || (cached != nullptr && cached->count < kMovedAtOnce))) {
      Slot* candidate = free_.back();
      free_.pop_back();
      if (candidate->buffer.Buffer().Capacity() != capacity) {
        stale.push_back(candidate);
      } else if (slot == nullptr) {
        slot = candidate;
      } else {
        cached->slots[cached->count++] = candidate;
        ++outstanding_;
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
  return Hand(slot);
}

std::shared_ptr<VpnPacketBuffer> PacketBufferPool::Hand(Slot* slot) {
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

std::size_t PacketBufferPool::FreeCount() {
  if (CachedSlots* cached = ThisThreadsSlotsIfAny()) PutBack(*cached, cached->count, false);
  std::lock_guard lock(lock_);
  return free_.size();
}

std::size_t PacketBufferPool::Trim() noexcept {
  if (CachedSlots* cached = ThisThreadsSlotsIfAny()) PutBack(*cached, cached->count, false);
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
  // To this thread's cache, unless the owner is gone (then it is freed below) or the thread ends.
  if (!orphaned_.load(std::memory_order_relaxed)) {
    if (CachedSlots* cached = ThisThreadsSlots()) {
      // Full: the older half goes back to the list first. The slot in hand still counts as
      // outstanding, so the pool cannot end in there.
      if (cached->count == kCachedSlots) PutBack(*cached, kMovedAtOnce, false);
      cached->slots[cached->count++] = slot;
      return;
    }
  }
  bool kept = false;
  bool last = false;
  {
    std::lock_guard lock(lock_);
    if (!orphaned_.load(std::memory_order_relaxed) && free_.size() < kMaxFree) {
      free_.push_back(slot);  // never allocates: room for kMaxFree was reserved
      kept = true;
    }
    last = --outstanding_ == 0 && orphaned_.load(std::memory_order_relaxed);
  }
  if (!kept) delete slot;
  if (last) delete this;  // the owner went before this buffer: the pool goes with it
}

}  // namespace platform::vpn

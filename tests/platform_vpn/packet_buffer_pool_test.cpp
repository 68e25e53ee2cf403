#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/vpn/PacketBufferPool.h"

namespace {

using platform::vpn::PacketBufferPool;
using platform::vpn::VpnPacketBuffer;

TEST(PacketBufferPoolTest, ReturnedBufferComesBackEmptyAndOtherCapacitiesAreNotReused) {
  auto pool = PacketBufferPool::Create();
  auto first = pool->Take(1500);
  VpnPacketBuffer* const address = first.get();
  first->Buffer().Length(1400);
  first.reset();
  EXPECT_EQ(pool->FreeCount(), 1u);

  auto again = pool->Take(1500);
  EXPECT_EQ(again.get(), address) << "a returned buffer must be handed out again";
  EXPECT_EQ(again->Buffer().Length(), 0u) << "a recycled buffer must start empty";
  EXPECT_EQ(again->Buffer().Capacity(), 1500u);
  again.reset();

  // After an MTU change the old buffers are dropped, never handed out with the wrong capacity.
  auto larger = pool->Take(9000);
  EXPECT_EQ(larger->Buffer().Capacity(), 9000u);
  EXPECT_EQ(pool->FreeCount(), 0u);
}

TEST(PacketBufferPoolTest, KeepsAtMostItsLimit) {
  auto pool = PacketBufferPool::Create();
  std::vector<std::shared_ptr<VpnPacketBuffer>> taken;
  for (std::size_t i = 0; i < PacketBufferPool::kMaxFree + 10; ++i) taken.push_back(pool->Take(64));
  taken.clear();
  EXPECT_EQ(pool->FreeCount(), PacketBufferPool::kMaxFree);
}

// The channel may go while its buffers are still in use: they stay usable, and the pool goes with
// the last of them (the sanitizer build reports a use after free or a leak if it does not).
// An idle channel trims its pools: the spare buffers go, buffers still out come back as usual.
TEST(PacketBufferPoolTest, TrimFreesTheSpareBuffersOnly) {
  auto pool = PacketBufferPool::Create();
  std::vector<std::shared_ptr<VpnPacketBuffer>> buffers;
  for (int i = 0; i < 10; ++i) buffers.push_back(pool->Take(2048));
  auto stillOut = pool->Take(2048);
  buffers.clear();
  EXPECT_EQ(pool->FreeCount(), 10u);
  EXPECT_EQ(pool->Trim(), 10u);
  EXPECT_EQ(pool->FreeCount(), 0u);
  stillOut->Buffer().Length(5);
  stillOut.reset();
  EXPECT_EQ(pool->FreeCount(), 1u);
  EXPECT_EQ(pool->Take(2048)->Buffer().Length(), 0u);
  EXPECT_EQ(pool->Trim(), 1u);
  EXPECT_EQ(pool->Trim(), 0u);
  // It keeps up to its limit again afterwards (Return does not allocate: the list's room stays).
  for (std::size_t i = 0; i < PacketBufferPool::kMaxFree + 10; ++i) buffers.push_back(pool->Take(2048));
  buffers.clear();
  EXPECT_EQ(pool->FreeCount(), PacketBufferPool::kMaxFree);
}

TEST(PacketBufferPoolTest, OutlivesItsOwnerAndGoesWithTheLastBuffer) {
  for (const bool ownerGoesFirst : {true, false}) {
    auto pool = PacketBufferPool::Create();
    std::vector<std::shared_ptr<VpnPacketBuffer>> taken;
    for (std::size_t i = 0; i < PacketBufferPool::kMaxFree + 10; ++i) taken.push_back(pool->Take(64));
    auto copy = pool;  // a second owner reference: the pool is orphaned only when both are gone
    pool.reset();
    if (!ownerGoesFirst) taken.clear();
    copy.reset();
    for (auto& buffer : taken) {
      buffer->Buffer().data()[0] = 1;
      buffer->Buffer().Length(1);
    }
    taken.clear();
  }
}

TEST(PacketBufferPoolTest, AWeakReferenceKeepsTheBufferOutOfThePoolUntilItGoes) {
  auto pool = PacketBufferPool::Create();
  auto buffer = pool->Take(1500);
  std::weak_ptr<VpnPacketBuffer> weak = buffer;
  VpnPacketBuffer* const address = buffer.get();
  buffer.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(pool->FreeCount(), 0u) << "its slot still holds the weak reference's count";
  auto other = pool->Take(1500);
  EXPECT_NE(other.get(), address);
  weak.reset();
  EXPECT_EQ(pool->FreeCount(), 1u);
  EXPECT_EQ(pool->Take(1500).get(), address);
}

TEST(PacketBufferPoolTest, BuffersTakenAndReturnedOnTwoThreads) {
  auto pool = PacketBufferPool::Create();
  auto work = [&pool] {
    for (int i = 0; i < 5000; ++i) {
      auto buffer = pool->Take(2048);
      buffer->Buffer().data()[0] = static_cast<std::uint8_t>(i);
      buffer->Buffer().Length(1);
    }
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_LE(pool->FreeCount(), 2u);
}

// Buffers dropped on a thread wait in that thread's cache and go back to the pool's list when the
// thread ends; buffers taken on one thread and dropped on another (the receive path hands its
// packets to a delivery thread) all come back; an owner that goes while a thread still caches
// buffers leaves nothing behind once that thread ends (the sanitizer build reports a leak or a use
// after free otherwise).
TEST(PacketBufferPoolTest, ThreadsCacheBuffersAndGiveThemBackWhenTheyEnd) {
  {
    auto pool = PacketBufferPool::Create();
    std::thread([&pool] {
      std::vector<std::shared_ptr<VpnPacketBuffer>> taken;
      for (int i = 0; i < 20; ++i) taken.push_back(pool->Take(2048));
    }).join();
    EXPECT_EQ(pool->FreeCount(), 20u);
  }
  {
    auto pool = PacketBufferPool::Create();
    std::vector<std::shared_ptr<VpnPacketBuffer>> handedOver;
    std::mutex mutex;
    std::thread taker([&] {
      for (int i = 0; i < 3000; ++i) {
        auto buffer = pool->Take(2048);
        buffer->Buffer().Length(1);
        std::lock_guard lock(mutex);
        handedOver.push_back(std::move(buffer));
      }
    });
    std::thread dropper([&] {
      for (int dropped = 0; dropped < 3000;) {
        std::vector<std::shared_ptr<VpnPacketBuffer>> batch;
        {
          std::lock_guard lock(mutex);
          batch.swap(handedOver);
        }
        dropped += static_cast<int>(batch.size());
      }
    });
    taker.join();
    dropper.join();
    EXPECT_EQ(handedOver.size(), 0u);
    EXPECT_LE(pool->FreeCount(), PacketBufferPool::kMaxFree);
    EXPECT_EQ(pool->Take(2048)->Buffer().Length(), 0u);
  }
  for (const bool bufferOutToo : {false, true}) {
    auto pool = PacketBufferPool::Create();
    std::shared_ptr<VpnPacketBuffer> stillOut;
    std::mutex mutex;
    std::condition_variable changed;
    bool cached = false, ownerGone = false;
    std::thread cacher([&] {
      for (int i = 0; i < 5; ++i) pool->Take(2048);  // each dropped at once: into this thread's cache
      if (bufferOutToo) stillOut = pool->Take(2048);
      std::unique_lock lock(mutex);
      cached = true;
      changed.notify_all();
      changed.wait(lock, [&] { return ownerGone; });
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return cached; });
    }
    pool.reset();  // orphaned while the other thread still caches five of its buffers
    {
      std::lock_guard lock(mutex);
      ownerGone = true;
    }
    changed.notify_all();
    cacher.join();
    if (stillOut) {
      stillOut->Buffer().Length(1);
      stillOut.reset();
    }
  }
}

}  // namespace

// A data-path thread whose work runs out gives its cached buffers back to the pool's list, where
// the idle release (Trim on another thread) can reach them.
TEST(PacketBufferPoolTest, AThreadGivesItsCacheBackWhenItsWorkRunsOut) {
  auto pool = PacketBufferPool::Create();
  std::mutex mutex;
  std::condition_variable changed;
  bool dropped = false, released = false, checked = false;
  std::size_t freeWhileCached = 0;
  std::thread worker([&] {
    {
      std::vector<std::shared_ptr<VpnPacketBuffer>> taken;
      for (int i = 0; i < 6; ++i) taken.push_back(pool->Take(2048));
    }  // all six dropped here: into this thread's cache
    std::unique_lock lock(mutex);
    dropped = true;
    changed.notify_all();
    changed.wait(lock, [&] { return checked; });
    PacketBufferPool::ReleaseThreadCaches();
    released = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !checked; });
  });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return dropped; });
  freeWhileCached = pool->FreeCount();
  checked = true;
  changed.notify_all();
  changed.wait(lock, [&] { return released; });
  EXPECT_EQ(freeWhileCached, 0u);
  EXPECT_EQ(pool->FreeCount(), 6u);
  EXPECT_EQ(pool->Trim(), 6u);
  checked = false;
  changed.notify_all();
  lock.unlock();
  worker.join();
}

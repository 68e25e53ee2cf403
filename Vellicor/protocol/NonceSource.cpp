/*
 * Serves nonces from a buffer that belongs to the calling thread, so drawing one takes no lock. A
 * draw first makes sure that the pool is seeded, belongs to this process and has bytes left, then
 * copies the next slice and moves the position past it.
 */
#include "Vellicor/protocol/NonceSource.h"

#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <cstring>

#include "Vellicor/protocol/Sodium.h"

namespace Vellicor {
namespace {

// Bumped in the child after fork(): the pools copied from the parent must not be used again.
std::atomic<std::uint64_t> forkGeneration{0};

void OnForkInChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

void PrepareOnce() {
  // The static initializer runs once even when several threads arrive together, so the fork
  // handler is registered a single time.
  static const bool prepared = [] {
    InitializeSodium();
    pthread_atfork(nullptr, nullptr, &OnForkInChild);
    return true;
  }();
  (void)prepared;
}

constexpr std::size_t kSeedSize = randombytes_SEEDBYTES;
constexpr std::size_t kNoncesPerRefill = 170;
// 170 nonces of 24 bytes give 4080 bytes, used up exactly, so the position meets the pool size
// without a remainder.
constexpr std::size_t kPoolSize = kNoncesPerRefill * kNonceSize;
constexpr unsigned kRefillsPerReseed = 256;

class ThreadNoncePool {
 public:
  ThreadNoncePool() = default;
  ThreadNoncePool(const ThreadNoncePool&) = delete;
  ThreadNoncePool& operator=(const ThreadNoncePool&) = delete;
  ~ThreadNoncePool() {
    sodium_memzero(seed_, sizeof seed_);
    sodium_memzero(block_, sizeof block_);
  }

  void Fill(std::uint8_t* nonce) {
    const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    // The generation is compared before the position, so a forked child drops even a half-used
    // pool instead of repeating its parent's nonces.
    if (!seeded_ || generation != generation_) {
      Reseed(generation);
    } else if (position_ == kPoolSize) {
      Refill();
    }
    std::memcpy(nonce, block_ + kSeedSize + position_, kNonceSize);
    position_ += kNonceSize;
  }

 private:
  void Reseed(std::uint64_t generation) {
    PrepareOnce();
    randombytes_buf(seed_, sizeof seed_);
    seeded_ = true;
    generation_ = generation;
    refills_ = 0;
    Refill();
  }

  void Refill() {
    // One kernel seed starts a run of 256 refills. The next call raises the counter to 257,
    // fetches a new seed and counts itself as the first of the new run.
    if (++refills_ > kRefillsPerReseed) {
      randombytes_buf(seed_, sizeof seed_);
      refills_ = 1;
    }
    // The first bytes of each block become the next seed and are wiped from the block.
    randombytes_buf_deterministic(block_, sizeof block_, seed_);
    std::memcpy(seed_, block_, kSeedSize);
    sodium_memzero(block_, kSeedSize);
    position_ = 0;
  }

  std::uint8_t seed_[kSeedSize] = {};
  std::uint8_t block_[kSeedSize + kPoolSize] = {};
  std::size_t position_ = kPoolSize;
  std::uint64_t generation_ = 0;
  unsigned refills_ = 0;
  bool seeded_ = false;
};

thread_local ThreadNoncePool threadPool;

}  // namespace

void FillNonce(std::span<std::uint8_t, kNonceSize> nonce) { threadPool.Fill(nonce.data()); }

}  // namespace Vellicor

#pragma once
// A lock for critical sections of a few instructions taken on every packet (a free-list push or
// pop): taking and releasing it is one atomic exchange and one plain release store, where a mutex
// costs two atomic read-modify-writes and two library calls. A waiter spins briefly, then yields,
// so a holder preempted on a busy machine does not make it burn its whole time slice.
// Meets the standard Lockable requirements (std::lock_guard, std::unique_lock).
#include <atomic>
#include <thread>

namespace platform {

class SpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
          Pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<bool> locked_{false};
};

}  // namespace platform

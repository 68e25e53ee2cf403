#pragma once
// Counts the method calls of one host that are still running on their threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace reactnative {

class CallTracker {
 public:
  void Begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void End() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
  bool WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace reactnative

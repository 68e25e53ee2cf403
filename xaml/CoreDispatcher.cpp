/*
 * Implements a blocking queue in which one mutex guards both the queued work and the stop flag.
 */
#include "xaml/CoreDispatcher.h"

#include <utility>

namespace xaml {

void CoreDispatcher::RunAsync(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_all();
}

void CoreDispatcher::ProcessEvents() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopRequested_ || !queue_.empty(); });
      // Tested before the queue, so a stop drops waiting work. The flag is not reset, so later
      // calls return at once too.
      if (stopRequested_) {
        queue_.clear();
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Runs without the lock, so work may itself queue more work or ask for a stop without
      // deadlock.
      if (work) work();
    } catch (...) {
      std::lock_guard lock(mutex_);
      queue_.clear();
      throw;
    }
  }
}

void CoreDispatcher::StopProcessEvents() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

}  // namespace xaml

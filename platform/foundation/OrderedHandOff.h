#pragma once
// Hands items from the thread that makes them to a thread of its own that uses them, in the order
// they were made: a pipeline stage. The data paths use it to put the system call that dominates a
// stage (a TUN device's write, which carries the kernel's receive path of the packet; a socket's
// send, which carries the path of the datagram) on another core than the work before it, while
// every item still reaches the system in its place.
//
// Flow: Push(item) -> one queue under a mutex (at most maxQueued items; a full queue makes the
// pusher wait, as the system call itself would have made it wait) -> the stage's thread takes
// everything queued at once -> consume(items), in order -> the next take. One thread takes the
// items off the queue and nothing else consumes them, so no item passes another.
//
// Wake-ups: a sleeping stage thread is woken once wakeAfter items wait, or by Push(item, true)
// (the end of a burst: nothing more is coming soon), so a steady stream costs one wake-up per
// several items, not one per item.
//
// The thread starts with the first Push and ends at Close, which drops what still waits (the
// stage's system object is closed too, as a rule). Push from one thread at a time or several
// (the order is then the order of Push calls); Close from any thread, also from inside consume.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

template <class Item>
class OrderedHandOff {
 public:
  // Called on the stage's thread with everything taken at once, in order; what it leaves in the
  // vector is dropped after the call (without the lock).
  using Consume = std::function<void(std::vector<Item>& items)>;

  OrderedHandOff(Consume consume, std::size_t maxQueued, std::size_t wakeAfter)
      : consume_(std::move(consume)), maxQueued_(maxQueued < 1 ? 1 : maxQueued), wakeAfter_(wakeAfter < 1 ? 1 : wakeAfter) {}
  ~OrderedHandOff() { Close(); }
  OrderedHandOff(const OrderedHandOff&) = delete;
  OrderedHandOff& operator=(const OrderedHandOff&) = delete;

  // Queues one item (the end of a burst with `wake`). False when closed, or when no thread could
  // be started: the item is handed back in `item` then, for the caller to use itself.
  bool Push(Item& item, bool wake = false) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    space_.wait(lock, [&] { return closed_ || queue_.size() < maxQueued_; });
    if (closed_) return false;
    queue_.push_back(std::move(item));
    if ((wake || queue_.size() >= wakeAfter_) && sleeping_) {
      sleeping_ = false;
      lock.unlock();
      work_.notify_one();
    }
    return true;
  }

  // Wakes the stage's thread if items wait for it (a burst ended without an item of its own).
  void Wake() {
    std::unique_lock lock(mutex_);
    if (queue_.empty() || !sleeping_) return;
    sleeping_ = false;
    lock.unlock();
    work_.notify_one();
  }

  // Whether items wait behind those being consumed (for consume: more is on its way).
  bool MoreWaiting() {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }

  bool Started() {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
  }

  // Ends the stage's thread (joined, unless called on it) and drops what waits. Idempotent.
  void Close() {
    std::thread thread;
    std::vector<Item> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
      thread = std::move(thread_);
    }
    work_.notify_all();
    space_.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

 private:
  void Run() {
    std::vector<Item> taken;  // swapped with the queue: both keep their room
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!closed_ && queue_.empty()) {
        sleeping_ = true;
        work_.wait(lock);
      }
      sleeping_ = false;
      if (closed_) return;
      taken.swap(queue_);
      lock.unlock();
      space_.notify_one();
      consume_(taken);
      taken.clear();
      lock.lock();
    }
  }

  const Consume consume_;
  const std::size_t maxQueued_;
  const std::size_t wakeAfter_;
  std::mutex mutex_;
  std::condition_variable work_;   // items queued, or closed
  std::condition_variable space_;  // the queue has room again, or closed
  std::vector<Item> queue_;
  bool sleeping_ = false;  // the stage's thread waits for work
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace platform

#pragma once
// One React instance's dispatcher thread: events posted from any thread are queued and delivered
// to the matching listeners one at a time, in the order they were posted.
//
// Flow: Post (any thread) -> queue under the mutex -> dispatcher thread pops one event, releases
// the mutex, calls the listeners -> counts it delivered. Stop closes the queue, lets the thread
// deliver what was already queued, and joins it (or, when called on the dispatcher thread itself,
// lets it finish on its own: the thread holds the queue it works on).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/foundation/Text.h"
#include "reactnative/JSValue.h"

namespace reactnative {

class ListenerRegistry;

struct QueuedEvent {
  platform::hstring emitterName;
  platform::hstring eventName;
  JSValue arg;
};

class EventDispatcher {
 public:
  explicit EventDispatcher(std::shared_ptr<ListenerRegistry> listeners);
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Queues the event; false (and dropped) once the dispatcher is stopping.
  bool Post(QueuedEvent event);
  void Stop();
  // True when every event posted before the call has been delivered within `timeout`.
  bool WaitForDelivered(std::chrono::milliseconds timeout) const;

 private:
  struct Queue {
    explicit Queue(std::shared_ptr<ListenerRegistry> registry) : listeners(std::move(registry)) {}
    const std::shared_ptr<ListenerRegistry> listeners;
    mutable std::mutex mutex;
    std::condition_variable wake;               // an event arrived or the queue closed
    mutable std::condition_variable delivered;  // the delivered count moved
    std::deque<QueuedEvent> events;
    bool closed = false;
    std::uint64_t postedCount = 0;
    std::uint64_t deliveredCount = 0;
  };
  static void Run(const std::shared_ptr<Queue>& queue);
  static void Deliver(const Queue& queue, const QueuedEvent& event);

  const std::shared_ptr<Queue> queue_;
  std::mutex threadMutex_;  // guards thread_ (Stop may race with itself)
  std::thread thread_;
};

}  // namespace reactnative

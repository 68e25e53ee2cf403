/*
 * Passes events from posting threads to one worker through a shared Queue. Post raises postedCount
 * and the worker raises deliveredCount after the listeners have run; WaitForDelivered compares the
 * two. Closing the queue refuses new events, and the worker exits only when it is also empty.
 */
#include "reactnative/host/EventDispatcher.h"

#include <string>

#include "platform/foundation/Console.h"
#include "platform/foundation/PlatformError.h"
#include "reactnative/host/ListenerRegistry.h"

namespace reactnative {

EventDispatcher::EventDispatcher(std::shared_ptr<ListenerRegistry> listeners)
    : queue_(std::make_shared<Queue>(std::move(listeners))) {
  // The thread captures the queue rather than this, so a worker detached by Stop can finish after
  // the dispatcher object is gone.
  thread_ = std::thread([queue = queue_] { Run(queue); });
}

EventDispatcher::~EventDispatcher() { Stop(); }

bool EventDispatcher::Post(QueuedEvent event) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return false;
    queue_->events.push_back(std::move(event));
    ++queue_->postedCount;
  }
  queue_->wake.notify_one();
  return true;
}

void EventDispatcher::Stop() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->wake.notify_one();
  std::thread thread;
  {
    std::lock_guard lock(threadMutex_);
    // Moving the thread out under the lock gives it to exactly one Stop call; other calls find
    // nothing joinable and return without waiting.
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // stopped from a listener: the loop ends after this delivery
  } else {
    thread.join();
  }
}

bool EventDispatcher::WaitForDelivered(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(queue_->mutex);
  // The target is fixed at entry: with 5 posted and 3 delivered it waits for 5, even if a sixth
  // arrives. Called from a listener it would time out, since the current event is counted only
  // after its listeners return.
  const std::uint64_t target = queue_->postedCount;
  return queue_->delivered.wait_for(lock, timeout, [&] { return queue_->deliveredCount >= target; });
}

void EventDispatcher::Run(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [&] { return !queue->events.empty() || queue->closed; });
    if (queue->events.empty()) break;  // closed and drained
    QueuedEvent event = std::move(queue->events.front());
    queue->events.pop_front();
    // Released during delivery so that listeners can post events or stop the dispatcher without
    // deadlocking.
    lock.unlock();
    Deliver(*queue, event);
    lock.lock();
    ++queue->deliveredCount;
    queue->delivered.notify_all();
  }
}

void EventDispatcher::Deliver(const Queue& queue, const QueuedEvent& event) {
  for (const auto& listener : queue.listeners->Matching(event.emitterName, event.eventName)) {
    try {
      listener(event.arg);
    } catch (...) {
      // A failing listener must not stop delivery to the others or of later events.
      platform::WriteErrLine("Event listener for " + platform::ToUtf8(event.eventName) +
                             " failed: " + platform::MessageFromCaughtException());
    }
  }
}

}  // namespace reactnative

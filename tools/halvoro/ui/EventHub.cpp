/*
 * Copies each published message into the queue of every current subscriber, with one mutex and one
 * condition variable shared by the hub and its subscriptions. Publish and Close wake the readers
 * blocked in Next, each of which takes from its own queue. A subscription takes itself off the
 * hub's list when destroyed, so the hub must outlive it.
 */
#include "tools/halvoro/ui/EventHub.h"

#include <algorithm>

namespace halvoro::ui {
namespace {

constexpr std::size_t kMaxQueued = 256;

}  // namespace

std::string FormatServerSentEvent(const std::string& name, const std::string& data) {
  // The data is compact JSON: one line, so one "data:" field.
  return "event: " + name + "\ndata: " + data + "\n\n";
}

EventHub::EventHub(std::size_t maxSubscribers) : maxSubscribers_(maxSubscribers) {}

EventHub::~EventHub() { Close(); }

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe(const std::string& first) {
  std::lock_guard lock(mutex_);
  if (closed_ || subscribers_.size() >= maxSubscribers_) return nullptr;
  std::shared_ptr<Subscription> subscription(new Subscription(this));
  subscription->queue_.push_back(first);
  // The list holds a plain pointer, so the hub does not keep a stream alive: dropping the last
  // shared_ptr frees its place.
  subscribers_.push_back(subscription.get());
  return subscription;
}

void EventHub::Publish(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto* subscriber : subscribers_) {
      // A full queue stays at 256 messages, so a stalled reader never holds up the publisher.
      if (subscriber->queue_.size() >= kMaxQueued) subscriber->queue_.pop_front();
      subscriber->queue_.push_back(message);
    }
  }
  changed_.notify_all();
}

void EventHub::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t EventHub::SubscriberCount() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void EventHub::Unsubscribe(Subscription* subscription) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscription), subscribers_.end());
}

std::optional<std::string> EventHub::Subscription::Next(std::chrono::milliseconds timeout, bool& closed) {
  std::unique_lock lock(hub_->mutex_);
  hub_->changed_.wait_for(lock, timeout, [this] { return !queue_.empty() || hub_->closed_; });
  // With two messages queued at Close, two calls return them with closed false, and the third
  // returns nothing with closed true.
  closed = queue_.empty() && hub_->closed_;
  if (queue_.empty()) return std::nullopt;
  std::string message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

EventHub::Subscription::~Subscription() { hub_->Unsubscribe(this); }

}  // namespace halvoro::ui

#pragma once
// Fan-out of server-sent events: every open event stream of the page gets its own queue, and each
// published event is appended to all of them in the same order, so two browsers see the same
// sequence. A stream that falls too far behind loses its oldest events (the latest "state" event
// always says everything). Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvoro::ui {

// One event in the text/event-stream format: "event: NAME\ndata: JSON\n\n".
std::string FormatServerSentEvent(const std::string& name, const std::string& data);

class EventHub {
 public:
  class Subscription;

  explicit EventHub(std::size_t maxSubscribers);
  ~EventHub();

  // A new stream whose first message is `first`; nothing when `maxSubscribers` streams are open
  // or the hub is closed.
  std::shared_ptr<Subscription> Subscribe(const std::string& first);
  void Publish(const std::string& message);
  // Wakes every stream; they end after the messages already queued.
  void Close();
  std::size_t SubscriberCount() const;

  class Subscription {
   public:
    // The next message, or nothing when `timeout` passed (send a comment to keep the stream open).
    // `closed` turns true once the hub is closed and the queue is empty.
    std::optional<std::string> Next(std::chrono::milliseconds timeout, bool& closed);
    ~Subscription();

   private:
    friend class EventHub;
    explicit Subscription(EventHub* hub) : hub_(hub) {}
    EventHub* hub_;
    std::deque<std::string> queue_;  // guarded by hub_->mutex_
  };

 private:
  void Unsubscribe(Subscription* subscription);

  const std::size_t maxSubscribers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Subscription*> subscribers_;  // guarded by mutex_
  bool closed_ = false;                     // guarded by mutex_
};

}  // namespace halvoro::ui

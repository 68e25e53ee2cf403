#include "platform/vpn/IncomingDelivery.h"

#include <system_error>

#include "platform/foundation/DebugOutput.h"

namespace platform::vpn {

IncomingDelivery::IncomingDelivery(std::shared_ptr<ChannelBackend> backend) : backend_(std::move(backend)) {}

IncomingDelivery::~IncomingDelivery() { Close(); }

bool IncomingDelivery::Deliver(std::shared_ptr<VpnPacketBuffer> packet) {
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
      // No thread to be had: this packet and the ones after it are delivered here.
      lock.unlock();
      OutputDebugStringUtf8(std::string("VPN channel: no delivery thread: ") + error.what() + "\n");
      backend_->DeliverIncoming(packet->Buffer().bytes());
      return true;
    }
  }
  space_.wait(lock, [&] { return closed_ || queuedPackets_ < kMaxQueued; });
  if (closed_) return false;
  queue_.push_back(std::move(packet));
  ++queuedPackets_;
  if (queuedPackets_ >= kWakeAfter) WakeLocked(lock);
  return true;
}

void IncomingDelivery::EndBurst() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (!thread_.joinable()) {
    lock.unlock();
    backend_->FlushIncoming();  // delivered here so far (no thread yet, or none to be had)
    return;
  }
  if (!queue_.empty() && !queue_.back()) return;  // the burst's end is marked already
  queue_.push_back(nullptr);
  WakeLocked(lock);
}

void IncomingDelivery::WakeLocked(std::unique_lock<std::mutex>& lock) {
  if (!sleeping_) return;
  sleeping_ = false;
  lock.unlock();
  work_.notify_one();
}

void IncomingDelivery::Close() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    queuedPackets_ = 0;
    thread = std::move(thread_);
  }
  work_.notify_all();
  space_.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void IncomingDelivery::Run() {
  std::vector<std::shared_ptr<VpnPacketBuffer>> taken;  // swapped with the queue: both keep their room
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!closed_ && queue_.empty()) {
      sleeping_ = true;
      work_.wait(lock);
    }
    sleeping_ = false;
    if (closed_) return;
    taken.swap(queue_);
    queuedPackets_ = 0;
    lock.unlock();
    space_.notify_one();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (taken[i]) {
        backend_->DeliverIncoming(taken[i]->Buffer().bytes());
        taken[i].reset();  // back to the pool at once
      } else if (i + 1 == taken.size()) {
        // A burst's end with nothing queued behind it: its packets go to the system now. When
        // more came meanwhile they are written with those.
        bool more = false;
        {
          std::lock_guard check(mutex_);
          more = !queue_.empty();
        }
        if (!more) backend_->FlushIncoming();
      }
    }
    taken.clear();
    lock.lock();
  }
}

}  // namespace platform::vpn

#include "platform/vpn/MemoryChannelBackend.h"

namespace platform::vpn {

void MemoryChannelBackend::Start(const ChannelStartParameters& parameters) {
  std::lock_guard lock(mutex_);
  started_ = parameters;
}

bool MemoryChannelBackend::ReadOutgoing(PacketBatch& batch, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return closed_ || !outgoing_.empty(); });
  if (closed_) return false;
  // The limit counts what the batch already holds: with 60 packets in it, 4 more are taken and the
  // rest stay queued for the next call.
  while (!outgoing_.empty() && batch.Size() < kMaxOutgoingBatch) {
    batch.Append(outgoing_.front());
    outgoing_.pop_front();
  }
  // A timeout also ends here, with nothing appended; false is reserved for a closed backend.
  return true;
}

void MemoryChannelBackend::DeliverIncoming(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    delivered_.emplace_back(packet.begin(), packet.end());
  }
  changed_.notify_all();
}

void MemoryChannelBackend::FlushIncoming() {
  std::lock_guard lock(mutex_);
  if (!closed_) flushes_.push_back(delivered_.size());
}

std::vector<std::size_t> MemoryChannelBackend::Flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

void MemoryChannelBackend::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    outgoing_.clear();
  }
  changed_.notify_all();
}

bool MemoryChannelBackend::InjectOutgoing(std::vector<std::uint8_t> packet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    outgoing_.push_back(std::move(packet));
  }
  changed_.notify_all();
  return true;
}

std::vector<std::vector<std::uint8_t>> MemoryChannelBackend::Delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

bool MemoryChannelBackend::WaitForDelivered(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Close does not end this wait: later deliveries are ignored, so a count not yet reached then
  // runs into the timeout.
  return changed_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
}

std::optional<ChannelStartParameters> MemoryChannelBackend::StartParameters() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool MemoryChannelBackend::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace platform::vpn
